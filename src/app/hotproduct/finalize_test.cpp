/*
 * Runs finalizeDelivery against real files in a temporary directory and checks the returned result
 * together with the manifest.json and direct_answer.md it leaves on disk. Every test writes a plan
 * and a few report files through Fixture, runs finalize, then reads the outputs back. The cases
 * cover a complete delivery that verifyDelivery also accepts, runs lowered to partial for lack of
 * evidence, a blocked plan, a requested platform with no run, and a summary body that claims more
 * than was collected. Warnings and issues are compared as full strings, so rewording a message in
 * finalize or verify breaks these tests.
 */
#include "app/hotproduct/finalize.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include "app/hotproduct/verify.hpp"
#include "errors/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::hotproduct {
namespace {

// Matches a whole entry, not a substring, so expected messages must include their full text and
// absolute paths.
bool finalizeHas(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// tmp must stay declared before d, because members are initialised in declaration order and d is
// built from tmp.str().
struct Fixture {
  strutil::ScopedTempDir tmp;
  std::string d = tmp.str();
  void plan(const std::string& json) { strutil::WriteTestFile(d + "/data/hot_product_plan.json", json); }
  void file(const std::string& rel, const std::string& text = "x") { strutil::WriteTestFile(d + "/" + rel, text); }
  DeliveryOptions options() {
    DeliveryOptions o = defaultHotProductDeliveryOptions();
    o.DeliveryDir = d;
    return o;
  }
  // On an error it records a test failure and returns a default result, so later checks in the
  // test fail normally instead of dereferencing an empty expected.
  FinalizeResult run(DeliveryOptions o) {
    auto r = finalizeDelivery(o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r ? *r : FinalizeResult{};
  }
  FinalizeResult run() { return run(options()); }
  // Parses the file again on each call, so it reflects the latest run of finalize.
  nlohmann::ordered_json manifest() { return nlohmann::ordered_json::parse(strutil::ReadTestFile(d + "/manifest.json")); }
  std::string answer() { return strutil::ReadTestFile(d + "/direct_answer.md"); }
};

// A fragment without braces: a test adds the opening brace, further fields and the closing brace
// around it.
constexpr const char* kBase = R"("requested_platforms":["amazon"],"time_window_requested":"30d","category":"台灯")";

TEST(HotProductFinalize, ACompleteDeliveryPassesFinalizeAndVerify) {
  Fixture f;
  f.file("reports/r.html");
  f.file("reports/r.md");
  f.file("reports/t.xlsx");
  f.file("data/notes.md");
  f.file("data/normalized_products.json", "[]");
  f.plan(std::string("{") + kBase + R"(,"display_product_count":"7","platform_runs":[
    {"platform":"亚马逊","status":" Success ","product_count":7.0,"html_path":"reports/r.html","report_path":"reports/r.md",
     "xlsx_path":"file://)" + f.d + R"(/reports/t.xlsx"},
    {"platform":"amazon","requested":false}]})");
  const auto r = f.run();
  EXPECT_TRUE(r.OK) << ::testing::PrintToString(r.Issues);
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.SummaryPath, f.d + "/reports/r.html");
  EXPECT_TRUE(r.Issues.empty()) << ::testing::PrintToString(r.Issues);
  const auto m = f.manifest();
  EXPECT_EQ(m["coverage"]["status"], "complete");
  EXPECT_EQ(m["platform_runs"][0]["product_count"], 7);
  EXPECT_EQ(m["normalized_products"], f.d + "/data/normalized_products.json");
  EXPECT_EQ(m["artifacts"].size(), 5u);
  EXPECT_EQ(m["artifacts"][0]["path"], f.d + "/reports/r.html");
  EXPECT_EQ(m["artifacts"][3]["visibility"], "internal");
  EXPECT_TRUE(finalizeHas(m["facts"].get<std::vector<std::string>>(), "display_product_count: 7"));
  EXPECT_TRUE(f.answer().starts_with("已完成台灯热销品洞察。\n\n交付物：\n- 报告：file://" + f.d + "/reports/r.html\n"));

  // Verifies the manifest just written, with the answer path cleared as the verify command does.
  // Equal warnings show that finalize reports the same ones as a later verify.
  DeliveryOptions v = f.options();
  v.DirectAnswerPath.clear();
  auto verified = verifyDelivery(v);
  ASSERT_TRUE(verified.has_value());
  EXPECT_TRUE(verified->OK) << ::testing::PrintToString(verified->Issues);
  EXPECT_EQ(verified->Warnings, r.Warnings);
}

