// Pins the business-data fact briefs in Markdown: escaping and cells, the focused brief's preview bounded to 20
// rows and 12 columns, the report brief over a saved result (same inputs, same files), caps on facts per topic
// and overall, and the command that formats a saved result. bdbtReportResult makes every planned dataset ready,
// with current and comparison rows where the reconciliation checks them.
#include "app/businessdata/report/brief.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/businessdata/group_cmd.hpp"
#include "app/businessdata/report/report_evidence.hpp"
#include "app/businessdata/test_support.hpp"
#include "storeengine/plans/data_plan.hpp"
#include "storeengine/plans/requirement.hpp"
#include "storeengine/workspace.hpp"
#include "cobracmd/command.hpp"
#include "strutil/strutil.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::businessdata {
namespace {

namespace fs = std::filesystem;
namespace engine = storeengine;
using BdbtJSON = jsonstrict::Value;

// Limitation text that the report brief still carries when no planned dataset has a limitation of
// its own. The tests compare the full wording, so a change to the text has to be made here too.
constexpr std::string_view bdbtAdLine =
    "新版 LocalData 报告未采集广告效果或广告地域数据；不得基于其他数据生成 P4P、速推宝或广告投放结论和行动建议";

// Counts non-overlapping matches: after a hit the search resumes past the whole match, so "aa" in
// "aaa" counts once. `part` must not be empty, because the position would then never advance and
// the loop would not end.
std::size_t bdbtCount(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Returns matching lines in document order with the prefix still on them. The tests use "| " to
// pick out table lines, header and separator included, and "- " to pick out bullets.
std::vector<std::string> bdbtLinesStartingWith(std::string_view text, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& line : strutil::Split(text, "\n")) {
    if (strutil::StartsWith(line, prefix)) out.push_back(line);
  }
  return out;
}

// --- escaping and cells ------------------------------------------------------------

TEST(BizBriefEscape, Table) {
  // `plain` is the expected result of markdownEscape and `table` that of markdownTableEscape for
  // the same input. The two differ only where the input holds a pipe.
  struct Case {
    std::string in, plain, table;
  };
  // The backslash-pipe case shows the order of the two steps: the plain pass doubles the
  // backslash, giving two backslashes and a pipe, then the table pass puts one more before the
  // pipe, giving three. Escaping the pipe first would double that added backslash as well. The
  // blank input becomes empty rather than a break because trimming comes before line breaks are
  // replaced.
  const std::vector<Case> cases{
      {"  a\\b  ", "a\\\\b", "a\\\\b"},
      {"x & <y>", "x &amp; &lt;y&gt;", "x &amp; &lt;y&gt;"},
      {"&lt;", "&amp;lt;", "&amp;lt;"},  // replaced text is not scanned again
      {"a\r\nb\nc\rd", "a<br>b<br>c<br>d", "a<br>b<br>c<br>d"},
      {"a\r\r\nb", "a<br><br>b", "a<br><br>b"},
      {"*bold* _u_ `code`", "*bold* _u_ `code`", "*bold* _u_ `code`"},
      {"a|b", "a|b", "a\\|b"},
      {"\\|", "\\\\|", "\\\\\\|"},
      {" \n ", "", ""},
  };
  // The input is streamed into both expectations so that a failure names the row of the table that
  // broke.
  for (const auto& c : cases) {
    EXPECT_EQ(markdownEscape(c.in), c.plain) << c.in;
    EXPECT_EQ(markdownTableEscape(c.in), c.table) << c.in;
  }
}

TEST(BizBriefCell, DisplayTextAndHeaders) {
  struct Case {
    std::string column;
    std::optional<BdbtJSON> value;  // nullopt: the row lacks the column
    std::string shown;
  };
  // Ratio formatting goes by the end of the column name and accepts numeric text too: 0.1234
  // becomes 12.34% and " 0.5 " becomes 50%, while "n/a" passes through unchanged. In `rate_note`
  // the word is not a suffix, so 0.5 stays 0.5. The whole double 1000000.0 must print as plain
  // digits, without an exponent or a decimal part.
  const std::vector<Case> cases{
      {"name", BdbtJSON("a|b"), "a|b"},
      {"name", BdbtJSON("  padded "), "padded"},
      {"name", BdbtJSON(nullptr), "—"},
      {"name", std::nullopt, "—"},
      {"visitors", BdbtJSON(1000000.0), "1000000"},
      {"flag", BdbtJSON(true), "true"},
      {"conversion_rate", BdbtJSON(0.1234), "12.34%"},
      {"l1_plus_click_share", BdbtJSON(" 0.5 "), "50%"},
      {"change_rate", BdbtJSON("n/a"), "n/a"},
      {"change_rate", BdbtJSON(nullptr), "—"},
      {"rate_note", BdbtJSON(0.5), "0.5"},
      {"period_label", BdbtJSON("primary"), "本周期"},
      {"period_label", BdbtJSON("current"), "本周期"},
      {"period_label", BdbtJSON("comparison"), "对比周期"},
      {"period_label", BdbtJSON("custom"), "custom"},
      {"section", BdbtJSON("kpi"), "核心指标"},
      {"section", BdbtJSON("ad_coverage"), "广告数据覆盖"},
      {"section", BdbtJSON("store_overview"), "store_overview"},
  };
  for (const auto& c : cases) {
    // An absent column is passed as a null pointer, which is distinct from a pointer to a JSON
    // null; both have to show as the dash. The pointer refers into `cases`, which outlives the
    // call.
    const BdbtJSON* value = c.value ? &*c.value : nullptr;
    EXPECT_EQ(focusedDisplayCell(c.column, value), c.shown) << c.column;
  }
  // focusedDisplayCell leaves the pipe raw, as the first case shows, so code that puts its text
  // into a table row must escape it afterwards or the cell would split in two.
  EXPECT_EQ(markdownTableEscape(focusedDisplayCell("name", &cases[0].value.value())), "a\\|b");

  EXPECT_EQ(focusedColumnLabel("sum_daily_visitors"), "访客数（日级汇总）");
  EXPECT_EQ(focusedColumnLabel("l1_plus_click_share"), "L1+买家点击占比");
  EXPECT_EQ(focusedColumnLabel("observed_end_exclusive"), "实际覆盖结束（不含）");
  EXPECT_EQ(focusedColumnLabel("unknown_column"), "unknown_column");
}

// --- focused brief -----------------------------------------------------------------

ReportQueryResult bdbtFocusedResult(std::size_t rows, std::size_t columns) {
  ReportQueryResult result;
  result.Namespace = "veltrix_store";
  for (std::size_t c = 0; c < columns; ++c) result.Columns.push_back(c == 0 ? "period_label" : fmt::format("c{}", c));
  for (std::size_t r = 0; r < rows; ++r) {
    BdbtJSON row = BdbtJSON::object();
    for (std::size_t c = 0; c < columns; ++c) {
      row[result.Columns[c]] = c == 0 ? BdbtJSON("current") : BdbtJSON(fmt::format("r{}c{}", r, c));
    }
    result.Rows.push_back(std::move(row));
  }
  // RowCount is a separate field and is not derived from Rows, so it has to be set to match.
  result.RowCount = static_cast<std::int64_t>(rows);
  result.Evidence.ID = "ev-9";
  result.Evidence.ResultHash = "h";
  return result;
}

// Uses 25 rows and 15 columns so that both limits are exceeded in one document. The padded
// question with angle brackets also checks that the request line is trimmed and escaped.
TEST(BizBriefFocused, PreviewIsBoundedTo20RowsAnd12Columns) {
  QueryRequest request;
  request.Profile = "traffic_overview";
  request.Question = "  最近 7 天 <流量>  ";
  const std::vector<QueryWindow> windows{{"current", "2026-05-03", "2026-05-10"},
                                                     {"comparison", "2026-04-26", "2026-05-03"}};
  const std::string md =
      renderBusinessDataFocusedFactBrief(windows, "/ws/detail.json", request, bdbtFocusedResult(25, 15));

  EXPECT_TRUE(strutil::StartsWith(md,
                                  "# 本地经营数据事实底稿\n\n- 原始请求：最近 7 天 &lt;流量&gt;\n"
                                  "- 查询画像：`traffic_overview`\n"
                                  "- current：`2026-05-03` 至 `2026-05-10`（结束日期不含）\n"
                                  "- comparison：`2026-04-26` 至 `2026-05-03`（结束日期不含）\n"
                                  "- 已验证结果：25 行；evidence=`ev-9`\n"))
      << md;
  const auto table = bdbtLinesStartingWith(md, "| ");
  // The count is 2 + 20: rows past the limit are dropped, but the header and separator do not use
  // up any of the 20.
  ASSERT_EQ(table.size(), 22U);  // header, separator, 20 rows
  EXPECT_EQ(table[0], "| 统计周期 | c1 | c2 | c3 | c4 | c5 | c6 | c7 | c8 | c9 | c10 | c11 |");
  EXPECT_EQ(table[1], "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |");
  EXPECT_EQ(table[2], "| 本周期 | r0c1 | r0c2 | r0c3 | r0c4 | r0c5 | r0c6 | r0c7 | r0c8 | r0c9 | r0c10 | r0c11 |");
  // Index 21 is the last data row: two lines come before the data, so it holds source row 19.
  EXPECT_TRUE(strutil::StartsWith(table[21], "| 本周期 | r19c1 |"));
  // r20c1 would be the first cell past the row limit. The check for c12 below covers the header
  // and the cells at once, because both contain that text for the first column past the limit.
  EXPECT_FALSE(strutil::Contains(md, "r20c1"));
  EXPECT_FALSE(strutil::Contains(md, "c12"));
  // The note gives shown/total for rows and columns, here 20/25 and 12/15, so a reader does not
  // mistake the preview for the whole result.
  EXPECT_TRUE(strutil::Contains(md, "\n当前仅内联预览 20/25 行、12/15 列；完整结果未截断，位于按需明细文件。\n"));
  EXPECT_TRUE(md.ends_with(
      "\n## 按需明细\n\n完整的已验证查询结果位于：`/ws/detail.json`。仅在回答原始请求确有需要时读取。\n"));

  // Everything fits: no truncation note.
  const std::string small = renderBusinessDataFocusedFactBrief(windows, "/d", request, bdbtFocusedResult(3, 4));
  // Five lines are the header, the separator and three rows.
  EXPECT_EQ(bdbtLinesStartingWith(small, "| ").size(), 5U);
  EXPECT_FALSE(strutil::Contains(small, "当前仅内联预览"));
}

// A question of spaces only counts as absent, and the request line falls back to the profile name.
// The result still has three columns, so it is the lack of rows that suppresses the table.
// Comparing the whole document also pins the wording that keeps "no match" apart from a metric of
// zero.
TEST(BizBriefFocused, EmptyResultStatesNoMatchWithoutTable) {
  QueryRequest request;
  request.Profile = "buyer_regions";
  request.Question = "   ";
  const std::string md = renderBusinessDataFocusedFactBrief({{"current", "2026-05-01", "2026-06-01"}},
                                                            "/ws/q/detail.json", request, bdbtFocusedResult(0, 3));
  EXPECT_EQ(md,
            "# 本地经营数据事实底稿\n\n"
            "- 原始请求：buyer_regions\n"
            "- 查询画像：`buyer_regions`\n"
            "- current：`2026-05-01` 至 `2026-06-01`（结束日期不含）\n"
            "- 已验证结果：0 行；evidence=`ev-9`\n"
            "\n> 以下内容只提供查询事实，不预设最终结论、归因或行动建议。\n"
            "\n## 查询事实\n\n查询成功，但当前条件下没有匹配记录。无匹配记录不等同于相关指标为 0。\n"
            "\n## 按需明细\n\n完整的已验证查询结果位于：`/ws/q/detail.json`。仅在回答原始请求确有需要时读取。\n");
}

// Compares encoded text rather than parsed objects, since key order is part of what is checked.
// The first document leaves the five optional fields empty; `row_count` is still written although
// it is 0.
TEST(BizBriefDocument, KeysInOrderAndEmptiesLeftOut) {
  ReportBrief brief;
  brief.Status = "ready_empty";
  brief.Markdown = "m";
  brief.Tier2Paths = {{"query_detail", "/a"}, {"query_result", "/b"}};
  brief.EvidenceID = "ev";
  brief.ResultHash = "h";
  brief.Summary = "s";
  EXPECT_EQ(jsonstrict::Encode(briefJSON(brief)),
            R"({"schema":"business-data-brief/v1","status":"ready_empty","markdown":"m",)"
            R"("tier2_paths":{"query_detail":"/a","query_result":"/b"},"row_count":0,"evidence_id":"ev",)"
            R"("result_hash":"h","summary":"s"})");
  // The fields are assigned in a different order from the expected keys, so the output order must
  // come from briefJSON and not from the order of assignment. The optional keys appear between the
  // fixed ones, not at the end.
  brief.Profile = "p";
  brief.ReportKind = "analysis";
  brief.EvidenceIDs = {"e1"};
  brief.Warnings = {"w"};
  brief.Limitations = {"l"};
  brief.RowCount = 3;
  EXPECT_EQ(jsonstrict::Encode(briefJSON(brief)),
            R"({"schema":"business-data-brief/v1","status":"ready_empty","markdown":"m",)"
            R"("tier2_paths":{"query_detail":"/a","query_result":"/b"},"profile":"p","report_kind":"analysis",)"
            R"("row_count":3,"evidence_id":"ev","evidence_ids":["e1"],"result_hash":"h","warnings":["w"],)"
            R"("limitations":["l"],"summary":"s"})");
}

// --- report brief ------------------------------------------------------------------

// Every planned dataset ready, with current and comparison rows for the
// datasets the reconciliation checks.
ReportQueryResult bdbtReportResult(const engine::LocalStoreAnalyticsDataPlan& plan) {
  ReportQueryResult out;
  out.Namespace = std::string(kNamespace);
  out.Columns = {"section", "period_label", "record_type", "payload_json"};
  // Appends one row in the layout named by Columns. `payload` is JSON held as text inside a string
  // cell, so the code under test has to decode it a second time to reach the records.
  auto add = [&](std::string_view section, std::string_view label, std::string_view type, std::string payload) {
    BdbtJSON row = BdbtJSON::object();
    row["section"] = section;
    row["period_label"] = label;
    row["record_type"] = type;
    row["payload_json"] = std::move(payload);
    out.Rows.push_back(std::move(row));
  };
  // The availability rows and snapshot ids follow the plan, so a dataset added to the plan is
  // covered here without further edits. Doubled braces in the format string print as single ones.
  for (const auto& planned : plan.Datasets) {
    add("availability", "current", planned.Catalog.ID,
        fmt::format(R"({{"records":[{{"dataset":"{}","state":"ready","reason":""}}]}})", planned.Catalog.ID));
    out.Evidence.SnapshotIDs.push_back("snap-" + planned.Catalog.ID);
  }
  // The comparison row is added before the current one, and a later check relies on that order
  // when it reads index 1 of this section. The large visitor count of the current row shows
  // whether the Markdown keeps all its digits.
  add("store_overview", "comparison", "daily", R"({"records":[{"metric_date":"2026-04-26","visitors":10}]})");
  add("store_overview", "current", "daily", R"({"records":[{"metric_date":"2026-05-03","visitors":1500000}]})");
  // Both periods get the same coverage, period and channel rows. The coverage record reports one
  // returned row, in agreement with the single period record added after it.
  for (const char* label : {"comparison", "current"}) {
    add("store_period_summary", label, "coverage", R"({"records":[{"source_state":"ready","returned_rows":1}]})");
    add("store_period_summary", label, "period", R"({"records":[{"visitors":70}]})");
    add("traffic_channels", label, "channel", R"({"records":[{"channel_type":"search","visitors":5}]})");
  }
  // Must come after the last add, because the count is taken from the rows gathered so far.
  out.RowCount = static_cast<std::int64_t>(out.Rows.size());
  out.Evidence.ID = "ev-1";
  out.Evidence.ResultHash = "hash-1";
  return out;
}

// Gives each test its own workspace directory. `dir_` has to stay declared before `root_`, because
// members are initialized in declaration order and `root_` reads its path.
class BizBriefReport : public ::testing::Test {
 protected:
  strutil::ScopedTempDir dir_{"bdbt"};
  fs::path root_ = dir_.path();
};

TEST_F(BizBriefReport, AllReadyPlanWithoutQuestion) {
  auto plan = bdtest::ReportPlan();
  // An empty question makes the Markdown show the default request text, while the detail file
  // keeps the question empty. Clearing the catalog limitations on the next line leaves the
  // advertising sentence as the sole expected limitation.
  plan.OriginalQuestion.clear();
  for (auto& planned : plan.Datasets) planned.Catalog.Limitations.clear();
  const auto result = bdbtReportResult(plan);
  auto ws = engine::resolveLocalStoreAnalyticsWorkspace(root_.string());
  ASSERT_TRUE(ws.has_value()) << ws.error().Text();

  auto brief = buildBusinessDataReportBrief(*ws, "out/brief", plan, result);
  ASSERT_TRUE(brief.has_value()) << brief.error().Text();
  const std::string detailPath = (root_ / "out/brief/report-detail.json").string();
  const std::string evidencePath = (root_ / "out/brief/report-evidence.json").string();
  EXPECT_EQ(brief->Status, "ready");
  EXPECT_EQ(brief->ReportKind, "analysis");
  EXPECT_EQ(brief->RowCount, result.RowCount);
  EXPECT_EQ(brief->EvidenceID, "ev-1");
  EXPECT_EQ(brief->ResultHash, "hash-1");
  EXPECT_EQ(brief->Limitations, (std::vector<std::string>{std::string(bdbtAdLine)}));
  EXPECT_EQ(brief->Tier2Paths, (std::vector<std::pair<std::string, std::string>>{{"report_detail", detailPath},
                                                                                 {"report_evidence", evidencePath}}));
  // The mask drops special bits such as setgid, which a directory can inherit from its parent, and
  // leaves the ordinary permission bits to be compared with 0700.
  EXPECT_EQ(fs::status(root_ / "out/brief").permissions() & fs::perms::all, fs::perms::owner_all);

  const std::string& md = brief->Markdown;
  EXPECT_TRUE(
      strutil::StartsWith(md, "# 本地经营数据事实底稿\n\n- 原始请求：生成经营分析报告\n- 报告类型：`analysis`\n"))
      << md;
  EXPECT_TRUE(strutil::Contains(md, "- 统计周期：`2026-05-02` 至 `2026-05-09`（结束日期不含）\n"));
  EXPECT_TRUE(
      strutil::Contains(md, fmt::format("- LocalData 结果：{} 个分组记录；evidence=`ev-1`\n", result.RowCount)));
  EXPECT_TRUE(strutil::Contains(md, "\n## 最终报告必须遵守的数据边界\n\n- 下列缺口必须在最终报告的对应章节披露；"));
  EXPECT_TRUE(strutil::Contains(md, fmt::format("\n## 已知缺口与口径边界\n\n- {}\n", bdbtAdLine)));
  // Two copies are intended: one among the boundaries the final report must respect and one in the
  // list of known gaps.
  EXPECT_EQ(bdbtCount(md, fmt::format("- {}\n", bdbtAdLine)), 2U);
  EXPECT_TRUE(strutil::Contains(md, "\n## 经营指标\n\n- store_overview / daily："));
  EXPECT_TRUE(strutil::Contains(md, "visitors=1500000"));
  EXPECT_TRUE(strutil::Contains(md, "\n## 流量与买家\n\n"));
  // A topic without facts gets no heading at all, rather than an empty section.
  for (const char* absent : {"## 商品", "## 询盘与商机", "## 广告", "## 平台诊断事实", "## 数据边界\n"}) {
    EXPECT_FALSE(strutil::Contains(md, absent)) << absent;
  }
  EXPECT_TRUE(md.ends_with(
      fmt::format("\n## 按需明细\n\n完整的已校验分模块数据位于：`{}`。仅在回答原始请求确有需要时读取对应字段。\n",
                  detailPath)));

  // The bytes are read before the second build, which writes to the same two paths; reading them
  // later would compare the rerun with itself.
  const std::string detailBytes = strutil::ReadTestFile(detailPath);
  const std::string evidenceBytes = strutil::ReadTestFile(evidencePath);
  const auto detail = nlohmann::json::parse(detailBytes);
  EXPECT_EQ(detail["schema"], "business-data-report-brief-detail/v1");
  EXPECT_EQ(detail["question"], "");
  EXPECT_EQ(detail["plan_hash"], plan.PlanHash);
  EXPECT_EQ(detail["period_start"], "2026-05-02");
  EXPECT_EQ(detail["period_end_exclusive"], "2026-05-09");
  // Index 1 is the current period because bdbtReportResult adds the comparison row first. The
  // label of the row is carried into its record under `_period_label`.
  EXPECT_EQ(detail["sections"]["store_overview"][1]["_period_label"], "current");
  EXPECT_EQ(detail["limitations"], nlohmann::json::array({std::string(bdbtAdLine)}));
  EXPECT_EQ(nlohmann::json::parse(evidenceBytes)["schema"], "business-data-report-evidence/v1");

  // A rerun on the same inputs yields the same files and brief.
  auto again = buildBusinessDataReportBrief(*ws, "out/brief", plan, result);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Markdown, md);
  EXPECT_EQ(strutil::ReadTestFile(detailPath), detailBytes);
  EXPECT_EQ(strutil::ReadTestFile(evidencePath), evidenceBytes);
}

