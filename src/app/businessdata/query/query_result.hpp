// The checks a saved local_data_query page passes before collect-query uses
// it, and the semantic coverage that some profiles return beside their
// facts: verified against the query windows and, where it travels as rows of
// its own, removed so that the brief sees facts only. Pure; no files.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "app/businessdata/query_compiler.hpp"
#include "app/businessdata/report/report_values.hpp"
#include "errors/error.hpp"

#include "storeengine/fwd.hpp"
namespace sellbox::app::businessdata {

struct QueryProfile;

// The page belongs to the plan's namespace, counts its rows truthfully,
// carries evidence with one snapshot per dataset of `profile` and is shaped
// like a table. Truncated pages pass (collection goes on paging). Errors are
// validation errors with subreason query_result_*.
[[nodiscard]] std::expected<void, errors::Error> validateBusinessDataFocusedQueryResultPage(
    const QueryProfile& profile, const storeengine::LocalStoreAnalyticsDataPlan& plan,
    const ReportQueryResult& page);

// The coverage rule of the profile (exact id): morning_brief and
// store_period_summary have one; every other profile's result comes back
// unchanged.
[[nodiscard]] std::expected<ReportQueryResult, errors::Error> projectBusinessDataSemanticCoverage(
    std::string_view profileID, const std::vector<QueryWindow>& windows,
    const ReportQueryResult& result);

// The morning brief's six KPI rows, each observed over exactly one current
// day and seven comparison days; the result is returned unchanged.
[[nodiscard]] std::expected<ReportQueryResult, errors::Error> projectBusinessDataMorningBriefCoverage(
    const std::vector<QueryWindow>& windows, const ReportQueryResult& result);

}  // namespace sellbox::app::businessdata
