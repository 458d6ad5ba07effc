/*
 * Runs both credential sources against hand-made requests and looks at the resulting Authorization
 * header, the error details and the masking of secrets. Tables pair an environment or a resolver
 * with either the expected header or the expected error, and an empty header marks a failure case.
 * Each row calls ApplyTo and Verify on the same source, because the two must succeed or fail
 * together. The gateway user name comes from the real process environment even when the token
 * lookup is replaced, so tests that depend on it set that variable first.
 */
#include "backend/auth/auth.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "errors/secrets.hpp"
#include "strutil/scoped_env.hpp"

namespace sellbox::backend::auth {
namespace {

using transport::HTTPRequest;

// Returns the value only when there is exactly one such header. Two of them give "<2 headers>",
// which matches no expected value and shows the count in the failure message. The two spellings
// compared are the ones these tests and the sources write.
std::string authorization(const HTTPRequest& request) {
  std::string value;
  int count = 0;
  for (const auto& [name, v] : request.headers) {
    if (name == "Authorization" || name == "authorization") {
      value = v;
      ++count;
    }
  }
  return count == 1 ? value : "<" + std::to_string(count) + " headers>";
}

// The default exit code 20 is that of a missing or unobtainable credential; a damaged one passes
// its own. ASSERT_NE leaves just this helper, which is enough to keep the null pointer from being
// used.
void expectAuthError(const errors::Error& err, const std::string& message, const std::string& reason,
                     const std::string& hint, int exit_code = 20) {
  const errors::Structured* s = err.Find();
  ASSERT_NE(s, nullptr) << err.Text();
  EXPECT_EQ(s->Category, errors::Category::Auth);
  EXPECT_EQ(s->Message, message);
  EXPECT_EQ(s->Reason, reason);
  EXPECT_EQ(s->Hint, hint);
  EXPECT_EQ(errors::ExitCode(err), exit_code);
}

// Sets TARVO_GATEWAY_USERNAME of the process for one test and restores it.
class UsernameEnv : public ::testing::Test {
 protected:
  // Put back as it was, whatever a test sets.
  strutil::ScopedEnv saved_{"TARVO_GATEWAY_USERNAME", std::getenv("TARVO_GATEWAY_USERNAME")};
};

TEST_F(UsernameEnv, BasicHeaderFromLookupAndProcessUsername) {
  struct Case {
    const char* username;  // process environment; nullptr = unset
    std::map<std::string, std::string> env;
    std::string want;  // the header, or "" for the desktop_not_attached error
  };
  const Case cases[] = {
      {nullptr, {{"TARVO_GATEWAY_TOKEN", " tok "}}, "Basic a2VzdHJlbDp0b2s="},  // kestrel:tok
      {"  ", {{"TARVO_GATEWAY_TOKEN", "tok"}}, "Basic a2VzdHJlbDp0b2s="},
      {" ann ", {{"TARVO_GATEWAY_TOKEN", "tok"}}, "Basic YW5uOnRvaw=="},  // ann:tok
      {nullptr,
       {{"TARVO_GATEWAY_TOKEN", " \t"}, {"KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD", " dbg "}},
       "Basic a2VzdHJlbDpkYmc="},  // kestrel:dbg
      {nullptr, {{"TARVO_GATEWAY_TOKEN", "a"}, {"KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD", "b"}},
       "Basic a2VzdHJlbDph"},  // kestrel:a
      {nullptr, {}, ""},
      {"ann", {{"TARVO_GATEWAY_TOKEN", "  "}, {"KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD", "\n"}}, ""},
  };
  // The user name has to be in place before NewBasicEnvAuth is called, since it is read once at
  // construction.
  for (const auto& c : cases) {
    if (c.username) {
      setenv("TARVO_GATEWAY_USERNAME", c.username, 1);
    } else {
      unsetenv("TARVO_GATEWAY_USERNAME");
    }
    auto env = c.env;
    // The lookup owns a copy of the row's variables and answers "" for an unknown name, as
    // EnvLookup requires.
    auto auth = NewBasicEnvAuth({WithEnvLookup([env](const std::string& name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    })});
    HTTPRequest request;
    // The old header is in lower case on purpose: it must be replaced despite the different
    // spelling, and X-Other must survive.
    request.headers = {{"authorization", "Bearer old"}, {"X-Other", "1"}};
    auto applied = auth->ApplyTo(ctx::Context::Background(), &request);
    auto verified = auth->Verify();
    SCOPED_TRACE(c.want);
    if (c.want.empty()) {
      ASSERT_FALSE(applied);
      ASSERT_FALSE(verified);
      expectAuthError(applied.error(), "Tarvo Desktop not attached: TARVO_GATEWAY_TOKEN env var is not set",
                      "desktop_not_attached",
                      "[Tarvo Desktop] Launch Tarvo Desktop and run sellbox from a process it spawned.");
      EXPECT_EQ(authorization(request), "Bearer old");  // untouched
    } else {
      ASSERT_TRUE(applied) << applied.error().Text();
      EXPECT_TRUE(verified);
      EXPECT_EQ(authorization(request), c.want);
      // Two headers as before: X-Other and the replacement, not an added third.
      EXPECT_EQ(request.headers.size(), 2u);
    }
  }
}

// One source is used throughout. It fails while both variables are unset and succeeds once the
// token appears, which rules out a token captured at construction.
TEST(BasicEnvAuth, ReadsProcessEnvironmentOnEveryCall) {
  auto auth = NewBasicEnvAuth();
  EXPECT_EQ(auth->Name(), "basic-env");
  unsetenv("TARVO_GATEWAY_TOKEN");
  unsetenv("KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD");
  EXPECT_FALSE(auth->Verify());
  setenv("TARVO_GATEWAY_TOKEN", "live", 1);
  HTTPRequest request;
  request.basic_user = "someone";
  ASSERT_TRUE(auth->ApplyTo(ctx::Context::Background(), &request));
  unsetenv("TARVO_GATEWAY_TOKEN");
  EXPECT_EQ(request.basic_user, "");  // no second Authorization from the transport
  // rfind with position 0 tests for a prefix. The rest is not compared, because it depends on the
  // user name in the process environment.
  EXPECT_EQ(authorization(request).rfind("Basic ", 0), 0u);
}

TEST(BearerKeychainAuth, TokenFromResolver) {
  struct Case {
    const char* name;
    TokenResolver resolve;
    std::string header;   // expected header on success
    std::string message;  // expected message on failure
    std::string reason;
  };
  // Makes a resolver that succeeds with a fixed text. Blank or malformed text is thus judged by
  // the source itself, not reported by the resolver.
  auto returns = [](std::string token) {
    return [token](const ctx::Context&) -> std::expected<std::string, errors::Error> { return token; };
  };
  // The row without a resolver passes nullptr, which becomes an empty function. The NUL row gives
  // its length of 3, as the string would otherwise stop after "a".
  const Case cases[] = {
      {"trimmed", returns("  tok-1 \n"), "Bearer tok-1", "", ""},
      {"blank", returns(" \t "), "", "no bearer token available", "auth_token_missing"},
      {"fails",
       [](const ctx::Context&) -> std::expected<std::string, errors::Error> {
         return std::unexpected(errors::New("keychain get failed: boom"));
       },
       "", "resolve bearer token: keychain get failed: boom", "auth_resolve_failed"},
      {"no resolver", nullptr, "", "bearer keychain auth not configured", "auth_resolver_missing"},
      {"header injection", returns("tok\r\nX-Evil: 1"), "", "bearer token contains CR, LF or NUL",
       "auth_state_invalid"},
      {"NUL", returns(std::string("a\0b", 3)), "", "bearer token contains CR, LF or NUL", "auth_state_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto auth = NewBearerKeychainAuth(c.resolve);
    HTTPRequest request;
    request.headers = {{"Authorization", "Basic old"}};
    auto applied = auth->ApplyTo(ctx::Context::Background(), &request);
    auto verified = auth->Verify();
    if (c.header.empty()) {
      ASSERT_FALSE(applied);
      ASSERT_FALSE(verified);
      // A token that cannot travel in a header is a damaged login (exit 24).
      expectAuthError(applied.error(), c.message, c.reason, "Run: sellbox auth login",
                      c.reason == "auth_state_invalid" ? 24 : 20);
      // A refused credential must leave the earlier header as it was.
      EXPECT_EQ(authorization(request), "Basic old");
      EXPECT_EQ(auth->Token(ctx::Context::Background()), "");
    } else {
      ASSERT_TRUE(applied) << applied.error().Text();
      EXPECT_TRUE(verified);
      EXPECT_EQ(authorization(request), c.header);
      // "Bearer " is 7 characters long, so "Bearer tok-1" leaves "tok-1".
      EXPECT_EQ(auth->Token(ctx::Context::Background()), c.header.substr(7));
    }
  }
}

// Whatever credential a source puts on a request is masked from then on in
// what the process prints, logs, stores or sends.
TEST(AuthSources, TheCredentialReadIsRegisteredAsASecret) {
  // The token variable is present but empty, which forces the fallback to the debug password. Both
  // names must be in the map, because the lookup below uses at(), which throws for a missing key.
  const std::map<std::string, std::string> env = {{"TARVO_GATEWAY_TOKEN", ""},
                                                  {"KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD", "debug-pw-7Hq2xLmP"}};
  const struct {
    const char* token;
    std::shared_ptr<AuthSource> source;
  } cases[] = {
      {"gw-token-7Hq2xLmP",
       NewBasicEnvAuth({WithEnvLookup([](const std::string&) { return std::string(" gw-token-7Hq2xLmP "); })})},
      {"debug-pw-7Hq2xLmP", NewBasicEnvAuth({WithEnvLookup([env](const std::string& name) { return env.at(name); })})},
      {"bearer-7Hq2xLmP", NewBearerKeychainAuth([](const ctx::Context&) -> std::expected<std::string, errors::Error> {
         return std::string("bearer-7Hq2xLmP\n");
       })},
  };
  for (const auto& c : cases) {
    // Without emptying the registry, a credential left by an earlier test could make the check
    // pass.
    errors::ForgetRegisteredSecrets();
    HTTPRequest request;
    // The sources were built before the registry was emptied, so the registration has to come from
    // this call.
    ASSERT_TRUE(c.source->ApplyTo(ctx::Context::Background(), &request)) << c.token;
    EXPECT_EQ(errors::MaskRegisteredSecrets(std::string("echo ") + c.token), "echo [REDACTED]") << c.token;
  }
  errors::ForgetRegisteredSecrets();
}

TEST(AuthSources, NamesHintsAndAbsentRequest) {
  std::shared_ptr<AuthSource> basic = NewBasicEnvAuth();
  // No resolver is needed here: the hint is fixed, and the absent request is noticed before the
  // resolver is looked at.
  std::shared_ptr<AuthSource> bearer = NewBearerKeychainAuth(nullptr);
  // This hint lacks the "[Tarvo Desktop] " prefix that the hint of the missing-token error
  // carries.
  EXPECT_EQ(basic->RefreshHint(), "Launch Tarvo Desktop and run sellbox from a process it spawned.");
  EXPECT_EQ(bearer->Name(), "bearer-keychain");
  EXPECT_EQ(bearer->RefreshHint(), "Run: sellbox auth login");
  auto a = basic->ApplyTo(ctx::Context::Background(), nullptr);
  auto b = bearer->ApplyTo(ctx::Context::Background(), nullptr);
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error().Text(), "basic-env: nil request");
  EXPECT_EQ(b.error().Text(), "bearer-keychain: nil request");
  // An absent request is a mistake of the caller, so it is a plain error without the
  // authentication category or a login hint.
  EXPECT_FALSE(a.error().IsStructured());
}

}  // namespace
}  // namespace sellbox::backend::auth