// Covers a truncated result and an output directory that leaves the workspace, each with otherwise
// valid inputs so that the refusal can be traced to that one condition.
TEST_F(BizBriefReport, RefusesResultsAndOutputOutsideTheRules) {
  const auto plan = bdtest::ReportPlan();
  auto ws = engine::resolveLocalStoreAnalyticsWorkspace(root_.string());
  ASSERT_TRUE(ws.has_value());

  auto truncated = bdbtReportResult(plan);
  truncated.Truncated = true;
  auto refused = buildBusinessDataReportBrief(*ws, "out", plan, truncated);
  ASSERT_FALSE(refused.has_value());
  // A fatal assertion, because the next line dereferences the pointer.
  ASSERT_NE(refused.error().Find(), nullptr);
  EXPECT_EQ(refused.error().Find()->Subreason, "report_query_result_incomplete");
  // The refusal has to come before the output directory is created, so a rejected result leaves
  // nothing on disk.
  EXPECT_FALSE(fs::exists(root_ / "out"));

  auto escaping = buildBusinessDataReportBrief(*ws, "../elsewhere", plan, bdbtReportResult(plan));
  ASSERT_FALSE(escaping.has_value());
  // The error names the command-line option even though the function is called directly here, so
  // the text is already usable by the command.
  EXPECT_TRUE(strutil::Contains(escaping.error().Text(), "--output-dir")) << escaping.error().Text();
}

