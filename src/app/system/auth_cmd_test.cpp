// Tests of the auth commands on a fresh tree each run: login from a saved token, from the proxy and the opt-in test
// login, status, logout and the group's listing. The rig gives each test its own config folder, an in-memory
// keychain, a fixed clock and a scripted proxy (one reply per URL, else a refused connection).
#include "app/system/auth_cmd.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "app/frame/args_annotations.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/root_test_support.hpp"
#include "app/system/test_support.hpp"
#include "auth/token_cache.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "errors/test_support.hpp"
#include "keychain/memory.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "transport/http.hpp"

namespace sellbox::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// Each name here can change what login, status or logout does, so SetUp clears the whole list. A
// GATEWAY_PORT left in the developer's shell, for instance, would rule out the test login and turn
// the opt-in case into a proxy call. A variable the auth commands newly depend on belongs in this
// list too.
const char* const kAuthVars[] = {"SELLBOX_TARVO_ID",      "SELLBOX_METADATA",         "SELLBOX_AUTH_PROVIDER",
                                 "SELLBOX_AUTH_BACKEND_URL", "SELLBOX_AUTH_STRICT",   "SELLBOX_AUTH_TEST_LOGIN",
                                 "TARVO_LOCAL_GATEWAY_URL", "KESTREL_TELEMETRY_DEBUG_GATEWAY_URL", "GATEWAY_PORT",
                                 "TARVO_GATEWAY_TOKEN",   "SELLBOX_CONFIG_DIR",       "SELLBOX_AGENT_MODE"};

// Where login asks when no gateway is named. The scripted proxy matches by URL, so a reply stored
// under another address would leave login with a refused connection.
const std::string kAuthProxy4097 = "http://127.0.0.1:4097/mcp/proxy";

// Every run() builds a new command tree, while the keychain, proxy and config folder last for the
// whole test. Two runs in one test therefore behave like two separate invocations that share only
// what was saved.
class AuthCmdRig : public ::testing::Test, protected frametest::RootRig {
 protected:
  void SetUp() override {
    // Has to come before the two setenv calls below: both variables are in kAuthVars, so clearing
    // later would wipe them.
    cleared_.emplace(kAuthVars);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("SELLBOX_CONFIG_DIR", dir_.c_str(), 1);
    ::setenv("SELLBOX_AGENT_MODE", "off", 1);
  }
  // Ends the environment scope here and not with the fixture object, so a test can call TearDown
  // and SetUp itself to start over.
  void TearDown() override { cleared_.reset(); }

  // Runs a fresh tree: sellbox (persistent --format, --timeout) with auth.
  errors::Error run(const Strings& args) {
    // A run without a format flag uses "auto", which gives JSON here because the output is not a
    // terminal.
    cobracmd::Command& root = newRoot("auto");
    // Login takes its request limit from this inherited root flag; the proxy test passes 9 and
    // expects a nine second timeout on the request.
    root.PersistentFlags().IntVar(&timeout_, "timeout", "", 60, "HTTP timeout in seconds");
    // Built anew on each run, so a test that replaces kc_ or http_ between runs has the new object
    // used. The fixed clock makes created_at comparable as an exact string.
    AuthCommandDeps deps{dir_.string(), kc_, http_, [] { return std::string("2026-05-06T07:08:09+08:00"); }};
    root.AddCommand(newAuthCommand(deps));
    return runRoot(args);
  }
  // Call it only after a successful run with JSON output: parse throws on plain text and at()
  // throws without a "data" member, and either one fails the test.
  nlohmann::json data() const {
    auto v = nlohmann::json::parse(out_.str());
    return v.at("data");
  }
  // Tells a failed read from a missing entry. The EXPECT fails the test when the keychain cannot
  // be read, while an entry that is not there comes back as an empty optional for the caller to
  // check.
  std::optional<auth::TokenCacheEntry> stored(const std::string& provider, const std::string& id) {
    auto got = auth::TokenCache(kc_).GetEntry(provider, id);
    EXPECT_TRUE(got.has_value());
    return got ? *got : std::nullopt;
  }
  // Goes through TokenCache so that the entry lies where the commands look for it. The ASSERT
  // leaves only this helper: after a failed save the calling test runs on, already marked as
  // failed.
  void save(const std::string& provider, const std::string& id, const std::string& token) {
    auth::TokenCacheEntry e;
    e.provider = provider;
    e.tarvo_id = id;
    e.access_token = token;
    e.token_type = "bearer";
    ASSERT_TRUE(auth::TokenCache(kc_).SetEntry(e).has_value());
  }
  // The default id is kept in the config folder and not in the keychain, so tests check both
  // places. It reads as "" when none is saved.
  std::string defaultID() const { return auth::loadDefaultTarvoID(dir_.string()); }
  fs::path partition(const std::string& name) const { return dir_ / "cache" / "partitions" / name; }

