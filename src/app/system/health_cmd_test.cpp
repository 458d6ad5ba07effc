/*
 * Runs the `health` command end to end against a fake HTTP client, an in-memory keychain and a
 * temporary cache, then tests the masking, duration and recommendation helpers directly. The
 * fixture hands those fakes to a newly built command on each run; a test first sets flags,
 * environment, login, cache and HTTP replies, then reads either the printed text or the parsed
 * JSON envelope. The clock, store and keychain stay the same between runs of one test, so a later
 * step builds on the state left by earlier ones.
 */
#include "app/system/health_cmd.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/frame/args_annotations.hpp"
#include "app/frame/catalog/cache_test_env.hpp"
#include "app/frame/global_flags.hpp"
#include "app/frame/root_test_support.hpp"
#include "app/system/test_support.hpp"
#include "auth/token_cache.hpp"
#include "cache/store.hpp"
#include "cobracmd/command.hpp"
#include "keychain/memory.hpp"
#include "strutil/scoped_env.hpp"
#include "transport/http.hpp"

namespace sellbox::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Cleared before each fixture test, so that values from the developer's shell or a CI job cannot
// change a check's outcome; tests set the ones they need afterwards.
const char* const kHealthVars[] = {"SELLBOX_MCP_URL", "SELLBOX_RUNTIME_CONFIG", "SELLBOX_BIN", "TARVO_GATEWAY_TOKEN",
                                   "KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD", "SELLBOX_METADATA"};
// Used both as the configured registry URL and as the key of the fake's reply. The two must match,
// since the fake refuses URLs it has no reply for.
constexpr const char* kHealthRegistry = "http://127.0.0.1:1/mcp";

// Each test starts with no login, no cached snapshot and no HTTP reply, so a check passes on those
// only if the test arranged it.
class HealthCommandTest : public cachetest::CacheEnvTest, protected frametest::RootRig {
 protected:
  void SetUp() override {
    CacheEnvTest::SetUp();
    cleared_.emplace(kHealthVars);
    // The store gets a clock that reads now_ on each call, not a copy of its value, so moving now_
    // forward ages snapshots already saved.
    store_ = std::make_shared<cache::Store>(cacheRoot().string(), [this] { return now_; });
    // Each URL answers with a fixed status; unknown URLs are refused.
    http_ = std::make_shared<systemtest::URLFakeHTTP>("dial tcp 127.0.0.1:1: connect: connection refused");
    keychain_ = std::make_shared<keychain::MemoryKeychain>();
    deps_.http = http_;
    deps_.keychain = keychain_;
    deps_.configDir = configDirectory();
    // A fixed partition in place of the real lookup. A test that saves a snapshot must use this
    // same string, or the cache check looks in another partition.
    deps_.cachePartition = [](const GlobalFlags&) -> std::expected<std::string, errors::Error> {
      return std::string("remote-registry/veltrix/abcdefgh");
    };
  }
  // Undoes SetUp in reverse. Left to the member's destructor, the clearing would end only after
  // the base class had torn down its environment.
  void TearDown() override {
    cleared_.reset();
    CacheEnvTest::TearDown();
  }

  errors::Error run(const std::vector<std::string>& args) {
    return runUnder(newHealthCommand(store_, flags_, deps_), args, "table");
  }

