/*
 * Runs the level summary writer and its helpers against a run directory that holds a frozen
 * supplier selection. Most tests build a plan for one output level, freeze a selection into a run,
 * point the state's artifact keys at files in that run, then compare the returned values, the
 * Markdown, the JSON facts and the updated state. The writer changes the state it is given, so
 * paths and titles are read back from that state after the call. The remaining tests feed cells,
 * metrics and source files straight to the helpers to pin their fallback values.
 */
#include "app/competitor/orchestrator/summary/level_summary.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "competitoranalysis/report/report_facts.hpp"
#include "competitoranalysis/workflow/receipts/receipts_test_support.hpp"
#include "competitoranalysis/workflow/receipts/store_list_delivery.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
namespace fs = std::filesystem;
using json = nlohmann::json;

const ctx::Context kSummaryContext;

// A run of `plan` whose frozen selection is `selection`, recorded in a
// state loaded from the run.
struct LevelSummaryRun {
  // Declared before state because the constructor builds the run first and can load a state from
  // it only once the selection is frozen.
  ca::test::RunFixture run;
  ca::WorkflowState state;

  // Freezes the selection before loading the state, so the loaded state belongs to a run that
  // already has its selection files. The two artifact paths are then set only in memory, which
  // lets a test erase or redirect one of them while the files stay in place.
  LevelSummaryRun(const ca::WorkflowPlan& plan, const ca::SupplierCandidateSelection& selection) : run(plan) {
    ca::test::freezeSelection(run, selection);
    state = run.state();
    state.Artifacts["selected_suppliers"] = run.path("selected_supplier_candidates.json");
    state.Artifacts["supplier_selection_receipt"] = run.path("supplier_selection_receipt.json");
  }
  std::string file(const std::string& name) const { return strutil::ReadTestFile(run.path(name)); }
};

// Starts from a fixture plan and rewrites it for the wanted level. "store_list" uses the selection
// plan with the "delivery" purpose; other levels, "page_audit" included, start from the data
// summary plan. RunID is left as the fixture set it, so tests can take the ID from a separately
// built plan and still match the run.
ca::WorkflowPlan levelPlanAt(const std::string& level, const std::string& category) {
  ca::WorkflowPlan plan =
      level == "store_list" ? ca::test::storeListSelectionPlan("delivery") : ca::test::dataSummaryPlan();
  plan.OutputLevel = level;
  // The base plan carries the exclusions of its own level, so they are replaced by those of the
  // new level to keep the plan consistent.
  plan.Modules.Exclude = ca::CompetitorWorkflowOutputLevelSpec(level).Spec.ExcludedModules;
  plan.CategoryDescription = category;
  return plan;
}

