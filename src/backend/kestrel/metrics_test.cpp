/*
 * Checks the seed diff, the dimension defaults and the path from Discover to the registered
 * reporter. The first two tests call functions directly with small catalogs and outcomes. The last
 * one runs discovery against a fake gateway and cache, first without and then with a trace in the
 * environment, so it changes process-wide state: the reporter slot and environment variables.
 */
#include "backend/kestrel/metrics.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fmt/format.h>

#include "backend/kestrel/discovery.hpp"
#include "backend/kestrel/testing_fakes.hpp"

namespace sellbox::backend::kestrel {
namespace {

// Makes one product with count tools numbered from offset. Zero padding to three digits makes the
// text order of the keys equal their numeric order up to 999, which the checks on front() rely on.
ir::Catalog catalogWithTools(const std::string& command, int count, int offset = 0) {
  ir::Product product;
  product.ID = command;
  product.Command = command;
  for (int i = 0; i < count; ++i) {
    ir::Tool tool;
    tool.CLIName = fmt::format("tool-{:03}", offset + i);
    product.Tools.push_back(tool);
  }
  ir::Catalog catalog;
  catalog.Products = {product};
  return catalog;
}

TEST(SeedDiffTest, CountsAndCutsToFifty) {
  const auto seed = catalogWithTools("ulvo", 100);
  auto small = catalogWithTools("ulvo", 74, 30);  // tools 30..103: 4 new, 30 missing
  auto diff = catalogDiffAgainstSeed(small, seed);
  EXPECT_EQ(diff.AddedCount, 4);
  EXPECT_EQ(diff.RemovedCount, 30);
  EXPECT_FALSE(diff.Truncated);
  EXPECT_EQ(diff.Added.front(), "ulvo/tool-100");
  EXPECT_EQ(diff.Removed.front(), "ulvo/tool-000");

  // The keys tool-100 to tool-219 are new, so the count is 120 while the list stops at tool-149.
  // One list over the limit is enough to set Truncated.
  auto big = catalogWithTools("ulvo", 220);  // 120 new keys
  diff = catalogDiffAgainstSeed(big, seed);
  EXPECT_EQ(diff.AddedCount, 120);
  EXPECT_EQ(diff.Added.size(), 50u);
  EXPECT_EQ(diff.Added.front(), "ulvo/tool-100");
  EXPECT_TRUE(diff.Truncated);

  // A product with no names and no tools falls back to the placeholder label and gets the product:
  // prefix; against an empty seed it is the only added key.
  ir::Catalog bare;
  bare.Products.emplace_back();
  diff = catalogDiffAgainstSeed(bare, ir::Catalog{});
  EXPECT_EQ(diff.Added, std::vector<std::string>{"product:unknown-product"});
}

// The whole map is compared, so a key that should be absent matters as much as a value: a seed
// outcome, or a live one without an effective source, must not carry catalog_effective_source.
TEST(DimensionsTest, FollowTheOutcome) {
  struct Case {
    const char* source;
    bool success;
    const char* decision;
    const char* write;
    const char* effective;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"cache", false, "", "", "",
       {{"catalog_candidate", "unusable"}, {"catalog_cache_write", "unchanged"}, {"catalog_effective_source", "last_good"}}},
      {"seed", false, "", "", "", {{"catalog_candidate", "unusable"}, {"catalog_cache_write", "unchanged"}}},
      {"live", true, "suspect", "skipped_suspect", "live",
       {{"catalog_candidate", "suspect"}, {"catalog_cache_write", "skipped_suspect"}, {"catalog_effective_source", "live"}}},
      {"live", true, "", "", "", {{"catalog_candidate", "accepted"}, {"catalog_cache_write", "unchanged"}}},
  };
  for (const auto& c : cases) {
    DiscoveryOutcome outcome;
    outcome.Source = c.source;
    outcome.Success = c.success;
    outcome.CandidateDecision = c.decision;
    outcome.CacheWrite = c.write;
    outcome.EffectiveSource = c.effective;
    EXPECT_EQ(catalogTelemetryDimensions(outcome), c.want) << c.source;
  }
}

// Discovery posts through the registered reporter, only with a call trace.
TEST(ReportTest, DiscoveryReportsOutcomesWhenThereIsATrace) {
  std::vector<DiscoveryMetrics> posted;
  SetDiscoveryMetricsReporter([&](const ctx::Context&, const DiscoveryMetrics& m,
                                  const std::shared_ptr<auth::AuthSource>& source) {
    EXPECT_NE(source, nullptr);
    posted.push_back(m);
  });
  auto gateway = std::make_shared<testing::FakeGateway>();
  auto cache = std::make_shared<testing::FakeCache>();
  cache->failSet = true;
  gateway->Serve("http://127.0.0.1:4097",
                 {{200, R"({"success":true,"data":{"tools":[{"name":"list_orders","_meta":{"toolkit":"veltrix",)"
                        R"("toolkit_service":"ulvo-order-server"}}],"total":1}})"}});
  KestrelConfig config;
  config.URL = "http://127.0.0.1:4097";
  config.Auth = std::make_shared<testing::FakeAuth>();
  config.Client = gateway;
  config.Cache = cache;
  config.Version = "1.0.0";

  unsetenv("TARVO_TRACE_CONTEXT");
  setenv("HOME", "/nonexistent-kestrel-home", 1);
  unsetenv("SELLBOX_TARVO_ID");
  // Discovery itself succeeds without a trace; only the event is withheld.
  ASSERT_TRUE(New(config).value()->Discover(ctx::Context()));
  EXPECT_TRUE(posted.empty());

  setenv("TARVO_TRACE_CONTEXT", R"({"traceId":"t-1"})", 1);
  auto catalog = New(config).value()->Discover(ctx::Context());
  ASSERT_TRUE(catalog);
  ASSERT_EQ(posted.size(), 1u);
  const auto& m = posted[0];
  EXPECT_EQ(m.Source, "live");
  EXPECT_TRUE(m.Success);
  EXPECT_EQ(m.Attempts, 1);
  EXPECT_EQ(m.GatewayURL, "http://127.0.0.1:4097");
  EXPECT_EQ(m.CLIVersion, "1.0.0");
  EXPECT_EQ(m.Trace.at("traceId"), "t-1");
  EXPECT_EQ(m.LiveRawToolCount, 1);
  EXPECT_EQ(m.LiveReportedTotal, 1);
  // For a live outcome both counts come from the same result catalog, so they must agree.
  EXPECT_EQ(m.LiveToolCount, m.SourceToolCount);
  EXPECT_TRUE(m.SeedAvailable);
  EXPECT_EQ(m.CacheErrorCode, "miss");
  // A failed cache write is reported, not raised.
  EXPECT_EQ(std::get<std::string>(m.Dimensions.at("catalog_cache_write")), "unchanged");
  EXPECT_EQ(std::get<std::string>(m.Dimensions.at("catalog_candidate")), "accepted");
  unsetenv("TARVO_TRACE_CONTEXT");
  // The slot is static and the lambda holds the local vector by reference, so it must not stay
  // installed once this test has returned.
  SetDiscoveryMetricsReporter(nullptr);
}

}  // namespace
}  // namespace sellbox::backend::kestrel
