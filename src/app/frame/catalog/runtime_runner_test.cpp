/*
 * Builds runners over an in-memory keychain that counts its reads, then asks their settings for
 * tokens, zel ids, trace and timeouts without sending a request. The fixture clears environment
 * variables that would change the outcome. Storing a login resets the count, so the tests see the
 * reads of the runner alone. The last test calls addCLIVersionToTrace directly and needs no
 * fixture.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "app/frame/catalog/cache_test_env.hpp"
#include "app/frame/catalog/catalog_session.hpp"
#include "app/frame/global_flags.hpp"
#include "auth/token_cache.hpp"
#include "executor/runtime_runner.hpp"
#include "keychain/memory.hpp"
#include "transport/client.hpp"
#include "transport/trace.hpp"

namespace sellbox::app {
namespace {

// Counts reads so that the once-per-runner rule is visible.
class CountingKeychain : public keychain::MemoryKeychain {
 public:
  std::expected<std::string, errors::Error> Get(std::string_view service, std::string_view account) override {
    // Counted before the base class answers, so a failing read counts as well.
    ++reads;
    return MemoryKeychain::Get(service, account);
  }
  std::atomic<int> reads{0};
};

class RuntimeRunnerTest : public cachetest::CacheEnvTest {
 protected:
  void SetUp() override {
    CacheEnvTest::SetUp();
    // A debug token left in the environment would win over the saved login, and leftover metadata
    // would end up in the trace.
    for (const char* name : {"SELLBOX_METADATA", "SELLBOX_DEBUG_TOKEN"}) ::unsetenv(name);
  }

  std::shared_ptr<executor::RuntimeRunner> build(const GlobalFlags& flags) {
    auto runner = newRuntimeRunnerWithKeychain(flags, {}, configDirectory(), kc_);
    // Settings() is read through the concrete type; the cast gives null if the factory returned
    // another kind of runner.
    return std::dynamic_pointer_cast<executor::RuntimeRunner>(runner);
  }
  void saveLogin(const std::string& provider, const std::string& id, const std::string& token, std::int64_t zel) {
    auth::TokenCacheEntry e;
    e.provider = provider;
    e.tarvo_id = id;
    e.access_token = token;
    e.token_type = "Bearer";
    e.zel_id = zel;
    ASSERT_TRUE(auth::TokenCache(kc_).SetEntry(e).has_value());
    // Drops any reads that storing the entry caused.
    kc_->reads = 0;
  }
  static std::string token(const executor::RuntimeRunner& r, std::string_view endpoint = "https://a.example/mcp") {
    auto t = r.Settings().EndpointTokens(ctx::Context::Background(), endpoint);
    // The marker keeps an error apart from the empty string that means no token.
    return t ? *t : "<error>";
  }

  std::shared_ptr<CountingKeychain> kc_ = std::make_shared<CountingKeychain>();
};

TEST_F(RuntimeRunnerTest, FlagTokenWinsAndTheKeychainIsNotRead) {
  setEnv("SELLBOX_TARVO_ID", "2001");
  saveLogin("veltrix", "2001", "saved-token", 7);
  GlobalFlags flags;
  flags.Token = "flag-token";
  auto r = build(flags);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(token(*r), "flag-token");
  // The flag token does not depend on the endpoint.
  EXPECT_EQ(token(*r, "https://b.example/mcp"), "flag-token");
  EXPECT_EQ(kc_->reads, 0);
}

TEST_F(RuntimeRunnerTest, SavedLoginOfTheCurrentProviderIsReadOnce) {
  setEnv("SELLBOX_TARVO_ID", "2001");
  saveLogin("veltrix", "2001", "saved-token", 7);
  // Same id under another provider: the lookup must go by both.
  saveLogin("other", "2001", "other-token", 9);
  auto r = build(GlobalFlags{});
  EXPECT_EQ(token(*r), "saved-token");
  EXPECT_EQ(token(*r), "saved-token");
  EXPECT_EQ(r->Settings().ZelIDs(ctx::Context::Background()), 7);
  // Two token requests and one zel id request share a single read.
  EXPECT_EQ(kc_->reads, 1);

  // The provider is fixed when a runner is built, so the change needs a new runner to show.
  setEnv("SELLBOX_AUTH_PROVIDER", "other");
  auto other = build(GlobalFlags{});
  EXPECT_EQ(token(*other), "other-token");
  EXPECT_EQ(other->Settings().ZelIDs(ctx::Context::Background()), 9);
}

TEST_F(RuntimeRunnerTest, NoTarvoIDMeansNoReadNoTokenAndZelZero) {
  // A login exists, but no id selects it, so the reader returns before it reaches the keychain.
  saveLogin("veltrix", "2001", "saved-token", 7);
  auto r = build(GlobalFlags{});
  EXPECT_EQ(token(*r), "");
  EXPECT_EQ(r->Settings().ZelIDs(ctx::Context::Background()), 0);
  EXPECT_EQ(kc_->reads, 0);
}

TEST_F(RuntimeRunnerTest, KeychainFailureReadsAsNoLogin) {
  setEnv("SELLBOX_TARVO_ID", "2001");
  kc_->FailGet(errors::New("keychain locked"));
  auto r = build(GlobalFlags{});
  // The keychain error does not reach the caller: it gives the same empty token and zero as a
  // missing login.
  EXPECT_EQ(token(*r), "");
  EXPECT_EQ(r->Settings().ZelIDs(ctx::Context::Background()), 0);
}

TEST_F(RuntimeRunnerTest, TraceCarriesTheCurrentAccountAndVersionAndTimeoutDefaults) {
  setEnv("SELLBOX_METADATA", R"({"accountId":"from-env","team":"t1"})");
  setEnv("SELLBOX_TARVO_ID", "3003");
  GlobalFlags flags;
  // Zero asks for the default of 60 seconds, expected below in both the client and the runner.
  flags.Timeout = 0;
  auto r = build(flags);
  const auto& client = r->Settings().DefaultClient;
  ASSERT_NE(client, nullptr);
  ASSERT_NE(client->Trace, nullptr);
  ASSERT_TRUE(client->Trace->Metadata.has_value());
  EXPECT_EQ(client->Trace->Metadata->at("accountId"), "3003");
  // A metadata key that the runner does not set itself survives.
  EXPECT_EQ(client->Trace->Metadata->at("team"), "t1");
  EXPECT_EQ(client->Timeout, std::chrono::seconds(60));
  EXPECT_EQ(r->Settings().Timeout, std::chrono::seconds(60));
  ::unsetenv("SELLBOX_METADATA");
}

TEST(AddCLIVersionToTrace, BlankVersionOrNoTraceChangeNothing) {
  transport::TraceContext trace;
  addCLIVersionToTrace(&trace, "  ");
  // A blank version returns before the metadata is created.
  EXPECT_FALSE(trace.Metadata.has_value());
  // Passes if the null trace is not dereferenced.
  addCLIVersionToTrace(nullptr, "v1");
  addCLIVersionToTrace(&trace, " v0.1.59 ");
  ASSERT_TRUE(trace.Metadata.has_value());
  EXPECT_EQ(trace.Metadata->at("cliVersion"), "v0.1.59");
}

}  // namespace
}  // namespace sellbox::app
