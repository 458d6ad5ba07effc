// The focused business-data query: the request a frozen question becomes,
// its windows resolved against the frozen plan, and its compilation into one
// bounded read-only SQLite statement plus the exact local_data_query call
// that the agent host runs. The program never runs the statement itself.
//
// Also the pieces every business-data command shares for bounded SQL: the
// string literal, IN list, window and exact-period predicates and the window
// union. Every value that reaches SQL text passes through the string literal;
// column names, view names and templates are constants of this program.
//
// Everything here is pure; nothing keeps state.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/businessdata/next_action.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

#include "storeengine/fwd.hpp"
namespace sellbox::app::businessdata {

inline constexpr std::string_view businessDataQueryRequestSchema = "business-data-query/v1";
inline constexpr std::string_view businessDataQueryCompilationSchema = "business-data-query-compilation/v1";
inline constexpr std::int64_t businessDataDefaultQueryRows = 100;
inline constexpr std::int64_t businessDataMaxQueryRows = 200;
inline constexpr std::size_t businessDataMaxFilterValues = 30;
inline constexpr std::size_t businessDataMaxFilterValueBytes = 100;

// A period as the request writes it: a preset with days, or explicit dates.
struct QueryPeriod {
  std::string Preset;
  std::int64_t Days = 0;
  std::string Start;
  std::string EndExclusive;

  bool operator==(const QueryPeriod&) const = default;
};

// The twelve filter lists of a request; each is optional in the file.
struct QueryFilters {
  std::vector<std::string> ChannelTypes;
  std::vector<std::string> Regions;
  std::vector<std::string> OrderStatuses;
  std::vector<std::string> CampaignTypes;
  std::vector<std::string> IndicatorScopes;
  std::vector<std::string> LogisticsStatuses;
  std::vector<std::string> Modules;
  std::vector<std::string> ProductIDs;
  std::vector<std::string> SourceTypes;
  std::vector<std::string> ProfileTypes;
  std::vector<std::string> VisitorCountries;
  std::vector<std::string> AccountKeys;

  bool operator==(const QueryFilters&) const = default;
};

// The query request file (business-data-query/v1).
struct QueryRequest {
  std::string Schema;
  std::string Profile;
  QueryPeriod Period;
  std::optional<QueryPeriod> Comparison;
  bool IncludeComparison = false;
  QueryFilters Filters;
  std::vector<std::string> RequiredMetrics;
  std::vector<std::string> RequiredDimensions;
  std::int64_t Limit = 0;
  std::string Question;
  // Decoded and kept, never used by the compiler; the segments are kept as
  // the compact JSON text of the list (empty when absent).
  std::vector<std::string> Limitations;
  std::string AdRegionSegmentsJSON;

  bool operator==(const QueryRequest&) const = default;
};

// One resolved half-open window: Label "current" or "comparison", canonical
// YYYY-MM-DD dates with Start before EndExclusive.
struct QueryWindow {
  std::string Label;
  std::string Start;
  std::string EndExclusive;

  bool operator==(const QueryWindow&) const = default;
};

// A planned window shared by datasets, as the plan stores it.
struct PlannedWindow {
  std::string Start;
  std::string EndExclusive;
  std::string Purpose;

  bool operator==(const PlannedWindow&) const = default;
};

// The compilation of one request. Datasets, SQL and MaxRows are held for
// collect-query; only the JSON form's keys are printed.
struct QueryCompilation {
  std::string Schema;
  std::string Profile;  // the request's profile, untrimmed
  std::vector<QueryWindow> Windows;
  std::int64_t MaxRows = 0;
  std::vector<std::string> Datasets;  // the profile's datasets, sorted
  std::string SQL;
  NextAction Next;  // the local_data_query call
};

// --- the request file ----------------------------------------------------------

// The request from one decoded JSON value; keys outside the format and values
// of the wrong type are refused with a plain error.
[[nodiscard]] std::expected<QueryRequest, errors::Error> decodeBusinessDataQueryRequest(
    const jsonstrict::Value& value);
// The request as written: filters and period always, other keys left out
// when empty, unset or false.
[[nodiscard]] jsonstrict::Value queryRequestJSON(const QueryRequest& request);

// --- windows and filters -------------------------------------------------------

// The explicit window: preset blank and days 0, both dates canonical
// YYYY-MM-DD after trimming, start strictly before end.
[[nodiscard]] std::expected<QueryWindow, errors::Error> explicitBusinessDataQueryWindow(
    std::string_view label, std::string_view preset, std::int64_t days, std::string_view start,
    std::string_view endExclusive);

// The window of `purpose` that every one of `datasets` shares in the plan.
[[nodiscard]] std::expected<PlannedWindow, errors::Error> planWindow(
    const std::vector<std::string>& datasets, std::string_view purpose,
    const storeengine::LocalStoreAnalyticsDataPlan& plan);

// The request's windows: current, then comparison when asked for. `plan` may
// be null (then the request must carry explicit dates and no
// include_comparison).
[[nodiscard]] std::expected<std::vector<QueryWindow>, errors::Error> queryWindows(
    const std::vector<std::string>& profileDatasets, const storeengine::LocalStoreAnalyticsDataPlan* plan,
    const QueryRequest& request);

// At most 30 values per list, each non-blank, at most 100 bytes as written
// and free of control characters (bytes below 0x20); else query_filter_invalid.
[[nodiscard]] std::expected<void, errors::Error> validateBusinessDataQueryFilters(
    const QueryFilters& filters);

// --- compilation ---------------------------------------------------------------

// The checked local_data_query arguments (request path, SQL and question
// trimmed); the row cap is not checked here.
[[nodiscard]] std::expected<LocalQueryCall, errors::Error> localQueryArguments(
    const storeengine::LocalStoreAnalyticsCoverageRequest& coverage, std::string_view requestPath,
    const std::vector<std::string>& datasets, std::string_view sql, std::string_view question,
    std::int64_t maxRows);

// The whole compilation of `request` against the frozen plan and its
// coverage request (found at the workspace-relative `coverageRequestPath`).
// The caller has checked that the coverage request belongs to the plan.
[[nodiscard]] std::expected<QueryCompilation, errors::Error> compileBusinessDataQueryWithPlan(
    const storeengine::LocalStoreAnalyticsCoverageRequest& coverage, std::string_view coverageRequestPath,
    const storeengine::LocalStoreAnalyticsDataPlan& plan, const QueryRequest& request);

// The printed compilation document, keys in document order.
[[nodiscard]] jsonstrict::Value queryCompilationJSON(const QueryCompilation& compilation);

// --- SQL text --------------------------------------------------------------------

// The trimmed value as one single-quoted SQLite literal, quotes doubled.
[[nodiscard]] std::string sqlString(std::string_view value);
// "" for no values, else " AND <column> IN ('a', 'b')" in list order.
[[nodiscard]] std::string sqlIn(std::string_view column, const std::vector<std::string>& values);
// column >= 'start' AND column < 'end'
[[nodiscard]] std::string windowPredicate(std::string_view column, const QueryWindow& window);
// startColumn = 'start' AND endColumn = 'end'
[[nodiscard]] std::string exactPeriodPredicate(std::string_view startColumn, std::string_view endColumn,
                                                           const QueryWindow& window);
// One statement per window joined by UNION ALL lines, then the ORDER BY line.
[[nodiscard]] std::string unionWindows(
    const std::vector<QueryWindow>& windows,
    const std::function<std::string(const QueryWindow&)>& builder, std::string_view orderBy);

}  // namespace sellbox::app::businessdata
