// Resolution of a seller's business question: fixed keyword rules and date
// patterns map the Chinese question to one workflow and one allowlisted
// profile, or to the terminal advertising boundary, and list the parts of the
// question that the local data cannot answer. Nothing is guessed; the same
// question at the same time always resolves the same way.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::businessdata {

inline constexpr std::string_view kQueryResolutionSchema = "business-data-query-resolution/v1";

inline constexpr std::string_view kWorkflowFocusedQuery = "focused_query";
inline constexpr std::string_view kWorkflowFullReport = "full_report";

// Texts of the resolve-query command (attached by the workflow group).
inline constexpr std::string_view kResolveQueryQuestionHelp = "Original user query, unchanged";
inline constexpr std::string_view kResolveQueryRequiredText =
    "Resolve the original user question before planning, coverage, or data fetching.";

struct QueryResolution {
  std::string Schema{kQueryResolutionSchema};
  std::string Status;  // "supported" or "unsupported"
  std::string Workflow;
  std::string Profile;
  int ReportDays = 0;  // 1, 7 or 30 for a full report without explicit period
  std::string PeriodStart;
  std::string PeriodEndExclusive;
  std::string ReasonCode;
  std::vector<std::string> UnsupportedRequirements;
  std::string Instruction;
  std::string FinalResponse;
  bool Terminal = false;

  bool operator==(const QueryResolution&) const = default;
};

// A half-open period of "YYYY-MM-DD" dates; both empty when none was named.
struct ReportPeriod {
  std::string Start;
  std::string EndExclusive;

  [[nodiscard]] bool Empty() const { return Start.empty() && EndExclusive.empty(); }
  bool operator==(const ReportPeriod&) const = default;
};

// Resolves the question at the given time (explicit periods are read relative
// to its calendar date in Asia/Shanghai). Fails on an empty question and on an
// explicit full-report period that is not a valid one.
[[nodiscard]] std::expected<QueryResolution, errors::Error> resolveBusinessDataQuery(
    std::string_view question, std::chrono::system_clock::time_point now);
// The same at the current time.
[[nodiscard]] std::expected<QueryResolution, errors::Error> resolveBusinessDataQuery(
    std::string_view question);

// "daily", "monthly", "weekly" or "analysis".
[[nodiscard]] std::string resolveBusinessDataReportKind(std::string_view question);
// 1, 30 or 7.
[[nodiscard]] int resolveBusinessDataReportDays(std::string_view question);
// The period the question names explicitly, or an empty one.
[[nodiscard]] std::expected<ReportPeriod, errors::Error> resolveBusinessDataExplicitReportPeriod(
    std::string_view question, std::chrono::system_clock::time_point now);

// The agent instruction of a supported resolution (workflow, period or report
// days and the limitation list are read from it).
[[nodiscard]] std::string resolutionInstruction(const QueryResolution& resolution);

// The document, keys in schema order, empty optional members omitted.
[[nodiscard]] jsonstrict::Value queryResolutionJSON(const QueryResolution& resolution);

}  // namespace sellbox::app::businessdata
