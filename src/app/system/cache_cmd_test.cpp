#include "app/system/cache_cmd.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/frame/args_annotations.hpp"
#include "app/frame/catalog/cache_test_env.hpp"
#include "app/frame/global_flags.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/root_test_support.hpp"
#include "backend/kestrel/discovery.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

constexpr const char* kRefreshed = "Current partition cache invalidated. Will refresh on next command.\n";

// sellbox (persistent --format, default table) with the cache group over a
// cache root in the private configuration directory, on a clock the test moves.
class CacheCommandTest : public cachetest::CacheEnvTest, protected frametest::RootRig {
 protected:
  void SetUp() override {
    CacheEnvTest::SetUp();
    store_ = std::make_shared<cache::Store>(cacheRoot().string(), [this] { return now_; });
    // The login comes from SELLBOX_TARVO_ID alone; no keychain is asked.
    deps_.auth.tarvoID = [] {
      const char* id = ::getenv("SELLBOX_TARVO_ID");
      return std::string(id ? id : "");
    };
    deps_.auth.savedToken = [](const std::string&, const std::string&) -> std::expected<std::string, errors::Error> {
      return std::string();
    };
  }

  // Builds the tree anew so each run starts from the flag defaults.
  // Text unless a test asks for JSON: "auto" on a pipe would mean JSON.
  errors::Error run(const Strings& args, bool withStore = true) {
    return runUnder(newCacheCommand(withStore ? store_ : nullptr, flags_, deps_), args, "table");
  }

  std::string runOK(const Strings& args) {
    errors::Error err = run(args);
    EXPECT_FALSE(err) << err.Text();
    return out_.str();
  }

  nlohmann::json envelope(const Strings& args) {
    std::string text = runOK(args);
    auto doc = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << text;
    return doc;
  }

  cache::Store partition(const std::string& name) const { return *store_->WithPartition(name); }

  // The kestrel snapshot exactly as the catalog load reads and writes it.
  std::shared_ptr<backend::kestrel::CatalogCache> kestrelCache() const {
    return backend::kestrel::StoreCatalogCache(*kestrelGatewayCatalogStore(*store_));
  }

  void useQMVAccount(std::string cacheNamespace, std::string environment = "prod") {
    deps_.account = [cacheNamespace,
                     environment](const ctx::Context&) -> std::expected<CacheAccountScope, errors::Error> {
      return CacheAccountScope{"qmv", cacheNamespace, environment};
    };
  }

  cache::TimePoint now_ = std::chrono::system_clock::now();
  std::shared_ptr<cache::Store> store_;
  GlobalFlags flags_;
  CacheCommandDeps deps_;
};

TEST_F(CacheCommandTest, RemoteRegistryStatusReportsTheLoginPartitionsFreshness) {
  flags_.Backend = "remote-registry";
  EXPECT_EQ(runOK({"cache", "status"}), "Current partition registry: stale\n");

  ASSERT_TRUE(partition("remote-registry/anonymous").SaveRegistrySnapshot("[]").has_value());
  EXPECT_EQ(runOK({"cache", "status"}), "Current partition registry: fresh\n");
  auto doc = envelope({"cache", "status", "--format", "json"});
  EXPECT_EQ(doc["success"], true);
  EXPECT_EQ(doc["data"], nlohmann::json({{"registry", "fresh"}}));

  now_ += 25h;
  EXPECT_EQ(runOK({"cache", "status"}), "Current partition registry: stale\n");
  // A plain registry entry younger than a day also counts.
  ASSERT_TRUE(partition("remote-registry/anonymous").Set("registry", "[]").has_value());
  EXPECT_EQ(runOK({"cache", "status"}), "Current partition registry: fresh\n");

  // Another login's partition is not this one.
  ASSERT_TRUE(partition("remote-registry/anonymous").Clean().has_value());
  ASSERT_TRUE(partition("remote-registry/veltrix/42").SaveRegistrySnapshot("[]").has_value());
  EXPECT_EQ(runOK({"cache", "status"}), "Current partition registry: stale\n");
  setEnv("SELLBOX_TARVO_ID", "42");
  EXPECT_EQ(runOK({"cache", "status"}), "Current partition registry: fresh\n");
}

