// Saved logins: one access token per provider and Tarvo workspace id in the
// user's keychain, the Tarvo id of the last successful login in a small file
// of the configuration directory, and the choice of the bearer token an
// invocation prefers.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "keychain/fwd.hpp"

namespace sellbox::auth {

// Keychain service of every saved login.
inline constexpr std::string_view kKeychainService = "sellbox";
// The default Tarvo id file in the configuration directory.
inline constexpr std::string_view kDefaultTarvoIDFile = "default_tarvo_id";

inline constexpr std::string_view kTarvoIDEnv = "SELLBOX_TARVO_ID";
inline constexpr std::string_view kDebugTokenEnv = "SELLBOX_DEBUG_TOKEN";

// One saved login, stored as JSON text. Optional members are left out of the
// JSON when empty (zel_id when 0); `account_ref` and `expires_at` are absent
// rather than empty when unknown.
struct TokenCacheEntry {
  std::string provider;
  std::string tarvo_id;
  std::optional<std::string> account_ref;
  std::string access_token;
  std::string token_type;
  std::int64_t zel_id = 0;
  std::string created_at;
  std::optional<std::string> expires_at;
};

// The JSON text stored in the keychain, and its reading back (nullopt when
// the text is no JSON object of the entry's shape).
[[nodiscard]] std::string encodeTokenCacheEntry(const TokenCacheEntry& entry);
[[nodiscard]] std::optional<TokenCacheEntry> decodeTokenCacheEntry(std::string_view text);

// "provider:tarvo_id", both trimmed.
[[nodiscard]] std::string makeTokenKey(std::string_view provider, std::string_view tarvoID);

// Reads and writes go straight to the keychain; nothing is kept here. Two
// processes writing the same entry: the last write wins. Every token read or
// written is registered as a secret of the process (errors/secrets.hpp), as
// are the debug and preferred tokens below.
class TokenCache {
 public:
  explicit TokenCache(std::shared_ptr<keychain::Keychain> keychain);

  // The entry of (provider, Tarvo id); nullopt when nothing (or only white
  // space) is stored. A stored text that is not an entry with a token (a bare
  // token) comes back as the token of the asked provider and id. A keychain
  // failure is "keychain get failed: ...".
  [[nodiscard]] std::expected<std::optional<TokenCacheEntry>, errors::Error> GetEntry(std::string_view provider,
                                                                                      std::string_view tarvoID) const;
  // Creates or replaces the entry under its own provider and Tarvo id. Fails
  // with "entry with tarvo_id is required" (keychain untouched) or
  // "keychain set failed: ...".
  [[nodiscard]] std::expected<void, errors::Error> SetEntry(const TokenCacheEntry& entry) const;
  // Removes the entry; a missing one is no failure.
  [[nodiscard]] std::expected<void, errors::Error> Delete(std::string_view provider, std::string_view tarvoID) const;

 private:
  std::shared_ptr<keychain::Keychain> keychain_;
};

// The current Tarvo id, the first non-blank of: `explicitID`,
// SELLBOX_TARVO_ID, `accountId` of the trace metadata (SELLBOX_METADATA),
// the default Tarvo id file of `configDir`. All trimmed; "" when none.
[[nodiscard]] std::string resolveTarvoID(std::string_view explicitID, const std::string& configDir);

// The id file: written trimmed without a line end (file 0600, directory
// 0700); a blank id writes nothing. Load gives "" when the file is missing or
// unreadable; Clear treats a missing file as done.
[[nodiscard]] std::expected<void, errors::Error> saveDefaultTarvoID(const std::string& configDir, std::string_view id);
[[nodiscard]] std::string loadDefaultTarvoID(const std::string& configDir);
[[nodiscard]] std::expected<void, errors::Error> clearDefaultTarvoID(const std::string& configDir);

// The path of the running executable, or nullopt when it cannot be told.
using ExecutableLookup = std::function<std::optional<std::string>()>;

// SELLBOX_DEBUG_TOKEN, trimmed, for development builds only: it is ignored
// ("") when the executable is a packaged installation, and also when the
// executable's path cannot be determined, so that a packaged install never
// sends a token taken from the environment. An absent lookup asks
// /proc/self/exe.
[[nodiscard]] std::string localDebugToken(const ExecutableLookup& executable = {});
// The trimmed `--token` value when not blank, else localDebugToken.
[[nodiscard]] std::string resolvePreferredAuthToken(std::string_view flagToken,
                                                    const ExecutableLookup& executable = {});

// The running executable from /proc/self/exe, or nullopt.
[[nodiscard]] std::optional<std::string> currentExecutable();

}  // namespace sellbox::auth
