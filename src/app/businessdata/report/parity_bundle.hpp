// The fetch-all parity bundle: the eight canonical tables of the legacy
// store report, made from one fetch-all-data answer by the fetch-all
// translator, written as a local data bundle (version 2) with one coverage
// segment per table and a source hash that ties each table to the answer's
// sections, plus validation.json beside it.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "storeengine/bundle/bundle_values.hpp"
#include "storeengine/fwd.hpp"
#include "storeengine/shared/prepare_records.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storeengine {
struct LocalStoreAnalyticsCoverageRequirement;
}  // namespace sellbox::storeengine

namespace sellbox::app::businessdata {

inline constexpr std::string_view kFetchAllWorkflowVersion = "analysis-brief-fetch-all-data/v1";
inline constexpr std::string_view kFetchAllImporterVersion = "sellbox-business-data/fetch-all-data-v1";
inline constexpr std::string_view kFetchAllSourceTypePrefix = "sellbox:analysis-brief:fetch-all-data:";
inline constexpr std::string_view kFetchAllValidationSchema = "business-data-fetch-all-validation/v1";
inline constexpr std::string_view kFetchAllRunIDPrefix = "fetch_all_";

// Canonical dataset -> the fetch-all sections it is made from. Built once;
// ad_performance is listed but never part of the parity bundle.
[[nodiscard]] const std::map<std::string, std::vector<std::string>, std::less<>>& fetchAllLegacySections();

// The fourteen sections whose content identifies one fetch-all run.
[[nodiscard]] const std::vector<std::string>& fetchAllRunSections();

// What the bundle builder hands back: the required tables the translator did
// not produce or produced without a row inside their requirement (sorted;
// none of them is in the bundle) and the preparation result (status "ready" or
// "partial", workspace-relative bundle and validation paths, the ids written
// in order, the rows written).
struct FetchAllBundleOutcome {
  std::vector<std::string> MissingDatasets;
  storeengine::LocalStoreAnalyticsPrepareResult Result;
};

// Writes canonical/<id>.rows.json for every required table the translator
// produced with rows inside its requirement, then bundle.json and
// validation.json, all under the workspace-relative `bundleDir` (created
// 0700). A zero `runTime` means now.
// The first failure ends the build; files written before it stay. Errors are
// validation errors with the subreasons report_plan_namespace_mismatch,
// report_plan_dataset_mismatch, translation_partition_invalid,
// report_snapshot_stale, report_plan_window_invalid and
// report_translation_empty; path, limit and write errors pass unchanged.
[[nodiscard]] std::expected<FetchAllBundleOutcome, errors::Error> buildBusinessDataFetchAllBundle(
    const storeengine::LocalStoreAnalyticsWorkspace& workspace, const jsonstrict::Value& sourceResults,
    const storeengine::LocalStoreAnalyticsNormalizedRows& canonicalRows, std::string_view bundleDir,
    std::string_view providerVersion, std::chrono::system_clock::time_point runTime,
    const storeengine::LocalStoreAnalyticsDataPlan& internalPlan);

// SHA-256 (64 lowercase hex digits) of the compact, key-sorted JSON object
// holding those of `sections` that `sourceResults` has (absent ones left
// out, so no selection hashes "{}"). Fails only on a value JSON cannot carry.
[[nodiscard]] std::expected<std::string, errors::Error> hashBusinessDataFetchAllSources(
    const jsonstrict::Value& sourceResults, const std::vector<std::string>& sections);

struct FetchAllSegmentBounds {
  std::string Start;
  std::string EndExclusive;
  std::string Watermark;  // the last covered day, EndExclusive minus one

  bool operator==(const FetchAllSegmentBounds&) const = default;
};

// The dates one table's rows prove: the requirement's window, widened for
// snapshot tables (time grain "point" or apply mode "replace_snapshot", with
// a partition field) to the days of their rows. A snapshot whose newest row
// lies before the requested start is stale (report_snapshot_stale); a
// partition value that is not a YYYY-MM-DD date is
// translation_partition_invalid; an end that is not a date is
// report_plan_window_invalid.
[[nodiscard]] std::expected<FetchAllSegmentBounds, errors::Error> fetchAllCoverageSegment(
    const storeengine::LocalStoreAnalyticsCoverageRequirement& requirement,
    const std::vector<jsonstrict::Value>& rows, const storeengine::LocalStoreAnalyticsCatalogDataset& dataset);

// Rows whose partition date lies in [start, end_exclusive) of the
// requirement, in order; tables without a partition field and
// replace_snapshot tables keep every row. A partition value that is not a
// YYYY-MM-DD date fails (translation_partition_invalid).
[[nodiscard]] std::expected<std::vector<jsonstrict::Value>, errors::Error> filterLocalStoreAnalyticsBundleRowsToCoverage(
    const std::vector<jsonstrict::Value>& rows,
    const storeengine::LocalStoreAnalyticsCoverageRequirement& requirement,
    const storeengine::LocalStoreAnalyticsCatalogDataset& dataset);

}  // namespace sellbox::app::businessdata