TEST_F(CacheCommandTest, RemoteRegistryRefreshDropsTheCatalogOfThatPartitionOnly) {
  flags_.Backend = "remote-registry";
  cache::Store mine = partition("remote-registry/anonymous");
  cache::Store other = partition("remote-registry/veltrix/42");
  for (const cache::Store& s : {mine, other}) {
    ASSERT_TRUE(s.SaveRegistrySnapshot("[]").has_value());
    ASSERT_TRUE(s.SaveToolsSnapshot("orders", "[]").has_value());
    ASSERT_TRUE(s.Set("registry", "[]").has_value());
  }
  EXPECT_EQ(runOK({"cache", "refresh"}), kRefreshed);
  EXPECT_FALSE(mine.LoadRegistrySnapshot().has_value());
  EXPECT_FALSE(mine.LoadToolsSnapshot("orders").has_value());
  EXPECT_FALSE(mine.Get("registry").has_value());
  EXPECT_TRUE(other.LoadRegistrySnapshot().has_value());
  EXPECT_EQ(runOK({"cache", "status"}), "Current partition registry: stale\n");

  auto doc = envelope({"cache", "refresh", "--format", "json"});
  EXPECT_EQ(doc["data"], nlohmann::json({{"action", "refresh"},
                                         {"message",
                                          "Current partition cache invalidated. Will refresh on next "
                                          "command."}}));
}

TEST_F(CacheCommandTest, KestrelStatusAndRefreshActOnTheSnapshotTheCatalogLoadReads) {
  // The default backend. A login partition of the kestrel kind exists but
  // nothing loads from it: it must not be what the command reports on.
  ASSERT_TRUE(partition("kestrel-gateway/anonymous").SaveRegistrySnapshot("[]").has_value());
  EXPECT_EQ(runOK({"cache", "status"}), "Current partition registry: stale\n");

  ASSERT_TRUE(kestrelCache()->Set(backend::kestrel::kDefaultCacheKey, R"({"products":[]})").has_value());
  EXPECT_EQ(runOK({"cache", "status"}), "Current partition registry: fresh\n");

  EXPECT_EQ(runOK({"cache", "refresh"}), kRefreshed);
  EXPECT_FALSE(kestrelCache()->Get(backend::kestrel::kDefaultCacheKey).has_value());
  EXPECT_EQ(runOK({"cache", "status"}), "Current partition registry: stale\n");

  // The partition follows the gateway address of the environment.
  setEnv("TARVO_LOCAL_GATEWAY_URL", "http://127.0.0.1:5111");
  ASSERT_TRUE(kestrelCache()->Set(backend::kestrel::kDefaultCacheKey, "{}").has_value());
  EXPECT_TRUE(fs::exists(partitionDir("kestrel-gateway_http___127.0.0.1_5111")));
  EXPECT_EQ(runOK({"cache", "status"}), "Current partition registry: fresh\n");
  now_ += 24h * 7 + 1min;
  EXPECT_EQ(runOK({"cache", "status"}), "Current partition registry: stale\n");
}

TEST_F(CacheCommandTest, CleanForADefaultProfileRemovesTheWholeCache) {
  ASSERT_TRUE(kestrelCache()->Set(backend::kestrel::kDefaultCacheKey, "{}").has_value());
  ASSERT_TRUE(partition("remote-registry/veltrix/42").SaveRegistrySnapshot("[]").has_value());
  ASSERT_TRUE(store_->Set("registry", "[]").has_value());
  EXPECT_EQ(runOK({"cache", "clean"}), "Cache cleaned.\n");
  EXPECT_FALSE(fs::exists(cacheRoot()));

  auto doc = envelope({"cache", "clean", "--format", "json"});
  EXPECT_EQ(doc["data"], nlohmann::json({{"action", "clean"}, {"message", "Cache cleaned."}}));
}

TEST_F(CacheCommandTest, QMVAccountTouchesOnlyItsExactSnapshot) {
  useQMVAccount(" acct_ns ");
  cache::Store kestrel = *kestrelGatewayCatalogStore(*store_);
  ASSERT_TRUE(kestrel.Set("acct_ns", "{}").has_value());
  ASSERT_TRUE(kestrel.Set("other_ns", "{}").has_value());
  ASSERT_TRUE(partition("remote-registry/veltrix/42").SaveRegistrySnapshot("[]").has_value());

  EXPECT_EQ(runOK({"cache", "status"}), "Current scoped QMV catalog (prod): fresh\n");
  EXPECT_EQ(runOK({"cache", "refresh"}), kRefreshed);
  EXPECT_FALSE(kestrel.Get("acct_ns").has_value());
  EXPECT_EQ(runOK({"cache", "status"}), "Current scoped QMV catalog (prod): stale\n");

  ASSERT_TRUE(kestrel.Set("acct_ns", "{}").has_value());
  EXPECT_EQ(runOK({"cache", "clean"}), "Current scoped QMV catalog cache cleaned.\n");
  EXPECT_FALSE(kestrel.Get("acct_ns").has_value());
  EXPECT_TRUE(kestrel.Get("other_ns").has_value());
  EXPECT_TRUE(partition("remote-registry/veltrix/42").LoadRegistrySnapshot().has_value());
  // Removing what is already gone is no failure.
  EXPECT_EQ(runOK({"cache", "clean"}), "Current scoped QMV catalog cache cleaned.\n");
}