  // Expects success even when checks fail, because failed checks turn into an error in text mode
  // only. The whole of out_ is parsed, so it must hold the output of this run alone. EXPECT is
  // used since ASSERT needs a void function.
  nlohmann::json data() {
    errors::Error err = run({"health", "--format", "json"});
    EXPECT_FALSE(err) << err.Text();
    auto doc = nlohmann::json::parse(out_.str(), nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << out_.str();
    return doc["data"];
  }

  // A missing check gives null; indexing that gives null again, so a comparison with the expected
  // text fails instead of crashing.
  static nlohmann::json check(const nlohmann::json& d, const std::string& name) {
    for (const auto& c : d["checks"]) {
      if (c["name"] == name) return c;
    }
    return nullptr;
  }

  // Sets up both halves of a login: the id in the environment and, under the same id, a token
  // entry in the keychain the command reads. An ASSERT failing here leaves this helper only, not
  // the calling test.
  void login(const std::string& id) {
    setEnv("SELLBOX_TARVO_ID", id);
    auth::TokenCacheEntry e;
    e.provider = "veltrix";
    e.tarvo_id = id;
    e.access_token = "secret-token";
    ASSERT_TRUE(auth::TokenCache(keychain_).SetEntry(e).has_value());
  }

  cache::TimePoint now_ = std::chrono::system_clock::now();
  std::shared_ptr<cache::Store> store_;
  std::shared_ptr<systemtest::URLFakeHTTP> http_;
  std::shared_ptr<keychain::MemoryKeychain> keychain_;
  HealthDeps deps_;
  // A member because the command keeps reading it by reference; set fields before calling run.
  GlobalFlags flags_;
  std::optional<strutil::ScopedEnvClear> cleared_;
};

TEST_F(HealthCommandTest, RemoteRegistryChecksReadLoginRegistryAndCache) {
  flags_.Backend = "remote-registry";
  setEnv("SELLBOX_MCP_URL", kHealthRegistry);
  login("abcdefgh");
  ASSERT_TRUE(store_->WithPartition("remote-registry/veltrix/abcdefgh")->SaveRegistrySnapshot("[]").has_value());
  // A 404 still proves that a server answered, so the network check passes; the 503 further down
  // counts as a failure.
  http_->reply(kHealthRegistry, 404);

  nlohmann::json d = data();
  ASSERT_EQ(d["checks"].size(), 7u);
  EXPECT_EQ(check(d, "auth")["message"], "Authenticated (provider=veltrix, tarvo_id=abc***fgh)");
  EXPECT_EQ(check(d, "auth")["applies_to_backends"], nlohmann::json::array({"remote-registry"}));
  EXPECT_EQ(check(d, "config")["message"], "Registry URL configured (source=env)");
  EXPECT_EQ(check(d, "network")["status"], "pass");
  EXPECT_THAT(check(d, "network")["message"].get<std::string>(), StartsWith("Registry reachable (HTTP 404, "));
  EXPECT_THAT(check(d, "cache")["message"].get<std::string>(), StartsWith("Registry cache fresh ("));
  ASSERT_FALSE(http_->sent.empty());
  EXPECT_EQ(http_->sent.back().method, "HEAD");
  // No headers at all means the login's access token is not sent along with the probe.
  EXPECT_TRUE(http_->sent.back().headers.empty());

  // A failing registry and a day-old cache: the registry fails, the cache
  // only warns, and both recommend with the backend named.
  http_->reply(kHealthRegistry, 503);
  // The snapshot was saved at the old now_, so it is now 25 hours old and past the freshness
  // limit.
  now_ += 25h;
  d = data();
  EXPECT_EQ(check(d, "network")["status"], "fail");
  EXPECT_THAT(check(d, "network")["message"].get<std::string>(), StartsWith("Registry returned HTTP 503 ("));
  EXPECT_EQ(check(d, "cache")["status"], "warn");
  EXPECT_EQ(check(d, "cache")["message"], "Registry cache is stale");
  nlohmann::json cacheRec;
  for (const auto& r : d["recommendations"]) {
    if (r["source"] == "cache") cacheRec = r;
  }
  EXPECT_EQ(cacheRec, nlohmann::json({{"source", "cache"},
                                      {"severity", "warn"},
                                      {"message", "Registry cache is stale"},
                                      {"action", "sellbox cache refresh"},
                                      {"backend", "remote-registry"}}));

  // No login entry: a failure with the provider in the hint.
  keychain_->Remove("sellbox", "veltrix:abcdefgh");
  d = data();
  EXPECT_EQ(check(d, "auth")["message"], "Not authenticated");
  EXPECT_EQ(check(d, "auth")["hint"], "Run `sellbox auth login --provider veltrix` to authenticate");
}

// flags_.Backend stays empty, which selects the gateway as the default backend. Its failure is a
// warning, so the command still succeeds.
TEST_F(HealthCommandTest, GatewayBackendSkipsRegistryChecksAndOnlyWarnsWhenUnreachable) {
  setEnv("TARVO_GATEWAY_TOKEN", "t");
  setEnv("TARVO_LOCAL_GATEWAY_URL", "http://127.0.0.1:1");
  errors::Error err = run({"health"});
  EXPECT_FALSE(err) << err.Text();
  const std::string text = out_.str();
  EXPECT_THAT(text, StartsWith("WARN backend: Backend Tarvo Desktop (default) unhealthy: "));
  // The token is set, so the advice names the gateway, not the token.
  EXPECT_THAT(text, HasSubstr("\n  -> The Tarvo Desktop gateway is unreachable; launch or restart Tarvo Desktop, then run "
                              "the check again.\n"
                              "SKIP auth: N/A for Tarvo Desktop backend (token comes from Tarvo Desktop env, not "
                              "keychain)\n"
                              "SKIP config: N/A for Tarvo Desktop backend (registry URL not consumed by this "
                              "backend)\n"
                              "SKIP network: N/A for Tarvo Desktop backend (gateway health is covered by the backend "
                              "check above)\n"
                              "SKIP cache: N/A for Tarvo Desktop backend (gateway path does not use the registry "
                              "cache)\n"
                              "OK binary: Sellbox binary OK ("));
  // The seven checks add up as one backend warning, four skipped registry checks, and two passes:
  // binary and the check printed after it.
  EXPECT_THAT(text, HasSubstr("\nSummary: 2 passed, 1 warnings, 0 failed, 4 skipped\n\nRecommendations:\n  - [warn] "
                              "Backend Tarvo Desktop (default) unhealthy: "));
  EXPECT_TRUE(http_->sent.empty()) << "no registry request under the gateway backend";
}

TEST_F(HealthCommandTest, FailedCheckFailsTextModeOnlyAndAllSevenAreReported) {
  flags_.Backend = "bogus";
  // Nothing creates this path, so the binary check fails as well as the backend check.
  setEnv("SELLBOX_BIN", (tmp_ / "missing").string());
  errors::Error err = run({"health"});
  ASSERT_TRUE(err);
  const errors::Structured* s = err.Find();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Reason, "health_check_failed");
  EXPECT_EQ(errors::ExitCode(err), 70);
  const std::string text = out_.str();
  EXPECT_THAT(text, StartsWith("FAIL backend: Backend resolver failed: invalid --backend value \"bogus\""));
  EXPECT_THAT(text, HasSubstr("FAIL binary: Sellbox binary unusable: SELLBOX_BIN does not point to an executable "
                              "regular file\n"));
  EXPECT_THAT(text, HasSubstr("\n  - [fail] Sellbox binary unusable: SELLBOX_BIN does not point to an executable "
                              "regular file\n      sellbox doctor binary\n"));
  // The registry checks ran as for the remote registry: no tarvo id, no
  // registry address.
  EXPECT_THAT(text, HasSubstr("WARN auth: No tarvo_id configured"));
  EXPECT_THAT(text, HasSubstr("FAIL config: Registry URL is empty\n"));
  // The three failures are backend, config and binary; warnings such as the one for auth are not
  // counted.
  EXPECT_EQ(err.Text(), "3 diagnostic check(s) failed");