TEST(LevelSummaryTest, StoreListDeliversMarkdownJSONWorkbookAndReceipt) {
  ca::SupplierCandidateSelection selection = ca::test::storeSelection(3, levelPlanAt("store_list", "").RunID);
  // The pipe and the newline would both break a Markdown table row. The newline should become a
  // space in every output, while the pipe is escaped in Markdown only and stays plain in the JSON
  // rows.
  selection.suppliers[0].supplier_name = "Alpha | Audio\nFactory";
  // With no name, the row should show the store's domain, here s2.en.veltrix.com, as both name and
  // link text.
  selection.suppliers[1].supplier_name = "";
  selection.unavailable_criteria = {"MOQ", "认证"};
  LevelSummaryRun r(levelPlanAt("store_list", "蓝牙耳机"), selection);

  auto written = writeCompetitorWorkflowLevelSummary(kSummaryContext, r.run.out(), &r.state, r.run.plan());
  ASSERT_TRUE(written) << written.error().Text();

  EXPECT_EQ(r.state.LevelSummaryTitle, "蓝牙耳机标杆店铺清单");
  EXPECT_EQ(r.state.LevelSummaryFile, "蓝牙耳机标杆店铺清单.md");
  EXPECT_EQ(r.state.Artifacts["level_summary"], r.run.path("蓝牙耳机标杆店铺清单.md"));
  EXPECT_EQ(r.state.Artifacts["store_list_xlsx"], r.run.path("蓝牙耳机标杆店铺清单.xlsx"));
  EXPECT_TRUE(fs::is_regular_file(r.run.path("蓝牙耳机标杆店铺清单.xlsx")));
  // The facts file lives in the workflow subdirectory with the level in its name, apart from the
  // delivered files at the top of the run.
  EXPECT_EQ(r.state.Artifacts["level_summary_facts"],
            r.run.path(".competitor-workflow/workflow_summary_store_list.json"));
  EXPECT_EQ(r.state.Artifacts["selection_handoff"], r.run.path("store_selection_handoff.json"));
  EXPECT_EQ(r.state.Artifacts["store_list_delivery_receipt"], r.run.path("store_list_delivery_receipt.json"));
  // The receipt binds the delivered files as they are.
  auto receipt = ca::LoadAndValidateStoreListDeliveryReceiptContext(kSummaryContext, r.run.out(), r.run.plan().RunID);
  ASSERT_TRUE(receipt) << receipt.error().Text();
  EXPECT_EQ(receipt->SelectedCount, 3);

  const std::string md = r.file("蓝牙耳机标杆店铺清单.md");
  // The whole document is compared, so a change in headings, blank lines, column order or escaping
  // fails here. The two unavailable criteria end up joined by a full-width semicolon in the
  // closing sentence.
  EXPECT_EQ(md,
            "# 蓝牙耳机标杆店铺清单\n\n## 标杆店铺清单\n\n以下为本次筛选出的标杆店铺及其链接。"
            "\n\n## 标杆对象与入选依据\n\n| 序号 | 店铺/公司名称 | 店铺链接 | 入选原因 |\n|---:|---|---|---|\n"
            "| 1 | Alpha \\| Audio Factory | [Alpha \\| Audio Factory](https://s1.en.veltrix.com/) | reason 1 |\n"
            "| 2 | s2.en.veltrix.com | [s2.en.veltrix.com](https://s2.en.veltrix.com/) | reason 2 |\n"
            "| 3 | Store 3 | [Store 3](https://s3.en.veltrix.com/) | reason 3 |\n"
            "\n本次未共同验证条件：MOQ；认证。\n");

  const json summary = json::parse(r.file(".competitor-workflow/workflow_summary_store_list.json"));
  EXPECT_EQ(summary["schema_version"], "competitor_workflow_level_summary/v1");
  EXPECT_EQ(summary["delivery_file"], "蓝牙耳机标杆店铺清单.md");
  EXPECT_EQ(summary["scope"]["count"], 3);
  // Selected stores are counted per platform, so three stores on one platform give a single entry
  // of 3.
  EXPECT_EQ(summary["scope"]["platform_targets"], (json{{"veltrix", 3}}));
  EXPECT_EQ(summary["coverage"]["selected_suppliers"], 3);
  EXPECT_EQ(summary["rows"][0]["store_name"], "Alpha | Audio Factory");
  // For this level the facts are the same rows again under one key, so the two places must not
  // drift apart.
  EXPECT_EQ(summary["facts"], (json{{"selected_suppliers", summary["rows"]}}));
  EXPECT_EQ(summary["delivery"]["terminal_stage"], "delivered");
  EXPECT_EQ(summary["delivery"]["artifact"], r.state.Artifacts["level_summary_facts"]);
  // Masking with perms::all drops the special mode bits, and the equality then demands read and
  // write for the owner and nothing for group or others.
  EXPECT_EQ(fs::status(r.run.path("蓝牙耳机标杆店铺清单.md")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A failed write must leave the caller's state as it was, because the writer works on it through a
// pointer. The test also covers the two inputs rejected outright: a null state and a level the
// writer does not handle.
TEST(LevelSummaryTest, StoreListWithoutSuppliersFailsAndLeavesTheState) {
  ca::SupplierCandidateSelection selection = ca::test::storeSelection(1, levelPlanAt("store_list", "").RunID);
  LevelSummaryRun r(levelPlanAt("store_list", "蓝牙耳机"), selection);
  // The frozen selection is valid; only the recorded path is wrong. The unreadable selection is
  // then reported as an empty handoff, not as a file error.
  r.state.Artifacts["selected_suppliers"] = r.run.path("missing.json");
  // Copied after the path is redirected, so the later comparison expects the bad path to survive
  // and no new key to appear.
  const ca::WorkflowState before = r.state;
  auto written = writeCompetitorWorkflowLevelSummary(kSummaryContext, r.run.out(), &r.state, r.run.plan());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(), "store_list cannot publish an empty selection handoff");
  EXPECT_EQ(r.state.Artifacts, before.Artifacts);
  EXPECT_TRUE(r.state.LevelSummaryTitle.empty());
  EXPECT_FALSE(fs::exists(r.run.path("蓝牙耳机标杆店铺清单.md")));

  EXPECT_EQ(writeCompetitorWorkflowLevelSummary(kSummaryContext, r.run.out(), nullptr, r.run.plan()).error().Text(),
            "nil workflow state");
  // A copy is changed, so the run's own plan keeps its level.
  ca::WorkflowPlan full = r.run.plan();
  full.OutputLevel = "full_report";
  EXPECT_EQ(writeCompetitorWorkflowLevelSummary(kSummaryContext, r.run.out(), &r.state, full).error().Text(),
            "lightweight delivery does not support output level \"full_report\"");
}

// Shows which source wins for a title. A store list uses the category and ignores the names, or a
// fixed title when the category is empty. A data summary prefers the selected names, even over a
// category, and uses a generic title when it has neither. A page audit without names falls back to
// the category. Text is cleaned on the way: " 蓝牙\n耳机. " loses its outer spaces and final dot, and
// its newline becomes a space.
TEST(LevelSummaryTest, Titles) {
  const std::string runID = ca::test::dataSummaryPlan().RunID;
  ca::SupplierCandidateSelection two = ca::test::storeSelection(2, runID);
  two.suppliers[0].supplier_name = "A";
  // The final dot should disappear, so the two names join as "A、B" in the title.
  two.suppliers[1].supplier_name = "B.";
  struct Case {
    std::string level, category;
    bool selected;
    std::string title;
  } cases[] = {
      {"store_list", " 蓝牙\n耳机. ", true, "蓝牙 耳机标杆店铺清单"},
      {"store_list", "", true, "指定店铺清单"},
      {"data_summary", "耳机", true, "A、B经营数据分析"},
      {"data_summary", "", false, "竞店经营数据分析"},
      {"page_audit", "耳机", false, "耳机店铺与Listing分析"},
  };
  for (const Case& c : cases) {
    LevelSummaryRun r(levelPlanAt(c.level, "耳机"), two);
    // Set after the run is built, so the title can only take this category from the plan passed to
    // the call, not from the "耳机" used for the fixture.
    r.run.plan().CategoryDescription = c.category;
    // Without this key there are no store names to read, which forces the fallback titles.
    if (!c.selected) r.state.Artifacts.erase("selected_suppliers");
    auto d = workflowLevelSummaryDelivery(kSummaryContext, r.state, r.run.plan());
    ASSERT_TRUE(d) << c.level;
    EXPECT_EQ(d->Title, c.title) << c.level << c.category;
    EXPECT_EQ(d->File, c.title + ".md") << c.level << c.category;
  }
}

// Each name is resolved in selection order. Store 1 matches its prepared row although that domain
// has outer spaces and capitals. Store 2 has a prepared name of " . ", which cleans to nothing, so
// the selection's own name is kept. Store 3 has no prepared row and no name, so its domain is
// used.
TEST(LevelSummaryTest, ResolvedNamesPreferPreparedSuppliersByDomain) {
  const std::string runID = ca::test::dataSummaryPlan().RunID;
  ca::SupplierCandidateSelection selection = ca::test::storeSelection(3, runID);
  selection.suppliers[2].supplier_name = "";
  LevelSummaryRun r(levelPlanAt("data_summary", "耳机"), selection);
  r.run.writeJSON("supplier_selection_results.json",
                  {{"schema_version", "1.0"},
                   {"suppliers", json::array({{{"domain", " S1.EN.veltrix.com "}, {"supplier_name", "Prepared One"}},
                                              {{"domain", "s2.en.veltrix.com"}, {"supplier_name", " . "}}})}});
  r.state.Artifacts["supplier_selection_results"] = r.run.path("supplier_selection_results.json");
  EXPECT_EQ(workflowResolvedStoreNames(kSummaryContext, r.state),
            (std::vector<std::string>{"Prepared One", "Store 2", "s3.en.veltrix.com"}));
  // A blank selection path gives an empty list even though the prepared results are still
  // recorded, since the selection decides which stores are listed.
  r.state.Artifacts["selected_suppliers"] = " ";
  EXPECT_TRUE(workflowResolvedStoreNames(kSummaryContext, r.state).empty());
}

TEST(LevelSummaryTest, CellsAndMetricLines) {
  // Carriage return and newline each become one space and are not merged, hence the two spaces
  // before c. Outer spaces are trimmed and the pipe is escaped.
  EXPECT_EQ(workflowMarkdownCell("  a|b\r\nc  "), "a\\|b  c");
  // Text that is blank after cleaning becomes the placeholder, so a table cell is never left
  // empty.
  EXPECT_EQ(workflowMarkdownCell(" \n "), "本次未取得");
  struct Case {
    // Metrics come out in the function's own order: the second case prints DUV, orders, then GMV,
    // though the JSON object sorts its keys differently. Absent metrics are skipped, 12.0 prints
    // as 12, and the string "7" is accepted. An empty sum, a sum that is not an object and null
    // metrics all give the placeholder.
    json metrics;
    std::string want;
  } cases[] = {
      {json{{"window_summary", {{"sum", {{"ab_cnt_index", 3}}}}}}, "询盘指数=3"},
      {json{{"window_summary",
             {{"sum", {{"rec_ord_amt_index", 12.5}, {"uv_detail_index", 12.0}, {"prepay_ord_cnt_index", "7"}}}}}},
       "DUV 指数=12；订单指数=7；GMV 指数=12.5"},
      {json{{"window_summary", {{"sum", json::object()}}}}, "本次未取得"},
      {json{{"window_summary", {{"sum", json::array()}}}}, "本次未取得"},
      {json(), "本次未取得"},
  };
  for (const Case& c : cases) EXPECT_EQ(workflowBusinessMetricSummary(c.metrics), c.want) << c.metrics;
}

// A source that is too large, absent, blank or of the wrong shape yields a status object instead
// of an error, so a summary can still be written around it.
TEST(LevelSummaryTest, UnreadableSourcesAreUnavailable) {
  strutil::ScopedTempDir dir("level-sources");
  const json unavailable = {{"status", "unavailable"}};
  const std::string shop = (dir.path() / "shop.json").string();
  // The limit is inclusive: one byte more is too much.
  std::string body = R"({"stores": [{"domain": "a.en.veltrix.com", "sample_size": 20}], "pad": ")";
  const std::string tail = "\"}";
  // The padding fills what the opening text and the tail leave over, making the file exactly
  // kWorkflowSummaryMaxBytes long.
  body += std::string(kWorkflowSummaryMaxBytes - body.size() - tail.size(), 'x') + tail;
  strutil::WriteTestFile(shop, body);
  json compact = workflowCompactShopProducts(shop);
  ASSERT_TRUE(compact.is_array()) << compact;
  EXPECT_EQ(compact[0]["domain"], "a.en.veltrix.com");
  // The store gives only a sample size of 20. The missing record count stays null and is not
  // filled from the sample.
  EXPECT_TRUE(compact[0]["unfiltered_record_count"].is_null());
  // The extra x goes inside the padded string, so the JSON remains valid and size alone can cause
  // the rejection.
  strutil::WriteTestFile(shop, body.substr(0, body.size() - tail.size()) + "x" + tail);
  EXPECT_EQ(workflowCompactShopProducts(shop), unavailable);

  for (const std::string& path : {std::string(" "), (dir.path() / "none.json").string()}) {
    EXPECT_EQ(workflowCompactSupplierMetrics(path), unavailable);
    EXPECT_EQ(workflowCompactCustomerProfiles(path), unavailable);
    EXPECT_EQ(workflowCompactPageFacts(path), unavailable);
  }
  // This parses, but its root is an array where an object is needed.
  strutil::WriteTestFile(dir.path() / "list.json", "[1]");
  EXPECT_EQ(workflowCompactSupplierMetrics((dir.path() / "list.json").string()), unavailable);
}

// Separates facts that were read but list no stores from facts that were never recorded. The first
// give an empty array in the JSON, the second a status object, and in both cases the write
// succeeds.
TEST(LevelSummaryTest, PageAuditWithoutStoreFactsFallsBack) {
  const std::string runID = ca::test::dataSummaryPlan().RunID;
  LevelSummaryRun r(levelPlanAt("page_audit", "耳机"), ca::test::storeSelection(1, runID));
  r.run.writeJSON("report_facts.json",
                  {{"schema_version", "competitor_analysis_report_facts/v7"}, {"stores", json::array()}});
  r.state.Artifacts["report_facts"] = r.run.path("report_facts.json");
  ASSERT_TRUE(writeCompetitorWorkflowLevelSummary(kSummaryContext, r.run.out(), &r.state, r.run.plan()));
  const std::string md = strutil::ReadTestFile(r.state.Artifacts["level_summary"]);
  EXPECT_NE(md.find("\n\n## 页面审计事实\n\n本次未能读取已验证的首页与 Listing 事实。"), std::string::npos);
  const json summary = json::parse(strutil::ReadTestFile(r.state.Artifacts["level_summary_facts"]));
  EXPECT_EQ(summary["facts"]["page_audit"], json::array());
  EXPECT_EQ(summary["facts"]["supplier_metrics"], (json{{"status", "unavailable"}}));
  // No store list parts for another level.
  EXPECT_FALSE(r.state.Artifacts.contains("store_list_xlsx"));
  EXPECT_FALSE(r.state.Artifacts.contains("selection_handoff"));

  // The second write goes to the same run directory with the same state, so it also shows that an
  // earlier summary can be replaced.
  r.state.Artifacts.erase("report_facts");
  ASSERT_TRUE(writeCompetitorWorkflowLevelSummary(kSummaryContext, r.run.out(), &r.state, r.run.plan()));
  const json again = json::parse(strutil::ReadTestFile(r.state.Artifacts["level_summary_facts"]));
  EXPECT_EQ(again["facts"]["page_audit"], (json{{"status", "unavailable"}}));
}

// The Markdown carries the selection heading twice, once from the frozen selection and once from
// the store facts, followed by the homepage and then the listing sections.
TEST(LevelSummaryTest, PageAuditWithStoreFactsListsSelectionThenStoreFacts) {
  const std::string runID = ca::test::dataSummaryPlan().RunID;
  LevelSummaryRun r(levelPlanAt("page_audit", "耳机"), ca::test::storeSelection(1, runID));
  r.run.writeJSON("report_facts.json",
                  {{"schema_version", "competitor_analysis_report_facts/v7"},
                   {"stores", json::array({{{"role", "competitor"},
                                            {"supplier_name", ""},
                                            {"domain", "s1.en.veltrix.com"},
                                            {"store_url", "https://s1.en.veltrix.com/"},
                                            {"store_status", "complete"},
                                            {"homepage", {{"floor_count", 4}, {"trust_layers", {"认证"}}}}}})}});
  r.state.Artifacts["report_facts"] = r.run.path("report_facts.json");
  ASSERT_TRUE(writeCompetitorWorkflowLevelSummary(kSummaryContext, r.run.out(), &r.state, r.run.plan()));
  const std::string md = strutil::ReadTestFile(r.state.Artifacts["level_summary"]);
  const std::size_t first = md.find("## 标杆对象与入选依据");
  ASSERT_NE(first, std::string::npos) << md;
  // Searching from one past the first hit finds the second copy of the same heading.
  const std::size_t second = md.find("## 标杆对象与入选依据", first + 1);
  ASSERT_NE(second, std::string::npos) << md;
  EXPECT_LT(second, md.find("## 店铺首页装修深拆")) << md;
  EXPECT_LT(md.find("## 店铺首页装修深拆"), md.find("## 商品组合与 Listing 深拆")) << md;
  const json summary = json::parse(strutil::ReadTestFile(r.state.Artifacts["level_summary_facts"]));
  const json& store = summary["facts"]["page_audit"][0];
  // The facts hold an empty name, so the domain stands in for it, while the title checked below
  // still uses the name from the selection.
  EXPECT_EQ(store["store_name"], "s1.en.veltrix.com");
  // Homepage fields are lifted to the top level of the store entry.
  EXPECT_EQ(store["floor_count"], 4);
  EXPECT_EQ(store["trust_layers"], json::array({"认证"}));
  // The store has no listing, so the key is left out and not written as null.
  EXPECT_FALSE(store.contains("representative_listing"));
  EXPECT_EQ(r.state.LevelSummaryTitle, "Store 1店铺与Listing分析");
}

// Data summary facts need supplier results, the shop product summary and the customer profile
// summary together. With two of the three recorded there are no facts and the Markdown says so;
// adding the third, even with no stores in it, is enough.
TEST(LevelSummaryTest, DataSummaryFactsNeedEveryInput) {
  const std::string runID = ca::test::dataSummaryPlan().RunID;
  ca::SupplierCandidateSelection selection = ca::test::storeSelection(1, runID);
  selection.suppliers[0].selection_reason = " ";
  LevelSummaryRun r(levelPlanAt("data_summary", "耳机"), selection);
  r.run.writeJSON(
      "supplier_selection_results.json",
      {{"schema_version", "1.0"},
       {"suppliers",
        json::array({{{"domain", "s1.en.veltrix.com"},
                      {"store_url", " https://s1.en.veltrix.com/ "},
                      {"supplier_name", "Store 1"},
                      {"data_compass_metrics", {{"window_summary", {{"sum", {{"ab_cnt_index", 3}}}}}}}}})}});
  r.run.writeJSON("buyer_behavior_summary.json",
                  {{"schema_version", "buyer_behavior_summary/v3"}, {"stores", json::array()}});
  r.state.Artifacts["supplier_selection_results"] = r.run.path("supplier_selection_results.json");
  r.state.Artifacts["shop_product_summary"] = r.run.path("buyer_behavior_summary.json");
  EXPECT_FALSE(workflowDataSummaryReportFacts(r.state));
  EXPECT_EQ(workflowLevelMarkdownFacts("data_summary", r.state),
            "\n\n## 数据摘要\n\n本次未能读取已验证的数据摘要事实。");

  r.run.writeJSON("customer_profile_summary.json",
                  {{"schema_version", "customer_profile_summary/v1"}, {"stores", json::array()}});
  r.state.Artifacts["customer_profile_summary"] = r.run.path("customer_profile_summary.json");
  auto facts = workflowDataSummaryReportFacts(r.state);
  ASSERT_TRUE(facts);
  // The one store comes from the supplier results, since both other inputs list none.
  ASSERT_EQ(facts->Stores.size(), 1u);
  EXPECT_EQ(facts->Stores[0].StoreURL, "https://s1.en.veltrix.com/");
  ASSERT_TRUE(writeCompetitorWorkflowLevelSummary(kSummaryContext, r.run.out(), &r.state, r.run.plan()));
  const json summary = json::parse(strutil::ReadTestFile(r.state.Artifacts["level_summary_facts"]));
  // The nested metrics are flattened to the same text that workflowBusinessMetricSummary gives.
  EXPECT_EQ(summary["facts"]["supplier_metrics"][0]["metrics"], "询盘指数=3");
  EXPECT_TRUE(summary["facts"]["report_facts"].is_object());
  EXPECT_EQ(summary["facts"]["customer_profile_summary"], json::array());
  EXPECT_EQ(r.state.LevelSummaryTitle, "Store 1经营数据分析");
  const std::string md = strutil::ReadTestFile(r.state.Artifacts["level_summary"]);
  EXPECT_NE(md.find("## 关键经营指标"), std::string::npos) << md;
  // A row without a reason says so.
  EXPECT_NE(md.find("| 1 | Store 1 | [Store 1](https://s1.en.veltrix.com/) | 入选原因未完整提供 |\n"),
            std::string::npos)
      << md;
}

}  // namespace
}  // namespace sellbox::app::competitor
