#include "auth/token_cache.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "errors/secrets.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/fields_passfail.hpp"
#include "jsonstrict/json.hpp"
#include "keychain/keychain.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "transport/trace.hpp"

namespace sellbox::auth {
namespace {

using strutil::Trim;

// A member of another type makes the whole text no entry; absent and null
// members are left empty, unknown keys ignored.
using TokenEntryDialect = jsonstrict::fields::PassFail<jsonstrict::fields::Rules{}>;

}  // namespace

static const auto& FieldsOf(std::type_identity<TokenCacheEntry>) {
  namespace f = jsonstrict::fields;
  using E = TokenCacheEntry;
  constexpr auto omit = f::Emit::OmitEmpty;
  static const auto table = f::Record<E>(
      "token cache entry", f::Bytes::Frozen, f::Member("provider", &E::provider), f::Member("tarvo_id", &E::tarvo_id),
      f::Member("account_ref", &E::account_ref, omit), f::Member("access_token", &E::access_token),
      f::Member("token_type", &E::token_type, omit), f::Member("zel_id", &E::zel_id, omit),
      f::Member("created_at", &E::created_at, omit), f::Member("expires_at", &E::expires_at, omit));
  return table;
}

std::string encodeTokenCacheEntry(const TokenCacheEntry& entry) {
  return jsonstrict::Encode(jsonstrict::fields::Encode(entry));
}

std::optional<TokenCacheEntry> decodeTokenCacheEntry(std::string_view text) {
  auto decoded = jsonstrict::Decode(text);
  if (!decoded || !decoded->is_object()) return std::nullopt;
  TokenCacheEntry e;
  if (!jsonstrict::fields::Decode<TokenEntryDialect>(*decoded, e)) return std::nullopt;
  return e;
}

std::string makeTokenKey(std::string_view provider, std::string_view tarvoID) {
  return Trim(provider) + ":" + Trim(tarvoID);
}

TokenCache::TokenCache(std::shared_ptr<keychain::Keychain> keychain) : keychain_(std::move(keychain)) {}

std::expected<std::optional<TokenCacheEntry>, errors::Error> TokenCache::GetEntry(std::string_view provider,
                                                                                  std::string_view tarvoID) const {
  auto raw = keychain_->Get(kKeychainService, makeTokenKey(provider, tarvoID));
  if (!raw) return std::unexpected(errors::Wrapf("keychain get failed", raw.error()));
  std::string value = Trim(*raw);
  if (value.empty()) return std::optional<TokenCacheEntry>();
  if (auto entry = decodeTokenCacheEntry(value); entry && !entry->access_token.empty()) {
    errors::RegisterSecret(entry->access_token);
    return entry;
  }
  errors::RegisterSecret(value);
  // An older or hand-written value: the whole text is the token.
  TokenCacheEntry bare;
  bare.provider = Trim(provider);
  bare.tarvo_id = Trim(tarvoID);
  bare.access_token = value;
  return std::optional<TokenCacheEntry>(std::move(bare));
}

std::expected<void, errors::Error> TokenCache::SetEntry(const TokenCacheEntry& entry) const {
  if (strutil::Blank(entry.tarvo_id)) return std::unexpected(errors::New("entry with tarvo_id is required"));
  errors::RegisterSecret(entry.access_token);
  auto set = keychain_->Set(kKeychainService, makeTokenKey(entry.provider, entry.tarvo_id),
                            encodeTokenCacheEntry(entry));
  if (!set) return std::unexpected(errors::Wrapf("keychain set failed", set.error()));
  return {};
}

std::expected<void, errors::Error> TokenCache::Delete(std::string_view provider, std::string_view tarvoID) const {
  // The keychain's removal cannot fail; a missing entry is fine.
  keychain_->Remove(kKeychainService, makeTokenKey(provider, tarvoID));
  return {};
}

std::string resolveTarvoID(std::string_view explicitID, const std::string& configDir) {
  if (std::string id = Trim(explicitID); !id.empty()) return id;
  if (std::string id = strutil::EnvTrimmed(kTarvoIDEnv); !id.empty()) return id;
  transport::TraceContext trace = transport::LoadTraceContext();
  if (trace.Metadata) {
    if (auto it = trace.Metadata->find("accountId"); it != trace.Metadata->end()) {
      if (std::string id = Trim(it->second); !id.empty()) return id;
    }
  }
  return loadDefaultTarvoID(configDir);
}

std::expected<void, errors::Error> saveDefaultTarvoID(const std::string& configDir, std::string_view id) {
  std::string trimmed = Trim(id);
  if (trimmed.empty()) return {};
  if (auto made = pathutils::MkdirAll(configDir, 0700); !made) return made;
  return pathutils::WriteFileAtomic(pathutils::JoinPath(configDir, kDefaultTarvoIDFile), trimmed);
}

std::string loadDefaultTarvoID(const std::string& configDir) {
  if (configDir.empty()) return {};
  auto data = pathutils::ReadFile(pathutils::JoinPath(configDir, kDefaultTarvoIDFile));
  return data ? Trim(*data) : std::string();
}

std::expected<void, errors::Error> clearDefaultTarvoID(const std::string& configDir) {
  std::string path = pathutils::JoinPath(configDir, kDefaultTarvoIDFile);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(errors::FromErrno("remove", path, errno));
  }
  return {};
}

std::optional<std::string> currentExecutable() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return std::nullopt;
  std::string path(buf, static_cast<std::size_t>(n));
  if (strutil::Blank(path)) return std::nullopt;
  return path;
}

std::string localDebugToken(const ExecutableLookup& executable) {
  std::string token = strutil::EnvTrimmed(kDebugTokenEnv);
  if (token.empty()) return {};
  std::optional<std::string> exe = executable ? executable() : currentExecutable();
  // Without a known path the build cannot be shown to be a development one.
  if (!exe || strutil::Blank(*exe)) return {};
  if (config::IsPackagedBinary(*exe)) return {};
  errors::RegisterSecret(token);
  return token;
}

std::string resolvePreferredAuthToken(std::string_view flagToken, const ExecutableLookup& executable) {
  if (std::string token = Trim(flagToken); !token.empty()) {
    errors::RegisterSecret(token);
    return token;
  }
  return localDebugToken(executable);
}

}  // namespace sellbox::auth
