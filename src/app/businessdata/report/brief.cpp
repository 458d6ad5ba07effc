// The fact briefs of both business-data roads and the brief document.
#include "app/businessdata/report/brief.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "app/businessdata/files.hpp"
#include "app/businessdata/report/report_evidence.hpp"
#include "storeengine/atomic_files.hpp"
#include "storeengine/plans/data_plan.hpp"
#include "storeengine/workspace.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::businessdata {

namespace {

// Both renderers start with this heading, so the two kinds of brief open alike.
constexpr std::string_view bdbriefHeading = "# 本地经营数据事实底稿\n\n";
// Stands for a cell that is absent or null, so that a gap is not read as 0.
constexpr std::string_view bdbriefEmDash = "—";
// Limits of the inline table in the focused brief. Exceeding either one adds a note that points to
// the detail file.
constexpr std::size_t bdbriefPreviewColumns = 12;
constexpr std::size_t bdbriefPreviewRows = 20;
// Limits of the report brief. Seven categories of 8 facts would make 56, so the overall limit of
// 48 can take effect: when the first six are full, the seventh is not printed.
constexpr std::size_t bdbriefFactsPerCategory = 8;
constexpr std::size_t bdbriefFactsOverall = 48;
constexpr std::string_view bdbriefReportSummary =
    "本地经营数据事实底稿已就绪；最终章节、结论、归因、行动建议及 Markdown/HTML/XLSX 交付由 Agent 按原始 Query 生成。";

// The key is compared with the Section of an evidence item; the heading is the title printed for
// it.
struct BdbriefCategory {
  std::string_view key;
  std::string_view heading;
};

// The order here is the order of the sections in the brief, and it decides which categories use up
// the overall limit first. Items are found only through these keys, so a new evidence section
// needs an entry here to show up.
constexpr std::array<BdbriefCategory, 7> bdbriefCategories{{
    {"overview", "经营指标"},
    {"traffic", "流量与买家"},
    {"products", "商品"},
    {"leads", "询盘与商机"},
    {"ads", "广告"},
    {"diagnosis", "平台诊断事实"},
    {"data_quality", "数据边界"},
}};

// Writes the full list without a limit, unlike the facts. Escaping turns line breaks into tags, so
// each limitation stays within its own bullet.
void bdbriefAppendLimitations(std::string& out, const std::vector<std::string>& limitations) {
  for (const auto& limitation : limitations) out += fmt::format("- {}\n", markdownEscape(limitation));
}

}  // namespace

// Texts and lists that are optional are left out when empty, while row_count is written even when
// it is 0, so an empty result stays visible.
jsonstrict::Value briefJSON(const ReportBrief& brief) {
  jsonstrict::Value out = jsonstrict::Value::object();
  out["schema"] = brief.Schema;
  out["status"] = brief.Status;
  out["markdown"] = brief.Markdown;
  // Starting from an explicit object keeps this member an object even when there are no paths.
  jsonstrict::Value paths = jsonstrict::Value::object();
  for (const auto& [name, path] : brief.Tier2Paths) paths[name] = path;
  out["tier2_paths"] = std::move(paths);
  if (!brief.Profile.empty()) out["profile"] = brief.Profile;
  if (!brief.ReportKind.empty()) out["report_kind"] = brief.ReportKind;
  out["row_count"] = brief.RowCount;
  out["evidence_id"] = brief.EvidenceID;
  if (!brief.EvidenceIDs.empty()) out["evidence_ids"] = brief.EvidenceIDs;
  out["result_hash"] = brief.ResultHash;
  if (!brief.Warnings.empty()) out["warnings"] = brief.Warnings;
  if (!brief.Limitations.empty()) out["limitations"] = brief.Limitations;
  out["summary"] = brief.Summary;
  return out;
}

