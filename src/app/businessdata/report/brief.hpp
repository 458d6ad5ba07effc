// The compact Markdown fact briefs that end both business-data roads: the
// store report's (format-brief) and a collected focused query's
// (collect-query), the brief document they are returned in, and the
// Markdown escaping both use. The brief holds verified facts only; the
// agent writes conclusions and deliverables.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/businessdata/query_compiler.hpp"
#include "app/businessdata/report/report_values.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

#include "storeengine/fwd.hpp"
namespace sellbox::app::businessdata {

struct ReportEvidence;

inline constexpr std::string_view businessDataBriefSchema = "business-data-brief/v1";

// business-data-brief/v1. Keys in declared order; Profile, ReportKind,
// EvidenceIDs, Warnings and Limitations are left out when empty.
struct ReportBrief {
  std::string Schema{businessDataBriefSchema};
  std::string Status;  // "ready" or "ready_empty"
  std::string Markdown;
  std::vector<std::pair<std::string, std::string>> Tier2Paths;  // name -> absolute path, in this order
  std::string Profile;
  std::string ReportKind;
  std::int64_t RowCount = 0;
  std::string EvidenceID;
  std::vector<std::string> EvidenceIDs;
  std::string ResultHash;
  std::vector<std::string> Warnings;
  std::vector<std::string> Limitations;
  std::string Summary;
};

[[nodiscard]] jsonstrict::Value briefJSON(const ReportBrief& brief);

// The focused brief: the compiled windows, the absolute path of the detail
// file, the request (profile and question) and the collected result.
[[nodiscard]] std::string renderBusinessDataFocusedFactBrief(const std::vector<QueryWindow>& windows,
                                                             std::string_view detailPath,
                                                             const QueryRequest& request,
                                                             const ReportQueryResult& result);

// The report brief of format-brief: decodes and reconciles the result
// against the plan, writes report-detail.json and then report-evidence.json
// into the workspace-relative `outputDir` (created 0700), and returns the
// brief document whose Markdown points at the absolute detail path.
[[nodiscard]] std::expected<ReportBrief, errors::Error> buildBusinessDataReportBrief(
    const storeengine::LocalStoreAnalyticsWorkspace& workspace, std::string_view outputDir,
    const storeengine::LocalStoreAnalyticsDataPlan& plan, const ReportQueryResult& result);

// The report Markdown: request, period, boundaries, the evidence items by
// topic (at most 8 per topic, 48 in all) and the detail path.
[[nodiscard]] std::string renderBusinessDataReportFactBrief(std::string_view periodStart,
                                                            std::string_view periodEndExclusive,
                                                            std::string_view detailPath,
                                                            const storeengine::LocalStoreAnalyticsDataPlan& plan,
                                                            const ReportQueryResult& result,
                                                            const ReportEvidence& evidence);

// Preview cells. `value` is null when the row lacks the column; a missing or
// null value shows as "—" (em dash), anything else as its trimmed default text.
[[nodiscard]] std::string focusedQueryCell(const jsonstrict::Value* value);
// The shown text: ratios for *_rate and *_share numbers, period labels and
// section names in words.
[[nodiscard]] std::string focusedDisplayCell(std::string_view column, const jsonstrict::Value* value);
// The header of a preview column; an unknown column keeps its name.
[[nodiscard]] std::string focusedColumnLabel(std::string_view column);

// Trim, then one pass: "\" -> "\\", "&" "<" ">" as entities, line breaks
// (CRLF, LF, CR) -> "<br>".
[[nodiscard]] std::string markdownEscape(std::string_view text);
// markdownEscape, then "|" -> "\|".
[[nodiscard]] std::string markdownTableEscape(std::string_view text);

}  // namespace sellbox::app::businessdata
