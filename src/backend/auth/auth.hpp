// How the program puts credentials on its HTTP requests: Basic credentials
// of the desktop gateway from the environment, or a bearer token of the
// remote registry from a caller-supplied resolver. Neither source caches a
// credential: every ApplyTo and Verify reads the environment or calls the
// resolver again, and registers what it reads as a secret of the process
// (errors/secrets.hpp). Both are immutable and may be shared between threads
// as far as the supplied lookup and resolver allow.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "transport/http.hpp"

namespace sellbox::backend::auth {

inline constexpr std::string_view kGatewayTokenEnv = "TARVO_GATEWAY_TOKEN";
inline constexpr std::string_view kGatewayDebugPasswordEnv = "KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD";
inline constexpr std::string_view kGatewayUsernameEnv = "TARVO_GATEWAY_USERNAME";
inline constexpr std::string_view kDefaultGatewayUsername = "kestrel";

class AuthSource {
 public:
  virtual ~AuthSource() = default;
  // Sets the Authorization header of `request`, replacing any present. On
  // failure the request is left unchanged.
  [[nodiscard]] virtual std::expected<void, errors::Error> ApplyTo(const ctx::Context& context,
                                                                   transport::HTTPRequest* request) const = 0;
  [[nodiscard]] virtual std::string Name() const = 0;
  // What the user should do to obtain a credential.
  [[nodiscard]] virtual std::string RefreshHint() const = 0;
  // Fails exactly when ApplyTo would fail for want of a credential; sends
  // nothing.
  [[nodiscard]] virtual std::expected<void, errors::Error> Verify() const = 0;
};

// A variable name to its value; "" when unset.
using EnvLookup = std::function<std::string(const std::string& name)>;

// Basic credentials of the desktop gateway. The user name is fixed at
// construction (TARVO_GATEWAY_USERNAME, trimmed, else "kestrel"); the token
// is TARVO_GATEWAY_TOKEN, else KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD, read
// on every use. A missing token is an authentication error with reason
// desktop_not_attached.
class BasicEnvAuth : public AuthSource {
 public:
  using Option = std::function<void(BasicEnvAuth&)>;

  [[nodiscard]] std::expected<void, errors::Error> ApplyTo(const ctx::Context& context,
                                                           transport::HTTPRequest* request) const override;
  [[nodiscard]] std::string Name() const override;
  [[nodiscard]] std::string RefreshHint() const override;
  [[nodiscard]] std::expected<void, errors::Error> Verify() const override;

  [[nodiscard]] const std::string& Username() const { return username_; }

 private:
  friend std::shared_ptr<BasicEnvAuth> NewBasicEnvAuth(const std::vector<Option>& options);
  friend Option WithEnvLookup(EnvLookup lookup);
  BasicEnvAuth() = default;
  [[nodiscard]] std::expected<std::string, errors::Error> token() const;

  std::string token_env_;
  std::string username_;
  EnvLookup token_func_;
};

// Options are applied in order.
[[nodiscard]] std::shared_ptr<BasicEnvAuth> NewBasicEnvAuth(const std::vector<BasicEnvAuth::Option>& options = {});
// Replaces how the token variables are read (the user name still comes from
// the process environment).
[[nodiscard]] BasicEnvAuth::Option WithEnvLookup(EnvLookup lookup);

// Supplies a bearer token; may fail.
using TokenResolver = std::function<std::expected<std::string, errors::Error>(const ctx::Context& context)>;

// A bearer token from a resolver, trimmed. Failures are authentication
// errors with the hint "Run: sellbox auth login" and the reasons
// auth_resolver_missing, auth_resolve_failed, auth_token_missing, or
// auth_state_invalid for a token holding CR, LF or NUL (it cannot travel in a
// header).
class BearerKeychainAuth : public AuthSource {
 public:
  explicit BearerKeychainAuth(TokenResolver resolve) : resolve_(std::move(resolve)) {}

  [[nodiscard]] std::expected<void, errors::Error> ApplyTo(const ctx::Context& context,
                                                           transport::HTTPRequest* request) const override;
  [[nodiscard]] std::string Name() const override;
  [[nodiscard]] std::string RefreshHint() const override;
  [[nodiscard]] std::expected<void, errors::Error> Verify() const override;

  // The trimmed token, or "" on any failure.
  [[nodiscard]] std::string Token(const ctx::Context& context) const;

 private:
  [[nodiscard]] std::expected<std::string, errors::Error> token(const ctx::Context& context) const;

  TokenResolver resolve_;
};

[[nodiscard]] std::shared_ptr<BearerKeychainAuth> NewBearerKeychainAuth(TokenResolver resolve);

// The value of `name` in the process environment ("" when unset).
[[nodiscard]] std::string defaultEnvLookup(const std::string& name);
// TARVO_GATEWAY_USERNAME of the process environment, trimmed, else "kestrel".
[[nodiscard]] std::string resolveDefaultUsername();

}  // namespace sellbox::backend::auth