// Makes a fact that can be recognized after rendering: category "products" with n = 1 becomes the
// bullet "- products / row1：n=1". The " / row" part lets a test separate facts from other bullets.
ReportEvidenceItem bdbtItem(std::string_view category, int n) {
  return {fmt::format("{}.{}", category, n), std::string(category), fmt::format("{} / row{}", category, n),
          fmt::format("n={}", n)};
}

// The line break in the question must become <br>, or the second line would fall out of its
// bullet. The plan is otherwise default, so the printed period comes from the arguments.
TEST(BizBriefReportRender, EscapesQuestionAndLimitationsInBothLists) {
  engine::LocalStoreAnalyticsDataPlan plan;
  plan.OriginalQuestion = "第一行\n第二行";
  plan.ReportKind = " monthly ";
  ReportQueryResult result;
  result.RowCount = 4;
  result.Evidence.ID = "ev";
  ReportEvidence evidence;
  evidence.Limitations = {"样本 < 30 天"};
  evidence.Items = {bdbtItem("products", 1)};
  const std::string md =
      renderBusinessDataReportFactBrief("2026-05-01", "2026-06-01", "/d.json", plan, result, evidence);
  EXPECT_TRUE(strutil::Contains(md,
                                "- 原始请求：第一行<br>第二行\n- 报告类型：`monthly`\n"
                                "- 统计周期：`2026-05-01` 至 `2026-06-01`（结束日期不含）\n"))
      << md;
  // Found twice in escaped form, while the next check rules out the raw form anywhere, so neither
  // list may skip the escaping.
  EXPECT_EQ(bdbtCount(md, "- 样本 &lt; 30 天\n"), 2U);
  EXPECT_FALSE(strutil::Contains(md, "< 30"));
  EXPECT_TRUE(strutil::Contains(md, "\n## 商品\n\n- products / row1：n=1\n"));

  // No limitations: neither boundary heading.
  evidence.Limitations.clear();
  const std::string bare = renderBusinessDataReportFactBrief("a", "b", "/d.json", plan, result, evidence);
  EXPECT_FALSE(strutil::Contains(bare, "数据边界"));
  EXPECT_FALSE(strutil::Contains(bare, "已知缺口"));
}