// Trims the text, then replaces characters in a single pass. Because the output is not read again,
// the ampersand of a new entity is not escaped a second time. UTF-8 text passes through unchanged,
// since the bytes of multibyte characters never equal the ASCII ones tested here. Pipes are left
// alone; table cells need markdownTableEscape.
std::string markdownEscape(std::string_view text) {
  const std::string_view in = strutil::TrimView(text);
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':
        // A carriage return followed by a line feed is one line break, so the line feed is
        // skipped; a lone carriage return counts as a break too.
        if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
        out += "<br>";
        break;
      case '\n':
        out += "<br>";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Pipes are escaped after the general pass. In the other order the backslash added before a pipe
// would itself be doubled.
std::string markdownTableEscape(std::string_view text) {
  const std::string escaped = markdownEscape(text);
  std::string out;
  out.reserve(escaped.size());
  for (const char c : escaped) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

// --- focused brief ---------------------------------------------------------------

std::string focusedQueryCell(const jsonstrict::Value* value) {
  // A missing member and an explicit null look the same to the reader. A value whose text is blank
  // gives an empty cell instead of the dash.
  if (value == nullptr || value->is_null()) return std::string(bdbriefEmDash);
  return strutil::Trim(valueText(*value));
}

// The column name alone decides how a cell is shown: ratios by their suffix, period_label and
// section through fixed names, all others as trimmed text. The result is not escaped yet; the
// caller does that.
std::string focusedDisplayCell(std::string_view column, const jsonstrict::Value* value) {
  const std::string text = focusedQueryCell(value);
  if (value != nullptr && !value->is_null() &&
      (column.ends_with("_rate") || column.ends_with("_share"))) {
    // The number reader works on records; a one-key record carries the cell.
    jsonstrict::Value cell = jsonstrict::Value::object();
    cell["v"] = *value;
    // If the value cannot be read as a number, control falls through and the plain text is
    // returned, so odd data stays visible.
    if (const auto number = reportNumber(&cell, "v")) return formatRatio(*number);
  }
  if (column == "period_label") {
    // Both current and primary name the main period and share one label; an unknown label is shown
    // as it is.
    if (text == "current" || text == "primary") return "本周期";
    if (text == "comparison") return "对比周期";
    return text;
  }
  if (column == "section") {
    static const std::map<std::string, std::string, std::less<>> names{
        {"overview", "店铺总览"}, {"traffic_channel", "流量渠道"}, {"buyer_region", "买家地域"},
        {"kpi", "核心指标"},      {"ad_performance", "广告表现"},  {"ad_coverage", "广告数据覆盖"},
    };
    // A section without an entry falls through to its raw key.
    if (const auto it = names.find(text); it != names.end()) return it->second;
  }
  return text;
}

// Labels are not unique: impressions and sum_daily_exposures both become 曝光量. They serve for
// display only and cannot be mapped back to a column.
std::string focusedColumnLabel(std::string_view column) {
  // Built once, on the first call. The transparent comparator std::less<> is what allows the
  // lookup with a string_view, without first building a std::string.
  static const std::map<std::string, std::string, std::less<>> labels{
      {"period_label", "统计周期"},
      {"segment_label", "筛选条件"},
      {"section", "数据模块"},
      {"record_type", "记录类型"},
      {"metric_date", "日期"},
      {"dimension", "指标维度"},
      {"dimension_key", "维度代码"},
      {"dimension_label", "维度名称"},
      {"region", "国家/地区"},
      {"buyer_count", "指标值"},
      {"value_rate", "占比/转化率"},
      {"rank_no", "排名"},
      {"sum_daily_visitors", "访客数（日级汇总）"},
      {"sum_daily_exposures", "曝光量"},
      {"sum_daily_clicks", "点击量"},
      {"sum_daily_inquiries", "询盘数"},
      {"sum_daily_inquiry_buyers", "询盘买家数"},
      {"sum_daily_qk_inquiry_buyers", "QK 咨询买家数"},
      {"sum_daily_business_leads", "商机量"},
      {"sum_daily_channel_qk_visitors", "渠道 QK 咨询访客"},
      {"sum_daily_channel_inquiry_visitors", "渠道询盘访客"},
      {"metric_key", "指标代码"},
      {"metric_label", "指标名称"},
      {"current_value", "本期值"},
      {"comparison_value", "对比期值"},
      {"change_rate", "变化率"},
      {"warning_level", "预警级别"},
      {"share_rate", "占比"},
      {"currency", "币种"},
      {"source_state", "数据状态"},
      {"returned_rows", "返回行数"},
      {"current_observed_days", "本期覆盖天数"},
      {"comparison_observed_days", "对比期覆盖天数"},
      {"observed_start", "实际覆盖开始"},
      {"observed_end_exclusive", "实际覆盖结束（不含）"},
      {"impressions", "曝光量"},
      {"clicks", "点击量"},
      {"click_through_rate", "点击率"},
      {"business_leads", "全站商机量"},
      {"lead_conversion_rate", "全站商机转化率"},
      {"inquiries", "询盘量"},
      {"qk_inquiries", "QK咨询量"},
      {"orders", "订单量"},
      {"l1_plus_clicks", "L1+点击量"},
      {"l1_plus_click_share", "L1+买家点击占比"},
      {"l1_plus_leads", "L1+全站商机量"},
  };
  if (const auto it = labels.find(column); it != labels.end()) return it->second;
  return std::string(column);
}

// Only builds text and touches no file; detailPath is printed as given, so the caller must see to
// it that the results are there.
std::string renderBusinessDataFocusedFactBrief(const std::vector<QueryWindow>& windows,
                                               std::string_view detailPath, const QueryRequest& request,
                                               const ReportQueryResult& result) {
  std::string out(bdbriefHeading);
  // A blank question is replaced by the profile name, so the request line is never empty as long
  // as a profile is set. The view borrows from request, which outlives it.
  const std::string_view question =
      strutil::Blank(request.Question) ? std::string_view(request.Profile) : std::string_view(request.Question);
  out += fmt::format("- 原始请求：{}\n", markdownEscape(question));
  out += fmt::format("- 查询画像：`{}`\n", markdownEscape(request.Profile));
  for (const auto& w : windows) {
    out += fmt::format("- {}：`{}` 至 `{}`（结束日期不含）\n", markdownEscape(w.Label), markdownEscape(w.Start),
                       markdownEscape(w.EndExclusive));
  }
  out += fmt::format("- 已验证结果：{} 行；evidence=`{}`\n", result.RowCount, markdownEscape(result.Evidence.ID));
  out += "\n> 以下内容只提供查询事实，不预设最终结论、归因或行动建议。\n";

  if (result.RowCount != 0) {
    out += "\n## 查询事实预览\n\n";
    const std::size_t columns = std::min(result.Columns.size(), bdbriefPreviewColumns);
    // A checked result has rowCount rows; the smaller count guards the rest.
    const std::size_t available =
        std::min(static_cast<std::size_t>(std::max<std::int64_t>(result.RowCount, 0)), result.Rows.size());
    // The reported count was raised to at least 0 before its cast, because a negative number would
    // turn into a huge size. With 35 rows reported and held, 20 are shown; if only 5 were held, it
    // would be 5.
    const std::size_t rows = std::min(available, bdbriefPreviewRows);
    std::vector<std::string> cells;
    cells.reserve(columns);
    for (std::size_t c = 0; c < columns; ++c) {
      cells.push_back(markdownTableEscape(focusedColumnLabel(result.Columns[c])));
    }
    out += "| " + strutil::Join(cells, " | ") + " |\n";
    // The separator row needs exactly as many cells as the header, or Markdown does not recognise
    // the table.
    out += "| " + strutil::Join(std::vector<std::string>(columns, "---"), " | ") + " |\n";
    for (std::size_t r = 0; r < rows; ++r) {
      cells.clear();
      for (std::size_t c = 0; c < columns; ++c) {
        // Cells are looked up by column name, not by position. A null pointer becomes a dash, so
        // the cells that follow stay under their own headers.
        const jsonstrict::Value* value = jsonstrict::Member(result.Rows[r], result.Columns[c]);
        cells.push_back(markdownTableEscape(focusedDisplayCell(result.Columns[c], value)));
      }
      out += "| " + strutil::Join(cells, " | ") + " |\n";
    }
    // The row count is compared as a signed number, since RowCount is signed. Cutting either
    // dimension triggers the note: 35 rows and 15 columns give 20/35 and 12/15.
    if (static_cast<std::int64_t>(rows) < result.RowCount || columns < result.Columns.size()) {
      out += fmt::format("\n当前仅内联预览 {}/{} 行、{}/{} 列；完整结果未截断，位于按需明细文件。\n", rows,
                         result.RowCount, columns, result.Columns.size());
    }
  } else {
    // An empty result gets a sentence of its own, so that no matching rows is not reported as a
    // metric of 0.
    out += "\n## 查询事实\n\n查询成功，但当前条件下没有匹配记录。无匹配记录不等同于相关指标为 0。\n";
  }

  out += fmt::format("\n## 按需明细\n\n完整的已验证查询结果位于：`{}`。仅在回答原始请求确有需要时读取。\n",
                     markdownEscape(detailPath));
  return out;
}

// --- report brief ----------------------------------------------------------------

std::string renderBusinessDataReportFactBrief(std::string_view periodStart, std::string_view periodEndExclusive,
                                              std::string_view detailPath,
                                              const storeengine::LocalStoreAnalyticsDataPlan& plan,
                                              const ReportQueryResult& result,
                                              const ReportEvidence& evidence) {
  // Unlike the focused brief, this one prints selected evidence statements instead of raw rows,
  // and both limits on facts apply here.
  std::string out(bdbriefHeading);
  const std::string_view question = strutil::Blank(plan.OriginalQuestion) ? std::string_view("生成经营分析报告")
                                                                          : std::string_view(plan.OriginalQuestion);
  out += fmt::format("- 原始请求：{}\n", markdownEscape(question));
  out += fmt::format("- 报告类型：`{}`\n", markdownEscape(reportKindOf(plan)));
  out += fmt::format("- 统计周期：`{}` 至 `{}`（结束日期不含）\n", markdownEscape(periodStart),
                     markdownEscape(periodEndExclusive));
  out += fmt::format("- LocalData 结果：{} 个分组记录；evidence=`{}`\n", result.RowCount,
                     markdownEscape(result.Evidence.ID));
  out += "\n> 以下内容只提供已校验的数据事实，不预设最终章节、结论、归因或行动建议。\n";

  // The limitations appear twice, here as rules ahead of the facts and again after them as known
  // gaps. Both blocks print the same list and are skipped together when it is empty.
  if (!evidence.Limitations.empty()) {
    out += "\n## 最终报告必须遵守的数据边界\n\n";
    out += "- 下列缺口必须在最终报告的对应章节披露；不得把缺失值写成 0，也不得用 comparison 行冒充 current/primary。\n";
    bdbriefAppendLimitations(out, evidence.Limitations);
  }

  // Keys and pointers borrow from evidence, which must stay unchanged while the map is in use.
  // Within a category the items keep their order in the evidence, so earlier ones survive the
  // limits.
  std::map<std::string_view, std::vector<const ReportEvidenceItem*>> byCategory;
  for (const auto& item : evidence.Items) byCategory[item.Section].push_back(&item);
  std::size_t written = 0;
  for (const auto& category : bdbriefCategories) {
    // Checked before the heading is written, so that reaching the overall limit does not leave a
    // heading without facts.
    if (written >= bdbriefFactsOverall) break;
    const auto found = byCategory.find(category.key);
    if (found == byCategory.end()) continue;
    const auto& items = found->second;
    out += fmt::format("\n## {}\n\n", category.heading);
    std::size_t shown = 0;
    for (const auto* item : items) {
      // The overall limit can also cut within a category: after 47 facts the next category shows
      // one and stops.
      if (shown >= bdbriefFactsPerCategory || written >= bdbriefFactsOverall) break;
      out += fmt::format("- {}：{}\n", markdownEscape(item->Label), markdownEscape(item->Statement));
      ++shown;
      ++written;
    }
    // Compares with the number of items in the category, so the note appears whichever of the two
    // limits stopped the loop.
    if (shown < items.size()) {
      out += fmt::format("- 本模块仅内联 {}/{} 条事实；其余记录位于按需明细文件。\n", shown, items.size());
    }
  }

  if (!evidence.Limitations.empty()) {
    out += "\n## 已知缺口与口径边界\n\n";
    bdbriefAppendLimitations(out, evidence.Limitations);
  }

  out += fmt::format("\n## 按需明细\n\n完整的已校验分模块数据位于：`{}`。仅在回答原始请求确有需要时读取对应字段。\n",
                     markdownEscape(detailPath));
  return out;
}

// Decodes the result, resolves both paths, collects the evidence, writes the two files and only
// then builds the brief. Any failure returns at once, so a returned brief means that both writes
// succeeded.
std::expected<ReportBrief, errors::Error> buildBusinessDataReportBrief(
    const storeengine::LocalStoreAnalyticsWorkspace& workspace, std::string_view outputDir,
    const storeengine::LocalStoreAnalyticsDataPlan& plan, const ReportQueryResult& result) {
  // Comes first so that a result that cannot be decoded creates neither a directory nor a file.
  auto decoded = decodeBusinessDataReportSections(plan, result);
  if (!decoded) return std::unexpected(decoded.error());

  auto dir = workspace.resolveRelative(outputDir, "--output-dir", storeengine::PathPresence::Optional);
  if (!dir) return std::unexpected(dir.error());
  // The absolute form is used for file access, while the relative form is joined with the file
  // names and resolved again through the workspace.
  if (auto made = makeBusinessDataPrivateDirs(dir->Absolute); !made) return std::unexpected(made.error());
  auto detailPath =
      workspace.resolveRelative(joinRelative(dir->Relative, "report-detail.json"), "report detail", storeengine::PathPresence::Optional);
  if (!detailPath) return std::unexpected(detailPath.error());
  auto evidencePath = workspace.resolveRelative(joinRelative(dir->Relative, "report-evidence.json"),
                                                "report evidence", storeengine::PathPresence::Optional);
  // Both targets are known to resolve before the first write, so a bad evidence path cannot leave
  // a lone detail file behind.
  if (!evidencePath) return std::unexpected(evidencePath.error());

  // This one object feeds the detail file, the evidence file and the brief, which keeps their
  // limitations identical.
  const ReportEvidence evidence = buildBusinessDataReportEvidence(
      decoded->Sections, decoded->PeriodStart, decoded->PeriodEndExclusive, plan, result);
  const std::string reportKind = reportKindOf(plan);

  jsonstrict::Value detail = jsonstrict::Value::object();
  detail["schema"] = "business-data-report-brief-detail/v1";
  detail["question"] = plan.OriginalQuestion;
  detail["report_kind"] = reportKind;
  detail["period_start"] = decoded->PeriodStart;
  detail["period_end_exclusive"] = decoded->PeriodEndExclusive;
  // The plan hash, evidence id and result hash tie the file to the plan and the result it was made
  // from.
  detail["plan_hash"] = plan.PlanHash;
  detail["evidence_id"] = result.Evidence.ID;
  detail["result_hash"] = result.Evidence.ResultHash;
  detail["sections"] = reportSectionsJSON(decoded->Sections);
  if (!evidence.Limitations.empty()) detail["limitations"] = evidence.Limitations;

  // Detail first: the evidence names what the detail holds.
  auto wroteDetail = storeengine::writeLocalStoreAnalyticsJSONAtomic(detailPath->Absolute, detail);
  if (!wroteDetail) return std::unexpected(wroteDetail.error());
  auto wroteEvidence = storeengine::writeLocalStoreAnalyticsJSONAtomic(evidencePath->Absolute,
                                                                          reportEvidenceJSON(evidence));
  // A failure here leaves the detail file on disk, but the caller gets the error and no brief.
  if (!wroteEvidence) return std::unexpected(wroteEvidence.error());

  ReportBrief brief;
  // A result without rows is still a success; the separate status lets a caller notice it without
  // reading the text.
  brief.Status = result.RowCount > 0 ? "ready" : "ready_empty";
  brief.Markdown = renderBusinessDataReportFactBrief(decoded->PeriodStart, decoded->PeriodEndExclusive,
                                                     detailPath->Absolute, plan, result, evidence);
  // These names become the keys of tier2_paths in briefJSON, so renaming one changes the printed
  // document.
  brief.Tier2Paths = {{"report_detail", detailPath->Absolute}, {"report_evidence", evidencePath->Absolute}};
  brief.ReportKind = reportKind;
  brief.RowCount = result.RowCount;
  brief.EvidenceID = result.Evidence.ID;
  brief.ResultHash = result.Evidence.ResultHash;
  brief.Limitations = evidence.Limitations;
  brief.Summary = std::string(bdbriefReportSummary);
  return brief;
}

}  // namespace sellbox::app::businessdata