TEST(HotProductFinalize, EvidenceDowngradesRuns) {
  Fixture f;
  f.file("r.html");
  f.file("stray.html");
  // The later requested_platforms replaces the one in kBase. Of the requested runs, tiktok has
  // only web evidence, amazon asks for 24h without time_window_supported, and temu is still
  // running, so these three end as partial. ebay also asks for 24h but declares support, so it
  // stays completed.
  f.plan(std::string("{") + kBase + R"(,"requested_platforms":["amazon","tiktok","temu","ebay"],"platform_runs":[
    {"platform":"tiktok","status":"completed","source_kind":"web","html_path":"r.html"},
    {"platform":"amazon","status":"completed","time_window_requested":"24h","product_count":1},
    {"platform":"temu","status":"running","product_count":1},
    {"platform":"ebay","status":"completed","time_window_requested":"24h","time_window_supported":true,"product_count":1},
    {"platform":"mercado","status":"completed","product_count":1,"report_path":"gone.md"}]})");
  const auto r = f.run();
  EXPECT_EQ(r.Status, "partial");
  const auto m = f.manifest();
  std::map<std::string, std::pair<std::string, std::string>> runs;
  for (const auto& run : m["platform_runs"]) runs[run["platform"]] = {run["status"], run["coverage_missing"]};
  EXPECT_EQ(runs["tiktok"], std::make_pair(std::string("partial"),
                                           std::string("web_search is public search evidence, not native sales-rank data")));
  EXPECT_EQ(runs["amazon"].first, "partial");
  EXPECT_EQ(runs["ebay"].first, "completed");
  EXPECT_EQ(runs["temu"], std::make_pair(std::string("partial"),
                                         std::string("platform run has not reached a terminal status")));
  EXPECT_EQ(m["platform_runs"][0]["platform"], "amazon");  // sorted by key
  // mercado shows two separate outcomes: the unsupported platform is a blocking issue, while its
  // missing report file gives just a warning.
  EXPECT_TRUE(finalizeHas(r.Issues, "platform_runs contains unsupported platform: mercado"));
  EXPECT_TRUE(finalizeHas(r.Warnings, "platform tiktok has no product_count; coverage.records will be null"));
  EXPECT_TRUE(finalizeHas(r.Warnings, "declared artifact does not exist: " + f.d + "/gone.md"));
  // stray.html exists but no run declares it, the reverse of gone.md, which is declared but
  // absent.
  EXPECT_TRUE(finalizeHas(r.Warnings, "unregistered artifacts in delivery dir are ignored (not declared by this run's "
                              "platform_runs): " + f.d + "/stray.html"));
  // The answer gives the reason in Chinese for the reader, while coverage_missing in the manifest
  // keeps the English text.
  EXPECT_NE(f.answer().find("- TikTok：部分覆盖（该平台本次仅取到公开搜索热度参考，非平台原生销量数据）\n"), std::string::npos);
}

TEST(HotProductFinalize, BlockedWithoutRunsAndMissingRequestedPlatform) {
  Fixture f;
  // The sole run has requested false, so the delivery has no run to report. The blocked_reason is
  // what lets it pass with neither runs nor a summary.
  f.plan(std::string("{") + R"("requested_platforms":["amazon"],"time_window_requested":"7d","blocked_reason":"login",
    "platform_runs":[{"platform":"amazon","requested":false}]})");
  const auto blocked = f.run();
  EXPECT_EQ(blocked.Status, "blocked");
  EXPECT_TRUE(blocked.OK) << ::testing::PrintToString(blocked.Issues);
  EXPECT_FALSE(finalizeHas(blocked.Issues, "platform_runs is empty"));
  EXPECT_FALSE(finalizeHas(blocked.Issues, "missing report summary artifact (.html or .md)"));
  // This plan has no category, so the sentence falls back to the generic 该品类.
  EXPECT_EQ(f.answer(), "本次该品类热销品洞察被阻断，未形成完整数据采集结果。\n\n如需继续补齐未覆盖平台，可以让我继续补充缺口。\n");

  Fixture g;
  g.file("r.html");
  // Two platforms are requested and one has a run. Finalize still returns a result and writes the
  // manifest, with status partial and OK false, rather than returning an error.
  g.plan(std::string("{") + kBase + R"(,"requested_platforms":["amazon","tiktok"],"platform_runs":[
    {"platform":"amazon","status":"completed","product_count":1,"html_path":"r.html"}]})");
  const auto r = g.run();
  EXPECT_EQ(r.Status, "partial");
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(finalizeHas(r.Issues, "requested platform missing from manifest.platform_runs: tiktok"));
  EXPECT_TRUE(finalizeHas(r.Issues, "coverage.sources missing platform:tiktok"));
  EXPECT_EQ(g.manifest()["coverage"]["status"], "partial");
}

TEST(HotProductFinalize, SummaryBodyClaimsAndOutputPaths) {
  Fixture f;
  f.file("r.html");
  // 已完成 followed by 全部 reads as a claim of full coverage, which contradicts the partial run below,
  // so the body is replaced by the fallback answer.
  f.file("body.md", "已完成全部平台的采集\n");
  f.plan(std::string("{") + kBase + R"(,"platform_runs":[
    {"platform":"amazon","status":"partial","product_count":1,"html_path":"r.html"}]})");
  auto o = f.options();
  o.SummaryBodyPath = "body.md";
  o.ManifestPath = "out/sub/m.json";
  const auto r = f.run(o);
  EXPECT_EQ(r.ManifestPath, f.d + "/out/sub/m.json");
  EXPECT_TRUE(finalizeHas(r.Warnings, "summary body contains completed/full wording while manifest is not completed; using "
                              "safe fallback direct answer"));
  EXPECT_TRUE(f.answer().starts_with("已生成台灯热销品洞察的部分结果"));

  // Without such a claim the body is kept, placed after the opening sentence and the platform
  // coverage list.
  f.file("body.md", "亚马逊数据已整理，见报告。");
  const auto kept = f.run(o);
  EXPECT_EQ(f.answer(), "以下为台灯热销品洞察的部分结果，未覆盖内容已在平台覆盖中标注。\n\n平台覆盖：\n- Amazon：部分覆盖\n\n"
                        "亚马逊数据已整理，见报告。\n");

  // A manifest path that climbs out of the delivery directory is an error, not an issue in the
  // result, and no file may appear at the target.
  o.ManifestPath = "../m.json";
  auto escaped = finalizeDelivery(o);
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(errors::ReasonOf(escaped.error()), "path_invalid");
  EXPECT_FALSE(std::filesystem::exists(f.d + "/../m.json"));
}

}  // namespace
}  // namespace sellbox::app::hotproduct