// Feeds 55 items: 3 data_quality, 11 overview, 1 unknown and 8 for each of five other topics.
// Overview is cut to 8, and the six topics written first then give 6 x 8 = 48, which uses up the
// overall cap before data_quality is reached.
TEST(BizBriefReportRender, CapsFactsPerTopicAndOverall) {
  ReportEvidence evidence;
  // Topics out of output order, a category no heading takes, and more facts
  // than the overall cap.
  for (int n = 1; n <= 3; ++n) evidence.Items.push_back(bdbtItem("data_quality", n));
  for (int n = 1; n <= 11; ++n) evidence.Items.push_back(bdbtItem("overview", n));
  evidence.Items.push_back(bdbtItem("unknown", 1));
  for (const char* category : {"diagnosis", "ads", "leads", "products", "traffic"}) {
    for (int n = 1; n <= 8; ++n) evidence.Items.push_back(bdbtItem(category, n));
  }
  const std::string md =
      renderBusinessDataReportFactBrief("a", "b", "/d.json", engine::LocalStoreAnalyticsDataPlan{}, {}, evidence);

  const auto facts = bdbtLinesStartingWith(md, "- ");
  std::vector<std::string> factLines;
  for (const auto& line : facts) {
    // Request details and the note about omitted facts are bullets as well, so the prefix alone
    // would count too many lines.
    if (strutil::Contains(line, " / row")) factLines.push_back(line);
  }
  EXPECT_EQ(factLines.size(), 48U);
  EXPECT_TRUE(strutil::Contains(md, "\n## 经营指标\n\n- overview / row1：n=1\n"));
  // The note follows directly after the last fact shown and counts only its own topic, hence 8/11.
  EXPECT_TRUE(
      strutil::Contains(md, "- overview / row8：n=8\n- 本模块仅内联 8/11 条事实；其余记录位于按需明细文件。\n"));
  EXPECT_FALSE(strutil::Contains(md, "overview / row9"));
  // An item whose category has no heading is passed over without a trace in the Markdown.
  EXPECT_FALSE(strutil::Contains(md, "unknown"));
  // The cap is reached by the diagnosis facts, so data_quality is not written.
  EXPECT_TRUE(strutil::Contains(md, "- diagnosis / row8：n=8\n"));
  EXPECT_FALSE(strutil::Contains(md, "## 数据边界"));
  EXPECT_FALSE(strutil::Contains(md, "data_quality /"));
  // This order differs from the order in which the items were added, which shows that the renderer
  // sets the order of topics and not the evidence.
  const std::vector<std::string> headingOrder{"## 经营指标",   "## 流量与买家", "## 商品",
                                              "## 询盘与商机", "## 广告",       "## 平台诊断事实"};
  std::size_t last = 0;
  for (const auto& heading : headingOrder) {
    const std::size_t at = md.find(heading);
    ASSERT_NE(at, std::string::npos) << heading;
    // Each heading must start after the one before it. The initial 0 works because the document
    // title holds that position.
    EXPECT_GT(at, last) << heading;
    last = at;
  }
}