  nlohmann::json d = data();
  EXPECT_EQ(d["summary"], nlohmann::json({{"pass", 1}, {"warn", 3}, {"fail", 3}, {"skip", 0}}));
  // The backend could not be resolved, so there is no name to attach to a recommendation.
  for (const auto& r : d["recommendations"]) EXPECT_FALSE(r.contains("backend")) << r;
}

TEST(HealthHelpersTest, MaskingDurationsAndRecommendations) {
  // Six bytes is the last length that is fully starred; at seven, three bytes show at each end and
  // one is hidden.
  EXPECT_EQ(maskTarvoID("abcdef"), "******");
  EXPECT_EQ(maskTarvoID("abcdefg"), "abc***efg");
  EXPECT_EQ(maskTarvoID(""), "");

  // Trailing zeros of the fraction are dropped (1500ms is "1.5s"), and 3723s splits into 3600 +
  // 120 + 3.
  struct D {
    std::chrono::milliseconds in;
    const char* out;
  } durations[] = {{0ms, "0s"}, {250ms, "250ms"}, {1234ms, "1.234s"}, {1500ms, "1.5s"},
                   {60s, "1m0s"}, {3723s, "1h2m3s"}};
  for (const auto& d : durations) EXPECT_EQ(formatCheckDuration(d.in), d.out);

  const std::vector<std::string> remote{"remote-registry"};
  std::vector<CheckResult> checks = {
      {"backend", "fail", "b", "", {}},         {"auth", "fail", "Keychain read error: x", "", remote},
      {"config", "pass", "ok", "", remote},     {"cache", "fail", "Cache read error: y", "", remote},
      {"binary", "warn", "odd", "", {}},        {"version", "skip", "s", "", {}},
  };
  auto recs = buildRecommendations(checks, "remote-registry");
  // Six checks less the passed config and the skipped version leave backend, auth, cache and
  // binary, in that order.
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].Action, "");
  EXPECT_EQ(recs[1].Action, "sellbox auth login");
  // A cache that cannot be read is cleaned before the refresh; the stale one in the registry test
  // gets the refresh alone.
  EXPECT_EQ(recs[2].Action, "sellbox cache clean && sellbox cache refresh");
  EXPECT_EQ(recs[3].Action, "sellbox doctor binary");
  // Another backend drops the registry-only checks.
  EXPECT_EQ(buildRecommendations(checks, "kestrel-gateway").size(), 2u);
  EXPECT_EQ(buildRecommendations(checks, "").size(), 4u);

  EXPECT_EQ(recommendationsJSON({}, true), nlohmann::ordered_json::array());
  EXPECT_TRUE(recommendationsJSON({}, false).is_null());
  // Comparing the dumped text also pins the key order, which ordered_json keeps as inserted.
  EXPECT_EQ(checkResultsJSON({{"x", "pass", "m", "", {}}}).dump(),
            R"([{"name":"x","status":"pass","message":"m"}])");
  EXPECT_EQ(checkStatusLabel("odd"), "??");
}

}  // namespace
}  // namespace sellbox::app