  // Must stay declared before dir_, whose initializer uses its path.
  strutil::ScopedTempDir tempDir_{"sellbox-authcmd"};
  // Emptied by each SetUp, so a test that starts over gets a fresh one.
  fs::path dir_ = tempDir_.path() / "config";
  std::optional<strutil::ScopedEnvClear> cleared_;
  std::shared_ptr<keychain::MemoryKeychain> kc_ = std::make_shared<keychain::MemoryKeychain>();
  // The proxy: one scripted reply per URL, else a refused connection.
  std::shared_ptr<systemtest::URLFakeHTTP> http_ =
      std::make_shared<systemtest::URLFakeHTTP>("dial tcp: connect: connection refused");
  // A member and not a local of run(), because the flag keeps this address and a test may look at
  // the tree after the run.
  int timeout_ = 60;
};

int authExitOf(const errors::Error& err) { return errors::ExitCode(err); }

// With a token already saved for provider and id, login must not contact the proxy, but it still
// records the default id and clears the cache.
TEST_F(AuthCmdRig, LoginFromTheSavedTokenSendsNothingAndClearsTheLoginsPartitions) {
  ::setenv("SELLBOX_TARVO_ID", "42", 1);
  // 28 bytes long, so the preview takes four from each end: "save...cdef".
  save("veltrix", "42", "saved-token-0123456789abcdef");
  // The first three names end in the identity that logs in and must go. veltrix_43 differs only in
  // the id and must stay, which shows that the match is not by provider alone.
  for (const char* name : {"veltrix_42", "remote-registry_veltrix_42", "kestrel-gateway_veltrix_42", "veltrix_43"}) {
    fs::create_directories(partition(name));
  }

  errors::Error err = run({"auth", "login", "--format", "json"});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(http_->sent.empty());
  nlohmann::json d = data();
  EXPECT_EQ(d["authenticated"], true);
  EXPECT_EQ(d["source"], "cache");
  EXPECT_EQ(d["tarvo_id"], "42");
  EXPECT_EQ(d["provider"], "veltrix");
  EXPECT_EQ(d["masked_token"], "save...cdef");
  EXPECT_THAT(out_.str(), ::testing::Not(HasSubstr("saved-token-0123456789abcdef")));
  EXPECT_EQ(defaultID(), "42");
  EXPECT_FALSE(fs::exists(partition("veltrix_42")));
  EXPECT_FALSE(fs::exists(partition("remote-registry_veltrix_42")));
  EXPECT_FALSE(fs::exists(partition("kestrel-gateway_veltrix_42")));
  EXPECT_TRUE(fs::exists(partition("veltrix_43")));
}