// --- the command --------------------------------------------------------------------

class BizBriefCmd : public BizBriefReport {
 protected:
  // `rel` is taken relative to the workspace root, the same base against which the tests give the
  // command its file paths.
  void write(std::string_view rel, std::string_view text) {
    strutil::WriteTestFile(root_ / rel, text);
  }
  struct Ran {
    errors::Error error;
    nlohmann::ordered_json data;
  };
  // Puts the subcommand and the workspace root in front of the caller's options, so a test lists
  // only what it varies. The vector is taken by value because it is modified.
  Ran run(std::vector<std::string> args) {
    args.insert(args.begin(), {"format-brief", "--workspace-root", root_.string()});
    bdtest::GroupRun ran = bdtest::RunGroup({}, args);
    return {std::move(ran.error), std::move(ran.data)};
  }
  // Holds the variable at "off" while the fixture lives, so the mode set in the environment of
  // whoever runs the tests does not decide the outcome.
  strutil::ScopedEnv agentMode_{"SELLBOX_AGENT_MODE", "off"};
};

TEST_F(BizBriefCmd, FormatsASavedResultAndRefusesAnUndecodableOne) {
  const auto plan = bdtest::ReportPlan();
  // Plan and result are encoded to files and read back by the command, so this test also covers
  // that both survive the trip through JSON.
  write("round/plan.json", jsonstrict::Encode(engine::localStoreAnalyticsDataPlanJSON(plan)));
  write("round/result.json", jsonstrict::Encode(reportQueryResultJSON(bdbtReportResult(plan))));

  const Ran ok = run({"--plan", "round/plan.json", "--query-result", "round/result.json"});
  ASSERT_FALSE(ok.error) << ok.error.Text();
  // A sorted set checks only which keys are present. Profile, evidence ids and warnings are
  // missing from it because they are empty for this report.
  std::set<std::string> keys;
  for (const auto& [key, value] : ok.data.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"schema", "status", "markdown", "tier2_paths", "report_kind", "row_count",
                                         "evidence_id", "result_hash", "limitations", "summary"}));
  // No output directory was passed, so this path also pins the default location below the
  // workspace root.
  EXPECT_EQ(ok.data["tier2_paths"]["report_detail"],
            (root_ / ".sellbox_tmp/business-data/report/brief/report-detail.json").string());
  EXPECT_TRUE(fs::exists(root_ / ".sellbox_tmp/business-data/report/brief/report-evidence.json"));
  EXPECT_EQ(ok.data["summary"],
            "本地经营数据事实底稿已就绪；最终章节、结论、归因、行动建议及 Markdown/HTML/XLSX 交付由 Agent 按原始 Query "
            "生成。");

  // Valid JSON that does not have the shape of a saved result: most fields are absent and one is
  // unknown. It must be reported as an invalid result, and the directory requested for output must
  // not appear.
  write("round/bad.json", R"({"namespace":"x","extra":1})");
  const Ran bad = run({"--plan", "round/plan.json", "--query-result", "round/bad.json", "--output-dir", "o2"});
  ASSERT_TRUE(bad.error);
  ASSERT_NE(bad.error.Find(), nullptr);
  EXPECT_EQ(bad.error.Find()->Subreason, "report_query_result_invalid");
  EXPECT_FALSE(fs::exists(root_ / "o2"));

  const Ran missing = run({"--plan", "round/plan.json", "--query-result", "round/none.json"});
  ASSERT_TRUE(missing.error);
  // For a file that does not exist, the message has to name the option that pointed to it, since
  // the command takes two input files.
  EXPECT_TRUE(strutil::Contains(missing.error.Text(), "--query-result")) << missing.error.Text();
}

}  // namespace
}  // namespace sellbox::app::businessdata