TEST_F(CacheCommandTest, EverySubcommandRefusesATargetItCannotResolve) {
  constexpr const char* kQMV = "qmv_context_unavailable";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string text;
    int exitCode;
    std::string reason;  // empty: a plain error
    std::string subreason;
    Strings subcommands = {"status", "refresh", "clean"};
  } cases[] = {
      {"qmv on the remote registry",
       [&] {
         useQMVAccount("acct_ns");
         flags_.Backend = "remote-registry";
       },
       "QMV cache maintenance requires the Kestrel Gateway backend", 51, kQMV, "kestrel_backend_required"},
      {"qmv without namespace", [&] { useQMVAccount("   "); }, "QMV cache context is unavailable", 51, kQMV,
       "effective_gateway_untrusted"},
      // Status only reports such a snapshot as stale.
      {"qmv with an unsafe namespace",
       [&] { useQMVAccount("../escape"); },
       "invalid exact cache key",
       70,
       "",
       "",
       {"refresh", "clean"}},
      {"invalid backend", [&] { setEnv("SELLBOX_BACKEND", "carrier-pigeon"); }, "carrier-pigeon", 30,
       "invalid_parameter_value", "invalid_backend"},
      {"invalid backend flag", [&] { flags_.Backend = "bogus"; }, "invalid --backend value", 30,
       "invalid_parameter_value", "invalid_backend"},
      {"failed account resolution",
       [&] {
         deps_.account = [](const ctx::Context&) -> std::expected<CacheAccountScope, errors::Error> {
           return std::unexpected(errors::New("business session unavailable"));
         };
       },
       "business session unavailable", 70, "", ""},
  };
  for (const auto& c : cases) {
    flags_ = GlobalFlags{};
    deps_.account = nullptr;
    ::unsetenv("SELLBOX_BACKEND");
    c.arrange();
    for (const std::string& sub : c.subcommands) {
      SCOPED_TRACE(c.name + " / " + sub);
      ASSERT_TRUE(kestrelCache()->Set("acct_ns", "{}").has_value());
      errors::Error err = run({"cache", sub});
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Text(), HasSubstr(c.text));
      EXPECT_EQ(errors::ExitCode(err), c.exitCode);
      if (!c.reason.empty()) {
        ASSERT_NE(err.Find(), nullptr);
        EXPECT_EQ(err.Find()->Reason, c.reason);
        EXPECT_EQ(err.Find()->Subreason, c.subreason);
      }
      EXPECT_EQ(out_.str(), "");
      // A refused command leaves the cache alone.
      EXPECT_TRUE(kestrelCache()->Get("acct_ns").has_value());
    }
  }
}

TEST_F(CacheCommandTest, WithoutACacheRootStatusAndRefreshSayItInText) {
  for (const Strings& args : {Strings{"cache", "status"}, Strings{"cache", "status", "--format", "json"}}) {
    ASSERT_FALSE(run(args, false));
    EXPECT_EQ(out_.str(), "Current partition registry: unavailable\n");
  }
  ASSERT_FALSE(run({"cache", "refresh", "--format", "json"}, false));
  EXPECT_EQ(out_.str(), "No cache partition available to refresh.\n");
  ASSERT_FALSE(run({"cache", "clean"}, false));
  EXPECT_EQ(out_.str(), "Cache cleaned.\n");
}

TEST_F(CacheCommandTest, GroupShowsHelpAndSubcommandsCarryTheirContracts) {
  ASSERT_FALSE(run({"cache"}));
  EXPECT_THAT(out_.str(), HasSubstr("Inspect and invalidate cached registry and tool metadata."));
  EXPECT_THAT(out_.str(), HasSubstr("refresh"));
  EXPECT_TRUE(run({"cache", "status", "extra"}));

  cobracmd::Command* group = root_->Commands().front();
  ASSERT_TRUE(staticCommandContractFor(group).found);
  struct Want {
    const char* name;
    bool mutating;
    std::vector<std::string> fields;
  } wants[] = {{"status", false, {"registry"}},
               {"refresh", true, {"action", "message"}},
               {"clean", true, {"action", "message"}}};
  for (const auto& want : wants) {
    SCOPED_TRACE(want.name);
    cobracmd::Command* sub = nullptr;
    for (cobracmd::Command* child : group->Commands()) {
      if (child->Name() == want.name) sub = child;
    }
    ASSERT_NE(sub, nullptr);
    auto lookup = staticCommandContractFor(sub);
    ASSERT_TRUE(lookup.found);
    EXPECT_EQ(lookup.contract.Mutating, want.mutating);
    EXPECT_EQ(lookup.contract.Idempotent, want.mutating);
    std::vector<std::string> fields;
    for (const auto& f : lookup.contract.OutputFields) fields.push_back(f.Name);
    EXPECT_EQ(fields, want.fields);
    ASSERT_EQ(lookup.contract.ExitCodes.size(), 1u);
    EXPECT_EQ(lookup.contract.ExitCodes[0].Code, 0);
  }
}

}  // namespace
}  // namespace sellbox::app
