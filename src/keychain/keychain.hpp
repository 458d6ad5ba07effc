// Secrets of the current user, one text per (service, account) pair.
//
// A secret is bound to its exact pair: another account or service never reads
// it. Reads never fail: a missing secret and every failure to read one give
// empty text. Removal never fails. Nothing is ever written to a plain file and
// no call asks the user anything (no unlock prompt).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::keychain {

// Set's error when no Secret Service answers.
inline constexpr std::string_view kUnavailableText = "write keychain entry: secret service unavailable";

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The secret, or "" when it is not there or cannot be read. The real
  // stores never fail; only a test double reports an error when told to.
  [[nodiscard]] virtual std::expected<std::string, errors::Error> Get(std::string_view service,
                                                                      std::string_view account) = 0;
  // Creates or replaces the secret. Fails with "write keychain entry: ...".
  [[nodiscard]] virtual std::expected<void, errors::Error> Set(std::string_view service, std::string_view account,
                                                               std::string_view secret) = 0;
  // Deletes the secret when it is there; anything else is ignored.
  virtual void Remove(std::string_view service, std::string_view account) = 0;
};

// The desktop Secret Service (libsecret, loaded on first use). Without a
// session bus, without libsecret, or when the service does not answer, it
// behaves as NewUnavailable. Thread-safe.
[[nodiscard]] std::shared_ptr<Keychain> NewSecretService();

// Reads empty, refuses writes with kUnavailableText, removes nothing.
[[nodiscard]] std::shared_ptr<Keychain> NewUnavailable();

// The keychain of this process: the Secret Service when a session bus is
// configured (DBUS_SESSION_BUS_ADDRESS not empty), else the unavailable one.
// Decided on first call; the same instance afterwards.
[[nodiscard]] std::shared_ptr<Keychain> System();

}  // namespace sellbox::keychain