// Opting in is not enough on its own: a strict setting, a gateway or --backend-url each sends
// login back to the proxy. " True " shows that the strict value is trimmed and compared without
// regard to case.
TEST_F(AuthCmdRig, TestLoginOnlyOnExplicitOptIn) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    Strings extra;
    bool testLogin;
  } cases[] = {
      {"default is strict", {}, {}, false},
      {"opt-in", {{"SELLBOX_AUTH_TEST_LOGIN", "TRUE"}}, {}, true},
      {"opt-in and strict", {{"SELLBOX_AUTH_TEST_LOGIN", "1"}, {"SELLBOX_AUTH_STRICT", " True "}}, {}, false},
      {"opt-in and a gateway port", {{"SELLBOX_AUTH_TEST_LOGIN", "true"}, {"GATEWAY_PORT", "4097"}}, {}, false},
      {"opt-in and a gateway URL",
       {{"SELLBOX_AUTH_TEST_LOGIN", "true"}, {"TARVO_LOCAL_GATEWAY_URL", "http://127.0.0.1:4097"}},
       {},
       false},
      {"opt-in and --backend-url", {{"SELLBOX_AUTH_TEST_LOGIN", "true"}}, {"--backend-url", "http://127.0.0.1:4097"},
       false},
      {"opt-in with another word", {{"SELLBOX_AUTH_TEST_LOGIN", "yes-please"}}, {}, false},
  };
  // SetUp leaves kc_ and http_ alone, so both are replaced for each case. Otherwise the token
  // stored by the opt-in case would remain for the next one and break the check for an empty
  // keychain.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    kc_ = std::make_shared<keychain::MemoryKeychain>();
    http_ = std::make_shared<systemtest::URLFakeHTTP>("dial tcp: connect: connection refused");
    // Set only after SetUp, which clears these same variables.
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    Strings args = {"auth", "login", "-f", "json"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    errors::Error err = run(args);
    if (c.testLogin) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_TRUE(http_->sent.empty());
      nlohmann::json d = data();
      EXPECT_EQ(d["source"], "test");
      // No id is configured in this case, so the entry is looked up under the id that the login
      // itself reports.
      auto e = stored("veltrix", d["tarvo_id"].get<std::string>());
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->created_at, "2026-05-06T07:08:09+08:00");
      EXPECT_EQ(defaultID(), d["tarvo_id"].get<std::string>());
    } else {
      // The proxy was asked (and refused): nothing is saved.
      ASSERT_TRUE(err);
      EXPECT_EQ(errors::ReasonOf(err), "transport_error");
      EXPECT_EQ(authExitOf(err), 13);
      // Shows that login really tried the proxy and did not stop earlier with some other error.
      EXPECT_FALSE(http_->sent.empty());
      EXPECT_EQ(kc_->Size(), 0u);
      EXPECT_EQ(defaultID(), "");
    }
  }
}

// The request says shopline and 42, the reply says veltrix and 77. The token must be filed under
// the reply's names, since a later lookup under the requested ones would point at the wrong
// identity.
TEST_F(AuthCmdRig, ProxyLoginSavesUnderTheIdTheProxyNames) {
  ::setenv("SELLBOX_TARVO_ID", "42", 1);
  ::setenv("TARVO_GATEWAY_TOKEN", "gw", 1);
  // The spaces around the id and the token are deliberate: they must be gone from the saved entry,
  // so " 77 " is found under "77".
  http_->reply(kAuthProxy4097, 200,
               R"({"provider":"veltrix","tarvo_id":" 77 ","access_token":" proxy-token-abcdefghijkl ",)"
               R"("token_type":"bearer","zel_id":5,"account_ref":"shop-1","created_at":"c1","expires_at":"e1"})");
  errors::Error err = run({"auth", "login", "--provider", "shopline", "--account-ref", " shop-1 ", "-f", "json",
                           "--timeout", "9"});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(http_->sent.size(), 1u);
  EXPECT_EQ(http_->sent[0].timeout, std::chrono::seconds(9));
  EXPECT_THAT(http_->sent[0].body, HasSubstr(R"("provider":"shopline","account_ref":"shop-1")"));
  nlohmann::json d = data();
  EXPECT_EQ(d["source"], "gateway");
  EXPECT_EQ(d["provider"], "shopline");
  // The output names the requested provider and leaves the id out, although the entry is saved
  // under veltrix and 77.
  EXPECT_FALSE(d.contains("tarvo_id"));
  EXPECT_EQ(d["masked_token"], "prox...ijkl");

  auto e = stored("veltrix", "77");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->access_token, "proxy-token-abcdefghijkl");
  EXPECT_EQ(e->zel_id, 5);
  EXPECT_EQ(e->account_ref, std::optional<std::string>("shop-1"));
  EXPECT_EQ(e->expires_at, std::optional<std::string>("e1"));
  // One entry in all, so no second copy was saved under shopline or 42.
  EXPECT_EQ(kc_->Size(), 1u);
  EXPECT_EQ(defaultID(), "77");

  // Text output (auto means JSON off a terminal).
  ::setenv("SELLBOX_TARVO_ID", "77", 1);
  ASSERT_FALSE(run({"auth", "login", "-f", "raw"}));
  EXPECT_EQ(out_.str(), "Login successful.\n");
}

