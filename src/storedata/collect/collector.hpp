// The fetch-all-data collection of the analysis brief: one pass over every
// read-only source of one store for one date window, each raw answer handed
// to its section's trimmer, and two documents out: the compact result and
// the raw document written as full_results.json. Failed calls never fail
// the collection; they become lines of "errors" / "warnings" and move
// "status".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storedata/executor.hpp"
#include "errors/error.hpp"
#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"

// cobracmd::Command, executor::Runner and ir::Catalog come declared with the
// executor.
namespace sellbox::storedata {

// One per command; dates are YYYY-MM-DD texts. The run fills defaults in
// place (see the command's flags).
struct AnalysisBriefFetchOptions {
  std::string DataCompassyDate;           // anchor: latest store-analytics partition
  std::string DataCompassySevenDaysAgo;   // start of the seven-day window
  std::string DataCompassyThirtyDaysAgo;  // start of a 30-day window; may stay empty
  std::string Yesterday;                  // fallback for the anchor
  std::string SevenDaysAgo;               // fallback for the seven-day start
  std::string StartDate;                  // window start (anchor when empty)
  std::string EndDate;                    // window end (anchor when empty)
  std::string ReportStartDate;            // report window (the window when empty)
  std::string ReportEndDate;
  std::string ComparisonStartDate;  // comparison window (previous period when both empty)
  std::string ComparisonEndDate;
  std::string OutputDir;  // directory of full_results.json; ".sellbox_tmp" when empty
  bool Brief = false;
  bool UseTradeStatusCounts = false;  // true: trade totals by status; false: page an order snapshot
};

// What one collection returns.
struct AnalysisBriefCollection {
  jsonstrict::Value result;  // the compact result document
  jsonstrict::Value raw;     // the raw document (full_results.json)
  AnalysisBriefMetricsSnapshot metrics;
};

// The whole collection. Never fails; see the header comment.
[[nodiscard]] AnalysisBriefCollection collectAnalysisBriefAllData(cobracmd::Command* cmd, const ir::Catalog* cat,
                                                                 std::shared_ptr<executor::Runner> runner,
                                                                 const AnalysisBriefFetchOptions& opts);

// The collection with trade status counts on, then full_results.json
// written into opts.OutputDir; result "full_result_path" and the metrics'
// full-result path and size are set. Only the write fails it.
struct AnalysisBriefFetchResult {
  jsonstrict::Value result;
  AnalysisBriefMetricsSnapshot metrics;
};
[[nodiscard]] std::expected<AnalysisBriefFetchResult, errors::Error> fetchAnalysisBriefAllData(
    cobracmd::Command* cmd, const ir::Catalog* cat, std::shared_ptr<executor::Runner> runner,
    const AnalysisBriefFetchOptions& opts);

// Writes `raw` as compact sorted-key JSON (<, >, & escaped, no trailing
// newline) to <dir>/full_results.json, creating the directory; a blank dir
// is ".sellbox_tmp", a relative one is taken from the working directory.
// Returns the absolute path with "/" separators.
[[nodiscard]] std::expected<std::string, errors::Error> writeAnalysisBriefFullResults(std::string_view dir,
                                                                                      const jsonstrict::Value& raw);

// The core fan-out: only "advisor" is called. A blank account id calls
// nothing and gives the single error "advisor: 主账号 zelId 不可用".
struct AnalysisBriefCoreResults {
  std::map<std::string, jsonstrict::Value> results;
  std::vector<std::string> errors;
};
[[nodiscard]] AnalysisBriefCoreResults fetchAnalysisBriefCore(const AnalysisBriefExecutor& ex, std::string_view start,
                                                              std::string_view end, std::string_view statisticsType,
                                                              std::string_view zelID);

// The extra table as sent (dates resolved, ads temp table named, member
// removed, advisor calls dropped without an account id, trade calls added).
[[nodiscard]] AnalysisBriefSourceCalls analysisBriefExtraCallTable(
    std::string_view start, std::string_view end, std::string_view reportStart, std::string_view reportEnd,
    std::string_view zelID, std::string_view comparisonStart, std::string_view comparisonEnd,
    bool useTradeStatusCounts);
// Runs that table: every trade call at once beside 6 workers for the rest.
[[nodiscard]] AnalysisBriefCallResults fetchAnalysisBriefExtra(
    const AnalysisBriefExecutor& ex, std::string_view start, std::string_view end, std::string_view reportStart,
    std::string_view reportEnd, std::string_view zelID, std::string_view comparisonStart,
    std::string_view comparisonEnd, bool useTradeStatusCounts);
// The calls that need the member list (recent conversations, "im").
[[nodiscard]] AnalysisBriefCallResults fetchAnalysisBriefDependent(const AnalysisBriefExecutor& ex,
                                                                   const jsonstrict::Value& member);

// "ADS_BRIEF_" + 26 base32 characters from a cryptographic source.
[[nodiscard]] std::string newAnalysisBriefAdsTempTableName();

// Percentage change per metric key, two decimals; null where the previous
// value is 0 and the current is not; keys absent/null on a side left out.
[[nodiscard]] jsonstrict::Value computeCycleCrc(const jsonstrict::Value& current, const jsonstrict::Value& previous);

// Whether one core section counts as empty (null; an object with a zero
// "total_count" or a null "uvCnt").
[[nodiscard]] bool analysisBriefEmptyCore(const jsonstrict::Value& section);
// The store summary and the order section as the status rules see them: an
// empty store summary holds no data, and order counts that are all zero
// stand for an empty order section.
[[nodiscard]] jsonstrict::Value analysisBriefAdvisorCoreView(const jsonstrict::Value& advisor);
[[nodiscard]] jsonstrict::Value analysisBriefOrdersCoreView(const jsonstrict::Value& orders);
// The final status: "failed" stays; all core empty without errors
// "no_data_found"; any error "partial_success"; empty/"in_progress"
// "success"; otherwise unchanged.
[[nodiscard]] std::string finalizeAnalysisBriefStatus(const jsonstrict::Value& status, std::size_t errorCount,
                                                      const std::vector<jsonstrict::Value>& coreSections);

}  // namespace sellbox::storedata
