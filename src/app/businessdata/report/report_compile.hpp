// The store report's compilation: every planned dataset classified ready or
// unavailable from the host's coverage result, and one read-only SQLite
// statement that returns the whole report data model in a few grouped rows
// (an availability manifest, then one section per ready dataset), with the
// exact local_data_query call bound to a coverage request narrowed to the
// ready datasets. The report rows never pass through the agent: format-brief
// reads the saved result.
//
// Everything here is pure; nothing keeps state.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/businessdata/next_action.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

#include "storeengine/fwd.hpp"
namespace sellbox::app::businessdata {

inline constexpr std::string_view businessDataReportCompilationSchema = "business-data-report-compilation/v1";
inline constexpr std::string_view businessDataParityReportProfile = "legacy_parity_report";
inline constexpr std::int64_t businessDataParityReportMaxRows = 128;
inline constexpr std::string_view businessDataParityReportQuestion =
    "Generate the complete Veltrix.com store business report data model with legacy fetch-all-data parity.";
// Written beside the coverage request; the host query is bound to it.
inline constexpr std::string_view businessDataReportQueryCoverageRequestFile = "report-query-coverage-request.json";

inline constexpr std::string_view kReportStateReady = "ready";
inline constexpr std::string_view kReportStateUnavailable = "unavailable";

// One planned dataset as the manifest declares it. Reason is empty for a
// ready dataset, else one of coverage_result_missing, incomplete, stale,
// missing, not_ready.
struct ReportDatasetAvailability {
  std::string Dataset;  // catalog id
  std::string State;    // "ready" or "unavailable"
  std::string Reason;

  bool operator==(const ReportDatasetAvailability&) const = default;
};

// One entry per planned dataset sorted by dataset id, and the ready ones.
struct ReportCoverageClassification {
  std::vector<ReportDatasetAvailability> Availability;
  std::set<std::string> Ready;
};

// The compilation printed by compile-report. Datasets, SQL and MaxRows are
// held beside the document and not written.
struct ReportCompilation {
  std::string Schema;
  std::string Profile;
  NextAction Next;  // the local_data_query call
  std::vector<std::string> Datasets;  // of the query coverage request, sorted
  std::string SQL;
  std::int64_t MaxRows = 0;
};

// Binds the coverage request and result to the plan (request ids equal to
// the plan hash, namespaces to the plan's), refuses result entries for
// unplanned or repeated datasets, and classifies every planned dataset.
// Failures are validation errors with subreason
// report_coverage_result_mismatch.
[[nodiscard]] std::expected<ReportCoverageClassification, errors::Error>
classifyBusinessDataReportCoverage(const storeengine::LocalStoreAnalyticsCoverageRequest& request,
                                   const storeengine::LocalStoreAnalyticsDataPlan& plan,
                                   const storeengine::LocalStoreAnalyticsCoverageCheckResult& result);

// A copy of the coverage request whose requirements keep, in their order,
// only those of ready datasets.
[[nodiscard]] storeengine::LocalStoreAnalyticsCoverageRequest reportQueryCoverageRequest(
    const storeengine::LocalStoreAnalyticsCoverageRequest& request, const std::set<std::string>& ready);

// The report statement: availability rows for every entry, then the section
// rows of the ready datasets, grouped into one row per section, period label
// and record type. A ready section whose planned window is missing fails
// with query_plan_window_missing.
[[nodiscard]] std::expected<std::string, errors::Error> parityReportSQLForAvailability(
    const std::vector<ReportDatasetAvailability>& availability, const std::set<std::string>& ready,
    const storeengine::LocalStoreAnalyticsDataPlan& plan);

// The compilation over the query coverage request found at the
// workspace-relative `requestPath`: the request must be bound to the plan
// (report_coverage_plan_mismatch), then the statement and the checked
// local_data_query arguments with the fixed question and row cap.
[[nodiscard]] std::expected<ReportCompilation, errors::Error>
compileBusinessDataParityReportWithAvailability(const storeengine::LocalStoreAnalyticsCoverageRequest& queryRequest,
                                                std::string_view requestPath,
                                                const std::vector<ReportDatasetAvailability>& availability,
                                                const storeengine::LocalStoreAnalyticsDataPlan& plan,
                                                const std::set<std::string>& ready);

// The printed document: schema, profile, next.
[[nodiscard]] jsonstrict::Value reportCompilationJSON(const ReportCompilation& compilation);

}  // namespace sellbox::app::businessdata