// Neither the environment nor the reply gives an id, so there is no key to save the token under.
// Login must then fail without output, even though the proxy answered 200.
TEST_F(AuthCmdRig, ProxyLoginWithoutAnyTarvoIDIsNotReportedAsSuccess) {
  http_->reply(kAuthProxy4097, 200, R"({"provider":"veltrix","access_token":"proxy-token-abcdefghijkl"})");
  errors::Error err = run({"auth", "login", "-f", "json"});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("login not saved"));
  EXPECT_EQ(authExitOf(err), 33);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(kc_->Size(), 0u);
  EXPECT_EQ(defaultID(), "");
}

TEST_F(AuthCmdRig, LoginKeychainFailures) {
  ::setenv("SELLBOX_TARVO_ID", "42", 1);
  // A keychain that cannot be read must stop login with its own message. Had login gone on to the
  // proxy, the text would speak of a refused connection.
  kc_->FailGet(errors::New("denied"));
  errors::Error read = run({"auth", "login"});
  EXPECT_EQ(read.Text(), "read token cache: keychain get failed: denied");

  // A new keychain drops the read failure set above, so that this run gets as far as saving.
  kc_ = std::make_shared<keychain::MemoryKeychain>();
  kc_->FailSet(errors::New("locked"));
  http_->reply(kAuthProxy4097, 200, R"({"access_token":"proxy-token-abcdefghijkl"})");
  errors::Error save = run({"auth", "login"});
  EXPECT_EQ(save.Text(), "save token to cache: keychain set failed: locked");
  // The default id must not be written when the token could not be saved, or later commands would
  // pick a workspace that has no login.
  EXPECT_EQ(defaultID(), "");
  EXPECT_EQ(out_.str(), "");
}

