/*
 * Turns a gateway password or a resolved bearer token into the Authorization header of a request.
 * In both sources ApplyTo first obtains the credential from the private token(), returns its error
 * while the request is still untouched, and only then lets setAuthorization replace the header.
 * Verify goes through the same token() and drops the value, so the two agree on whether a
 * credential is available. token() also trims the credential and registers it as a secret before
 * handing it out, so a new path to a credential should go through it.
 */
#include "backend/auth/auth.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "backend/auth/reasons.hpp"
#include "errors/secrets.hpp"
#include "strutil/base64.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "transport/proxy_client.hpp"

namespace sellbox::backend::auth {

namespace {

constexpr std::string_view kBasicHint = transport::kGatewayTokenHint;
constexpr std::string_view kBearerHint = "Run: sellbox auth login";

// Call this only with a finished value, since it removes the old credential first. Header names
// are case-insensitive, so "authorization" has to go as well, and all duplicates go with it.
void setAuthorization(transport::HTTPRequest& request, std::string value) {
  std::erase_if(request.headers, [](const auto& header) { return strutil::EqualFold(header.first, "Authorization"); });
  // The transport's own Basic fields would add a second Authorization header.
  request.basic_user.clear();
  request.basic_password.clear();
  request.headers.emplace_back("Authorization", std::move(value));
}

errors::Error bearerError(std::string message, std::string reason) {
  return errors::NewAuth(std::move(message),
                         {errors::WithReason(std::move(reason)), errors::WithHint(std::string(kBearerHint))});
}

}  // namespace

// getenv gives a null pointer for an unset variable, from which no std::string may be built. Unset
// and empty therefore look the same to callers.
std::string defaultEnvLookup(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? std::string(value) : std::string();
}

std::string resolveDefaultUsername() {
  std::string name(strutil::TrimSpace(defaultEnvLookup(std::string(kGatewayUsernameEnv))));
  return name.empty() ? std::string(kDefaultGatewayUsername) : name;
}

// --- BasicEnvAuth ---

std::shared_ptr<BasicEnvAuth> NewBasicEnvAuth(const std::vector<BasicEnvAuth::Option>& options) {
  // The constructor is private, so make_shared cannot call it; this function is a friend and can.
  // The defaults are set before the options run, so that an option can override them.
  std::shared_ptr<BasicEnvAuth> auth(new BasicEnvAuth());
  auth->token_env_ = std::string(kGatewayTokenEnv);
  auth->username_ = resolveDefaultUsername();
  auth->token_func_ = defaultEnvLookup;
  for (const auto& option : options) {
    // Calling an empty std::function would throw, so empty options are skipped.
    if (option) option(*auth);
  }
  return auth;
}

BasicEnvAuth::Option WithEnvLookup(EnvLookup lookup) {
  return [lookup = std::move(lookup)](BasicEnvAuth& auth) {
    // An empty lookup leaves the process environment in place; storing it would make token() throw
    // later.
    if (lookup) auth.token_func_ = lookup;
  };
}

// Blank counts as missing: with TARVO_GATEWAY_TOKEN set to " \t" and the debug password to " dbg
// ", the result is "dbg". If both hold text, the first one wins.
std::expected<std::string, errors::Error> BasicEnvAuth::token() const {
  std::string value(strutil::TrimSpace(token_func_(token_env_)));
  if (!value.empty()) {
    errors::RegisterSecret(value);
    return value;
  }
  // The desktop's debug launcher passes the gateway password under its own name.
  if (token_env_ == kGatewayTokenEnv) {
    value = std::string(strutil::TrimSpace(token_func_(std::string(kGatewayDebugPasswordEnv))));
    if (!value.empty()) {
      errors::RegisterSecret(value);
      return value;
    }
  }
  return std::unexpected(
      transport::GatewayTokenMissing(fmt::format("Tarvo Desktop not attached: {} env var is not set", token_env_)));
}

std::expected<void, errors::Error> BasicEnvAuth::ApplyTo(const ctx::Context&, transport::HTTPRequest* request) const {
  if (request == nullptr) return std::unexpected(errors::New("basic-env: nil request"));
  auto secret = token();
  if (!secret) return std::unexpected(secret.error());
  // Base64 leaves no CR, LF or NUL in the header, whatever the token holds.
  // A reply that quotes the header back holds the token as well.
  errors::RegisterBasicCredential(username_, *secret);
  // For user kestrel and token tok this gives "Basic a2VzdHJlbDp0b2s=".
  setAuthorization(*request, "Basic " + strutil::Base64Encode(username_ + ":" + *secret));
  return {};
}

std::string BasicEnvAuth::Name() const { return "basic-env"; }

std::string BasicEnvAuth::RefreshHint() const { return std::string(kBasicHint); }

std::expected<void, errors::Error> BasicEnvAuth::Verify() const {
  auto secret = token();
  if (!secret) return std::unexpected(secret.error());
  return {};
}

// --- BearerKeychainAuth ---

std::shared_ptr<BearerKeychainAuth> NewBearerKeychainAuth(TokenResolver resolve) {
  return std::make_shared<BearerKeychainAuth>(std::move(resolve));
}

// Trimming comes before the check for line breaks, so "tok-1 \n" passes as "tok-1" while a break
// inside the token is refused. The set of refused characters needs its explicit length of 3,
// because a plain literal would end at the NUL.
std::expected<std::string, errors::Error> BearerKeychainAuth::token(const ctx::Context& context) const {
  if (!resolve_) return std::unexpected(bearerError("bearer keychain auth not configured", "auth_resolver_missing"));
  auto resolved = resolve_(context);
  if (!resolved) {
    return std::unexpected(
        bearerError(fmt::format("resolve bearer token: {}", resolved.error().Text()), "auth_resolve_failed"));
  }
  std::string value(strutil::TrimSpace(*resolved));
  if (value.empty()) return std::unexpected(bearerError("no bearer token available", "auth_token_missing"));
  // Registered before the check below, so that a refused token is masked as well.
  errors::RegisterSecret(value);
  // The token goes into a header as it is: a line break would inject headers.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return std::unexpected(bearerError("bearer token contains CR, LF or NUL", reasons::kAuthStateInvalid));
  }
  return value;
}

std::expected<void, errors::Error> BearerKeychainAuth::ApplyTo(const ctx::Context& context,
                                                               transport::HTTPRequest* request) const {
  if (request == nullptr) return std::unexpected(errors::New("bearer-keychain: nil request"));
  auto secret = token(context);
  if (!secret) return std::unexpected(secret.error());
  setAuthorization(*request, "Bearer " + *secret);
  return {};
}

std::string BearerKeychainAuth::Name() const { return "bearer-keychain"; }

std::string BearerKeychainAuth::RefreshHint() const { return std::string(kBearerHint); }

std::expected<void, errors::Error> BearerKeychainAuth::Verify() const {
  // Verify receives no context, so the resolver runs with the background one, and it does run in
  // full.
  auto secret = token(ctx::Context::Background());
  if (!secret) return std::unexpected(secret.error());
  return {};
}

// The reason for a failure is lost here; use Verify or ApplyTo where it matters.
std::string BearerKeychainAuth::Token(const ctx::Context& context) const {
  auto secret = token(context);
  return secret ? *secret : std::string();
}

}  // namespace sellbox::backend::auth
