/*
 * Pins the exact text that customers see, built from a run's facts, and the error texts of the
 * readers behind it. The formatting tests build their facts in memory and compare mostly whole
 * strings, while the tests on the WorkflowReportReaders fixture write files below the run
 * directory and read them back. Those rewrite the same paths between checks, so their steps depend
 * on their order. Blank, null and empty input recurs in the cases, since whether it gives the
 * placeholder or drops a line differs from function to function.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "competitoranalysis/pages/decoration.hpp"
#include "competitoranalysis/report/report_homepage.hpp"
#include "competitoranalysis/workflow/report/workflow_report.hpp"
#include "competitoranalysis/workflow/report/workflow_report_test_support.hpp"

namespace sellbox::competitoranalysis {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace wt = wrtest;
namespace fs = std::filesystem;

TEST(WorkflowReportFacts, DisplayValues) {
  struct Case {
    const char* json;
    const char* shown;
  };
  // The mixed array covers several rules at once: " a " is trimmed, the empty text and the null
  // drop out, and 2 appears as its JSON text. The input is printed on failure to tell which case
  // broke.
  for (const Case& c : std::initializer_list<Case>{{"null", "本次未取得"},
                                                   {"\"  \"", "本次未取得"},
                                                   {"\" 12件 \"", "12件"},
                                                   {"12.5", "12.5"},
                                                   {"3", "3"},
                                                   {"true", "true"},
                                                   {"[]", "本次未取得"},
                                                   {"[\" a \", \"\", null, 2]", "a、2"},
                                                   {"{\"min\":1}", "{\"min\":1}"}}) {
    EXPECT_EQ(competitorWorkflowDisplayValue(Value::parse(c.json)), c.shown) << c.json;
  }
  EXPECT_EQ(competitorWorkflowListOrMissing({" ", ""}), "本次未取得");
  EXPECT_EQ(competitorWorkflowListOrMissing({" 甲 ", "", "乙"}), "甲、乙");
  EXPECT_EQ(competitorWorkflowLabeledAnalysis(" 表格解读 ", "  \n"), "");
  EXPECT_EQ(competitorWorkflowLabeledAnalysis(" 表格解读 ", " 正文 \n"), "**表格解读：**\n\n正文");
}

TEST(WorkflowReportFacts, StoreLinksAndTheSelectionTable) {
  ReportStoreFacts s = wt::store(" ", " ");
  s.StoreURL = "ftp://a.example.test";
  EXPECT_EQ(competitorWorkflowStoreLink(s), "未命名店铺");
  s.Domain = "a_b.example.test";
  s.StoreURL = "https:///nohost";
  EXPECT_EQ(competitorWorkflowStoreLink(s), "a\\_b.example.test");
  s.SupplierName = "甲[1]";
  s.StoreURL = " https://a.example.test ";
  EXPECT_EQ(competitorWorkflowStoreLink(s), "[甲\\[1\\]](https://a.example.test)");

  // A run that holds only its own store counts as one without competitors and gets the placeholder
  // row.
  ReportFacts only_own;
  ReportStoreFacts own = wt::store("本店", "own.example.test");
  own.Role = "own";
  only_own.Stores = {own};
  EXPECT_EQ(competitorWorkflowStoreSelectionFacts(only_own),
            "| 标杆店铺 | 主营品类 | 入选依据 |\n|---|---|---|\n| 本次未取得 | 本次未取得 | 本次未取得 |");
  const std::string table = competitorWorkflowStoreSelectionFacts(wt::twoStoreFacts());
  EXPECT_THAT(table, HasSubstr("| [甲电子](https://a.example.test) | 耳机 | 订单指数第 1 |"));
  EXPECT_THAT(table, Not(HasSubstr("本店")));
}

// Only the source and the status vary between the checks; the rest is fixed, so a difference in
// the rows comes from those two.
HomepageDecorationFacts decoration(const std::string& source, const std::string& status) {
  HomepageDecorationFacts d;
  d.Source = source;
  d.Status = status;
  d.StoreIdentity = "金牌_供应商";
  d.ThemeColor = "#ff0000";
  d.Language = "es";
  d.VisualAssets = {{"banner", "https://img.example.test/1.jpg", "ok"}};
  return d;
}

// Gives a marker text for a missing label instead of failing, so the comparison in the test shows
// that the row is gone. The first row with the label wins.
std::string rowValue(const std::vector<std::vector<std::string>>& rows, const std::string& label) {
  for (const auto& r : rows) {
    if (r[0] == label) return r[1];
  }
  return "<absent>";
}

// The same facts are shown under three sources. The first two give ten rows each, with 视觉素材 as the
// tenth for browser, and a source of another name gives nine.
TEST(WorkflowReportFacts, HomepageRowsFollowTheSourceOfTheFacts) {
  HomepageDeepDive h;
  // The zero is expected to show as not obtained under the browser source further down, and the
  // blank second module to drop out of the list.
  h.FloorCount = 0;
  h.DetectedModules = {"Banner", " "};
  h.Decoration = std::make_shared<HomepageDecorationFacts>(decoration("minisite_decoration_mcp", "ok"));
  auto rows = competitorWorkflowHomepageRows("完整", h);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rowValue(rows, "店铺身份"), "金牌&#95;供应商");
  EXPECT_EQ(rowValue(rows, "页面体量"), "业务组件 0 个；layout 0 个；grid 0 个；结构单元 0 个");
  EXPECT_EQ(rowValue(rows, "视觉事实与素材"),
            "主题色：" + homepageDecorationText(decorationColor("#ff0000")) +
                "；背景：本次未取得；语种：西班牙语；[banner](https://img.example.test/1.jpg)（ok）");
  // With the status ok this row reads 未返回, not the usual placeholder.
  EXPECT_EQ(rowValue(rows, "导流出口"), "未返回");

  // Changes the object that h already holds, so nothing but the status differs from the checks
  // above. No row may keep a value now, not even those the fixture fills.
  h.Decoration->Status = "unavailable";
  for (const auto& r : competitorWorkflowHomepageRows("完整", h)) EXPECT_EQ(r[1], "本次未取得") << r[0];

  h.Decoration = std::make_shared<HomepageDecorationFacts>(decoration("browser", "ok"));
  rows = competitorWorkflowHomepageRows(" ", h);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[9][0], "视觉素材");
  EXPECT_EQ(rowValue(rows, "页面信息完整度"), "本次未取得");
  EXPECT_EQ(rowValue(rows, "首页楼层数量"), "本次未取得");
  EXPECT_EQ(rowValue(rows, "已识别模块"), "Banner");
  EXPECT_EQ(rowValue(rows, "设计风格"), "本次未取得");

  h.Decoration = std::make_shared<HomepageDecorationFacts>(decoration("other", "ok"));
  EXPECT_EQ(competitorWorkflowHomepageRows("完整", h).size(), 9u);
}

TEST(WorkflowReportFacts, DecorationCellsAndLinksStayBounded) {
  const std::string long_text(2000, 'x');
  const std::string cell = homepageDecorationText(long_text);
  // 247 characters of the 2000 are kept, which with the three dots makes 250 before the note on
  // the cut.
  EXPECT_EQ(cell, std::string(247, 'x') + "...（长字段已摘要）");
  EXPECT_EQ(homepageDecorationText("<b>'\"&`*"), "&lt;b&gt;&#39;&#34;&amp;&#96;&#42;");

  // Login data in the address, a path without a host and an overlong address each lose the link
  // but keep the name. The first two share one note, the overlong one has its own.
  EXPECT_EQ(homepageDecorationLink("入口", "https://user:pw@a.example.test/x"), "入口（链接未取得）");
  EXPECT_EQ(homepageDecorationLink("入口", "/relative"), "入口（链接未取得）");
  EXPECT_EQ(homepageDecorationLink("入口", "https://a.example.test/" + std::string(1100, 'p')), "入口（超长链接未展开）");
  // Parentheses could end the Markdown link early and a pipe could end the table cell, so they
  // must come out percent-encoded.
  EXPECT_EQ(homepageDecorationLink("入口", "https://a.example.test/a(b)|c"), "[入口](https://a.example.test/a%28b%29%7Cc)");

  HomepageDecorationFacts d;
  // Seven links are two more than are shown: the count in front has to stay 7 while L6 is left
  // out.
  for (int i = 1; i <= 7; ++i) d.OutboundLinks.push_back({"L" + std::to_string(i), "https://a.example.test/" + std::to_string(i)});
  const std::string links = homepageDecorationLinks(d);
  EXPECT_TRUE(links.starts_with("共 7 个：[L1](https://a.example.test/1)；")) << links;
  EXPECT_THAT(links, HasSubstr("[L5]"));
  EXPECT_THAT(links, Not(HasSubstr("[L6]")));
  EXPECT_TRUE(links.ends_with("（仅展示前 5 个）")) << links;
}

TEST(WorkflowReportFacts, ListingTableShowsOnlyFieldsThatHoldSomething) {
  ReportFacts f;
  ReportStoreFacts s = wt::store("甲电子", "a.example.test");
  ReportRepresentativeFacts item;
  // Each outcome has a field: the blank text and the null give no row, the empty list gives a
  // placeholder row, the numbers show as they are, and draft_order_index is not among the listed
  // fields. The second store has no item and an empty domain, so its heading also lacks the part
  // in brackets.
  item.CollectedFields = Value::parse(R"({"product_link": " https://a.example.test/p/1 ", "selection_basis": " ",
      "image_count": 3, "image_types": [], "title_strategy": null, "parameters": 12.5, "draft_order_index": 9})");
  s.RepresentativeItem = item;
  ReportStoreFacts bare = wt::store("乙电子", "");
  f.Stores = {s, bare};
  EXPECT_EQ(competitorWorkflowListingFacts(f),
            "### [甲电子](https://a.example.test)（a.example.test）\n\n"
            "| 审计项 | 页面信息 |\n|---|---|\n"
            "| 商品链接 | [查看商品](https://a.example.test/p/1) |\n"
            "| 主图数量 | 3 |\n| 主图类型 | 本次未取得 |\n| 参数与选型 | 12.5 |\n\n"
            "### 乙电子\n\n| 审计项 | 页面信息 |\n|---|---|\n| 代表商品 | 本次未取得 |");
}

class WorkflowReportReaders : public wt::RunFixture {};

TEST_F(WorkflowReportReaders, FactsAndRequiredFragments) {
  fs::create_directories(run_);
  // The v3 file is well formed and fails on its version alone; v5 then shows that a version below
  // v7 still loads.
  wt::write(run_ / "facts.json", R"({"schema_version": "competitor_analysis_report_facts/v3", "stores": []})");
  EXPECT_EQ(loadCompetitorWorkflowReportFacts(ctx::Context(), (run_ / "facts.json").string()).error().Text(),
            "workflow report facts use unsupported schema_version \"competitor_analysis_report_facts/v3\"");
  wt::write(run_ / "facts.json", R"({"schema_version": "competitor_analysis_report_facts/v5", "stores": []})");
  EXPECT_TRUE(loadCompetitorWorkflowReportFacts(ctx::Context(), (run_ / "facts.json").string()));
  wt::write(run_ / "facts.json", "{");
  EXPECT_THAT(loadCompetitorWorkflowReportFacts(ctx::Context(), (run_ / "facts.json").string()).error().Text(),
              HasSubstr("decode workflow report facts: "));

  // Only follow_up is registered, which is enough for the product plan. The full plan then stops
  // at key_metrics_raw, the next id the reader asks for.
  ArtifactSnapshot snap;
  snap.ReportFragments["follow_up"] = (run_ / "follow_up.md").string();
  wt::write(run_ / "follow_up.md", "\n ## 后续 \n\n");
  auto product = loadRequiredCompetitorWorkflowFragments(ctx::Context(), snap, wt::productPlan());
  ASSERT_TRUE(product) << product.error().Text();
  EXPECT_EQ(product->at("follow_up"), "## 后续");
  EXPECT_EQ(loadRequiredCompetitorWorkflowFragments(ctx::Context(), snap, wt::fullPlan()).error().Text(),
            "required report fragment \"key_metrics_raw\" is missing from the immutable snapshot");
  // With a path but no file behind it, the failure moves from missing to unreadable.
  snap.ReportFragments["key_metrics_raw"] = (run_ / "gone.md").string();
  EXPECT_THAT(loadRequiredCompetitorWorkflowFragments(ctx::Context(), snap, wt::fullPlan()).error().Text(),
              HasSubstr("read required report fragment \"key_metrics_raw\": "));
  // The text is trimmed before the test for emptiness, so a file of blanks counts as empty.
  wt::write(run_ / "follow_up.md", " \n");
  EXPECT_EQ(loadRequiredCompetitorWorkflowFragments(ctx::Context(), snap, wt::productPlan()).error().Text(),
            "required report fragment \"follow_up\" is empty");
}

TEST_F(WorkflowReportReaders, WexoFactList) {
  fs::create_directories(run_);
  const std::string path = reference().string();
  // Nothing has been written to this path yet, and the next check puts an array there. Both expect
  // one sentence, because the fact list does not tell a failed read from a failed decode.
  EXPECT_EQ(competitorWorkflowWexoFacts(ctx::Context(), path), "本次未取得：Wexo 页面证据无法解析。");
  wt::write(path, "[1]");
  EXPECT_EQ(competitorWorkflowWexoFacts(ctx::Context(), path), "本次未取得：Wexo 页面证据无法解析。");
  // The unknown member must not fail the decode. The empty MOQ list and the absent sold count must
  // look alike, and the blank action must leave the placeholder after the arrow.
  wt::write(path, R"({"status": "partial", "query": " 耳机 ", "error": " 详情页超时 ", "unknown": 1,
      "products": [{"product_name": "TWS", "price": 12.5, "moq": [], "service_signals": [" 包邮 ", ""],
                    "detail_url": "https://detail.wexo.com/offer/1.html"}],
      "borrowable_actions": [{"platform_practice": "首图卖点", "borrowable_action": " "}]})");
  EXPECT_EQ(competitorWorkflowWexoFacts(ctx::Context(), path),
            "- 状态：partial\n- 检索词：耳机\n- 代表供应商：本次未取得\n- 选择依据：本次未取得\n- 受限原因：详情页超时\n"
            "- 商品 1：TWS；价格 12.5；MOQ 本次未取得；销量/热度 本次未取得；服务 包邮；卖点 本次未取得；"
            "链接 https://detail.wexo.com/offer/1.html\n"
            "- 可借鉴：首图卖点 → 本次未取得");
}

}  // namespace
}  // namespace sellbox::competitoranalysis