// The tokens are 12, 16 and 40 bytes long, one for each form of the preview. Each pass overwrites
// the same veltrix and 42 entry.
TEST_F(AuthCmdRig, StatusShowsOnlyAPreview) {
  struct Case {
    std::string token, masked;
  } cases[] = {
      {"abcdefghijkl", "****"},
      {"abcdefghijklmnop", "ab...op"},
      {"abcdefghijklmnopqrstuvwxyz0123456789ABCD", "abcd...ABCD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    save("veltrix", "42", c.token);
    ASSERT_FALSE(run({"auth", "status", "--tarvo-id", "42", "-f", "raw"}));
    EXPECT_EQ(out_.str(), "Authenticated (veltrix): " + c.masked + "\n");
    // The padded id must find the same entry as the plain one.
    ASSERT_FALSE(run({"auth", "status", "--tarvo-id", " 42 ", "-f", "json"}));
    nlohmann::json d = data();
    EXPECT_EQ(d["authenticated"], true);
    EXPECT_EQ(d["masked_token"], c.masked);
    EXPECT_EQ(d["token_type"], "bearer");
    // Fields that the saved entry does not have are left out of the JSON.
    EXPECT_FALSE(d.contains("zel_id"));
    EXPECT_FALSE(d.contains("expires_at"));
    EXPECT_THAT(out_.str(), ::testing::Not(HasSubstr(c.token)));
  }
  EXPECT_EQ(maskAuthToken(""), "");
  // 13 and 21 bytes are the first lengths past the limits of 12 and 20, where the next longer
  // preview begins.
  EXPECT_EQ(maskAuthToken("abcdefghijklm"), "ab...lm");
  EXPECT_EQ(maskAuthToken("abcdefghijklmnopqrstu"), "abcd...rstu");
}

// Having no login is an answer and not an error: status succeeds and reports authenticated as
// false.
TEST_F(AuthCmdRig, StatusWithoutALogin) {
  ::setenv("SELLBOX_AUTH_PROVIDER", "shopline", 1);
  ASSERT_FALSE(run({"auth", "status", "--tarvo-id", "42", "-f", "json"}));
  nlohmann::json d = data();
  EXPECT_EQ(d["authenticated"], false);
  EXPECT_EQ(d["message"], "Not authenticated.");
  EXPECT_EQ(d["provider"], "shopline");
  EXPECT_FALSE(d.contains("masked_token"));

  // Status gives the same answer when the keychain cannot be read, whereas login returns that
  // failure.
  kc_->FailGet(errors::New("denied"));
  ASSERT_FALSE(run({"auth", "status", "--tarvo-id", "42", "-f", "raw"}));
  EXPECT_EQ(out_.str(), "Not authenticated.\n");
}

// Two logins exist and 43 is the default. Logging out 42 must leave the default at 43; logging out
// 43 afterwards must clear it.
TEST_F(AuthCmdRig, LogoutRemovesTheLoginAndOnlyItsOwnDefaultID) {
  save("veltrix", "42", "token-42-abcdefghijkl");
  save("veltrix", "43", "token-43-abcdefghijkl");
  ASSERT_TRUE(auth::saveDefaultTarvoID(dir_.string(), "43").has_value());
  fs::create_directories(partition("remote-registry_veltrix_42"));

  ASSERT_FALSE(run({"auth", "logout", "--tarvo-id", "42", "-f", "json"}));
  EXPECT_EQ(data()["authenticated"], false);
  EXPECT_EQ(data()["message"], "Logged out.");
  EXPECT_FALSE(stored("veltrix", "42").has_value());
  EXPECT_EQ(defaultID(), "43");
  EXPECT_FALSE(fs::exists(partition("remote-registry_veltrix_42")));

  // Without --tarvo-id the default id is the one logged out.
  ASSERT_FALSE(run({"auth", "logout", "-f", "raw"}));
  EXPECT_EQ(out_.str(), "Logged out.\n");
  EXPECT_FALSE(stored("veltrix", "43").has_value());
  EXPECT_EQ(defaultID(), "");
}

// No flag, variable or saved default names an id here. Login is not in the list because it may
// start without one and take it from the proxy's reply.
TEST_F(AuthCmdRig, LogoutAndStatusNeedATarvoID) {
  for (const char* sub : {"logout", "status"}) {
    SCOPED_TRACE(sub);
    errors::Error err = run({"auth", sub});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "--tarvo-id is required");
    EXPECT_EQ(errors::ReasonOf(err), "missing_required_parameter");
    EXPECT_EQ(authExitOf(err), 33);
  }
}

// Hints name `sellbox auth login`: the group is listed in help and schema.
TEST_F(AuthCmdRig, GroupIsListedWithContracts) {
  (void)run({"auth"});
  // Relies on auth being the first command added to the root.
  cobracmd::Command* group = root_->Commands().front();
  EXPECT_EQ(group->Name(), "auth");
  EXPECT_FALSE(group->Hidden);
  for (cobracmd::Command* sub : group->Commands()) {
    SCOPED_TRACE(sub->Name());
    EXPECT_FALSE(sub->Hidden);
    EXPECT_TRUE(staticCommandContractFor(sub).found);
  }
  cobracmd::Command* login = root_->Find({"auth", "login"}).command;
  ASSERT_NE(login, nullptr);
  EXPECT_TRUE(staticCommandContractFor(login).contract.Mutating);
  // The flag is hidden from help but still accepted, as the opt-in table uses it.
  EXPECT_TRUE(login->Flags().Lookup("backend-url")->Hidden);
}

}  // namespace
}  // namespace sellbox::app
