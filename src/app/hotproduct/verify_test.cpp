#include "app/hotproduct/verify.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::hotproduct {
namespace {

bool verifyHas(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(HotProductClaims, CompletionClaimsWithTwoRequestedPlatforms) {
  const std::vector<std::string> keys = {"amazon", "tiktok"};
  struct Case {
    std::string text;
    bool claim;
  };
  const std::vector<Case> cases = {
      {"已完成", true},
      {"已完成亚马逊和抖音的热销品采集", true},
      {"已完成亚马逊热销品采集，抖音未采集", false},
      {"已完成 3/3", true},
      {"已完成100%", true},
      {"已完成１００％", true},
      {"已完成二个平台", true},
      {"已完成一个平台", false},
      {"已完成数据采集阶段", false},
      {"请查看完整报告", false},
      {"数据已全部完成整理", true},
      {"- *\u3000已完成本次采集", true},
      {"已完成 2000/2000", false},
      {"已完成 1/3", false},
      {"本轮未完成所有平台", false},
      {"部分平台已采集\n本次已完成", true},
      {"已完成TikTok热销品采集", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(containsCompletionClaim(c.text, "", keys), c.claim) << c.text;
  }
  EXPECT_TRUE(containsCompletionClaim("我们已完成台灯采集", " 台灯 ", keys));
  EXPECT_FALSE(containsCompletionClaim("我们已完成台灯采集", "", keys));
  // Without requested platforms a numeral or a scope word keeps a line scoped.
  EXPECT_FALSE(containsCompletionClaim("已完成3款", "", {}));
  EXPECT_TRUE(containsCompletionClaim("已完成采集", "", {}));
}

TEST(HotProductClaims, NumbersNumeralsAndClauses) {
  EXPECT_EQ(parseProgressNumber(" １2 "), 12);
  EXPECT_EQ(parseProgressNumber("1000"), 1000);
  EXPECT_FALSE(parseProgressNumber("1001").has_value());
  EXPECT_FALSE(parseProgressNumber("1a").has_value());
  EXPECT_FALSE(parseProgressNumber("").has_value());
  for (auto [numeral, value] : std::vector<std::pair<std::string, int>>{
           {"十", 10}, {"三", 3}, {"两", 2}, {"十二", 12}, {"二十", 20}, {"三十五", 35}}) {
    EXPECT_EQ(chineseNumeralValue(numeral), value) << numeral;
  }
  for (const char* bad : {"十十", "一二", "百", "三十五六", ""}) {
    EXPECT_FALSE(chineseNumeralValue(bad).has_value()) << bad;
  }
  EXPECT_TRUE(platformClaimedCovered("亚马逊已采集，抖音失败", "amazon"));
  EXPECT_FALSE(platformClaimedCovered("亚马逊已采集，抖音失败", "tiktok"));
  EXPECT_TRUE(platformClaimedCovered("博易站和Amazon", "veltrix"));
}

// A delivery directory with a plan and a manifest that passes the check.
struct Delivery {
  strutil::ScopedTempDir tmp;
  DeliveryOptions options;
  DeliveryPlan plan;
  Manifest m;

  Delivery() {
    const std::string d = tmp.str();
    strutil::WriteTestFile(d + "/report.html", "r");
    options = {d + "/data/hot_product_plan.json", d, d + "/manifest.json", d + "/direct_answer.md", "", ""};
    plan.RequestedPlatforms = {"amazon"};
    plan.TimeWindowRequested = "30d";
    m.SchemaVersion = "skill-delivery-manifest/v1";
    m.Status = "completed";
    m.SubagentID = "skill-executor";
    m.SelectedSkill = "veltrix-hot-product-insight";
    m.DeliveryDir = d;
    m.SummaryPath = d + "/report.html";
    m.HotProductPlan = options.PlanPath;
    m.Facts = {"requested_platforms: amazon", "completed_platforms: amazon", "partial_platforms: ", "category: 灯",
               "time_window_requested: 30d",  "time_window_supported: true", "display_product_count: 3",
               "supplier_count: 1"};
    m.Artifacts = {{d + "/report.html", "report", "user", "报告"}};
    m.Coverage = {"complete", {{"platform:amazon", "complete", nullptr, ""}}};
    ManifestRun run;
    run.Platform = "amazon";
    run.Status = "completed";
    run.SourceKind = "native";
    run.TimeWindowRequested = "30d";
    run.TimeWindowSupported = true;
    m.PlatformRuns = {run};
  }
  VerifyResult check(bool preWrite = false) {
    return verifyHotProductManifestWithOptions(options, preWrite, plan, m);
  }
};

TEST(HotProductVerify, AConsistentManifestPasses) {
  Delivery d;
  const auto r = d.check();
  EXPECT_TRUE(r.OK) << ::testing::PrintToString(r.Issues);
  EXPECT_TRUE(r.Warnings.empty()) << ::testing::PrintToString(r.Warnings);
  EXPECT_EQ(r.CompletedCount, 1u);
  EXPECT_EQ(r.CoverageSources, 1u);
}

TEST(HotProductVerify, FindingsOfAnEditedManifest) {
  Delivery d;
  d.m.PlatformRuns[0].Status = "COMPLETED";
  d.m.Facts[3] = "category:x";
  d.m.Facts.pop_back();
  d.m.Artifacts.push_back({"rel/r.html", "report", "user", ""});
  d.m.Artifacts.push_back({"https://example.test/r.html", "report", "user", "web"});
  d.m.SelectedSkill = "other";
  const auto r = d.check();
  EXPECT_FALSE(r.OK);
  for (std::string_view issue :
       {"manifest.selected_skill must be veltrix-hot-product-insight",
        "platform amazon has non-terminal status \"COMPLETED\"", "manifest.status completed but platform amazon is COMPLETED",
        "manifest.facts missing category", "artifact path must be absolute: rel/r.html",
        "artifact path does not exist: rel/r.html"}) {
    EXPECT_TRUE(verifyHas(r.Issues, std::string(issue))) << issue << "\n" << ::testing::PrintToString(r.Issues);
  }
  EXPECT_EQ(r.Issues.size(), 6u) << ::testing::PrintToString(r.Issues);
  EXPECT_TRUE(verifyHas(r.Warnings, "manifest.facts missing optional supplier_count"));
  EXPECT_TRUE(verifyHas(r.Warnings, "user artifact missing summary: rel/r.html"));
  EXPECT_EQ(r.CompletedCount + r.PartialCount, 0u);

  Delivery web;
  web.m.PlatformRuns[0].SourceKind = "web_search";
  web.m.PlatformRuns[0].TimeWindowRequested = "24h";
  web.m.PlatformRuns[0].TimeWindowSupported = false;
  web.plan.RequestedPlatforms = {"amazon", "tiktok"};
  const auto w = web.check();
  for (std::string_view issue :
       {"web_search platform amazon cannot be completed", "24h platform amazon cannot be completed without supported evidence",
        "requested platform missing from manifest.platform_runs: tiktok", "coverage.sources missing platform:tiktok"}) {
    EXPECT_TRUE(verifyHas(w.Issues, std::string(issue))) << issue;
  }
}

TEST(HotProductVerify, BlockedDeliveriesAreExemptOnlyWithTheSameReason) {
  Delivery d;
  d.plan.BlockedReason = "login required";
  d.m.BlockedReason = " login required ";
  d.m.Status = "blocked";
  d.m.SummaryPath.clear();
  d.m.Artifacts = {{d.options.ManifestPath, "delivery_index", "internal", ""}};
  d.m.PlatformRuns.clear();
  d.m.Coverage.Sources.clear();
  auto pre = d.check(true);
  EXPECT_TRUE(pre.OK) << ::testing::PrintToString(pre.Issues);
  ASSERT_FALSE(pre.Warnings.empty());
  EXPECT_EQ(pre.Warnings[0],
            "blocked/failed terminal without user artifacts: presence checks exempted because the verified plan "
            "declares blocked_reason");
  EXPECT_FALSE(d.check(false).OK);  // after writing the manifest must exist

  d.m.BlockedReason = "other";
  const auto r = d.check(true);
  for (std::string_view issue : {"manifest.blocked_reason does not match the verified plan.blocked_reason",
                                   "manifest.platform_runs must not be empty",
                                   "requested platform missing from manifest.platform_runs: amazon",
                                   "manifest.coverage.sources must not be empty"}) {
    EXPECT_TRUE(verifyHas(r.Issues, std::string(issue))) << issue;
  }
}

}  // namespace
}  // namespace sellbox::app::hotproduct
