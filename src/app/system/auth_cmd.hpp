// The hidden `auth` group: `login` saves an access token for a business
// provider and Tarvo workspace id in the keychain, `logout` removes it,
// `status` shows it. Login and logout also empty the catalog cache partition
// of that identity, so the next command loads what the new login allows.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cobracmd/fwd.hpp"
#include "keychain/fwd.hpp"
#include "transport/fwd.hpp"

namespace sellbox::app {

// Opt-in for the offline test login: when "true" (any case; "1" too), and no
// gateway or proxy is named and SELLBOX_AUTH_STRICT is not "true", `auth
// login` stores a fixed test token instead of asking the proxy. Off by
// default, so a real login never ends with a made-up credential.
inline constexpr std::string_view kAuthTestLoginEnv = "SELLBOX_AUTH_TEST_LOGIN";
inline constexpr std::string_view kAuthStrictEnv = "SELLBOX_AUTH_STRICT";

// What the auth commands use: the configuration folder the command's start
// resolved; absent other members mean the system keychain, the program's
// HTTP client and the wall clock (RFC 3339 local time).
struct AuthCommandDeps {
  std::string configDir;
  std::shared_ptr<keychain::Keychain> keychain;
  std::shared_ptr<transport::HTTPClient> http;
  std::function<std::string()> now;
};

[[nodiscard]] std::unique_ptr<cobracmd::Command> newAuthCommand(AuthCommandDeps deps = {});

// Whether `auth login` on this command may store the test token (see
// kAuthTestLoginEnv); `--backend-url` on the command line rules it out.
[[nodiscard]] bool useAuthTestLoginFallback(cobracmd::Command* cmd);

// A preview that never shows a whole token: "" for "", "****" up to 12
// bytes, 2+"..."+2 up to 20 bytes, else 4+"..."+4.
[[nodiscard]] std::string maskAuthToken(std::string_view token);

}  // namespace sellbox::app
