// The frozen data plan: one data requirement decided against the catalog and
// an as-of date into exact datasets, half-open windows and coverage
// requirements, bound by a SHA-256 over its own content; its reader, which
// refuses edited plans and plans made against another catalog; and the
// summary and coverage request derived from it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "storeengine/catalog/catalog.hpp"
#include "storeengine/plans/requirement.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storeengine {

inline constexpr std::string_view localStoreAnalyticsDataPlanSchema = "local-store-analytics-data-plan/v1";
inline constexpr std::string_view localStoreAnalyticsCoverageRequestSchema = "local-data-coverage-request/v1";
inline constexpr std::string_view localStoreAnalyticsDefaultNamespace = "veltrix_store";
inline constexpr std::string_view localStoreAnalyticsPlanNextAction =
    "Run sellbox workflow local-store-analytics prepare with --plan set to plan_path; do not call "
    "local_data_check_coverage or reconstruct requirements.";

struct localStoreAnalyticsDateResolution {
  std::string Policy;  // "strict" or "latest_complete"
  std::string RequestedAsOf;
  std::string LatestCompleteEndExclusive;
  bool FallbackApplied = false;

  bool operator==(const localStoreAnalyticsDateResolution&) const = default;
};

// What the host store must hold for one dataset; the three fresh fields are
// empty or all set.
struct localStoreAnalyticsCoverageRequirement {
  std::string Dataset;
  std::string Start;
  std::string EndExclusive;
  std::string FreshAfter;  // RFC 3339 UTC instant
  std::string FreshStart;
  std::string FreshEndExclusive;

  bool operator==(const localStoreAnalyticsCoverageRequirement&) const = default;
};

struct localStoreAnalyticsPlannedDataset {
  localStoreAnalyticsCatalogDataset Catalog;
  std::vector<localStoreAnalyticsHalfOpenWindow> RequestedWindows;
  std::vector<localStoreAnalyticsHalfOpenWindow> Windows;
  localStoreAnalyticsCoverageRequirement CoverageRequirement;

  bool operator==(const localStoreAnalyticsPlannedDataset&) const = default;
};

struct localStoreAnalyticsDataPlan {
  std::string Schema;
  std::string PlanHash;
  std::string Namespace;  // empty as planned
  std::string CatalogSchema;
  std::string RequirementHash;
  std::string Timezone;
  std::string AsOf;
  localStoreAnalyticsDateResolution DateResolution;
  std::vector<std::string> SourceDatasets;
  std::vector<localStoreAnalyticsPlannedDataset> Datasets;  // ascending by catalog id
  std::string OriginalQuestion;
  std::vector<std::string> AnalysisLimitations;
  std::string ReportKind;

  bool operator==(const localStoreAnalyticsDataPlan&) const = default;
};

struct localStoreAnalyticsDataPlanSummary {
  std::string Schema;
  std::string PlanHash;
  std::string Timezone;
  std::string AsOf;
  localStoreAnalyticsDateResolution DateResolution;
  std::string PlanPath;
  std::vector<std::string> Datasets;
  std::string NextAction;
};

struct localStoreAnalyticsCoverageRequest {
  std::string Schema;
  std::string Namespace;
  std::string RequestID;
  std::string OutputPath;
  std::vector<localStoreAnalyticsCoverageRequirement> Requirements;
};

struct localStoreAnalyticsWindowBounds {
  std::string Start;
  std::string EndExclusive;
};

// Freezes the requirement against the catalog and the as-of date
// (YYYY-MM-DD). The same inputs and catalog always give the same plan.
[[nodiscard]] std::expected<localStoreAnalyticsDataPlan, errors::Error> planLocalStoreAnalyticsRequirement(
    const localStoreAnalyticsDataRequirement& requirement, std::string_view asOf);

// SHA-256 (64 lowercase hex) of the plan's compact encoding with plan_hash
// blanked.
[[nodiscard]] std::expected<std::string, errors::Error> hashLocalStoreAnalyticsDataPlan(
    const localStoreAnalyticsDataPlan& plan);

// A copy with the trimmed namespace set and the hash recomputed.
[[nodiscard]] std::expected<localStoreAnalyticsDataPlan, errors::Error> bindLocalStoreAnalyticsPlanNamespace(
    const localStoreAnalyticsDataPlan& plan, std::string_view nameSpace);

// The plan in the file (bare, or the data of a success envelope), fully
// checked against its hash and the current catalog. A read failure is
// returned unchanged.
[[nodiscard]] std::expected<localStoreAnalyticsDataPlan, errors::Error> readLocalStoreAnalyticsDataPlan(
    const std::string& path);
// The same checks over bytes in hand.
[[nodiscard]] std::expected<localStoreAnalyticsDataPlan, errors::Error> decodeLocalStoreAnalyticsDataPlan(
    std::string_view bytes);

[[nodiscard]] localStoreAnalyticsDataPlanSummary summarizeLocalStoreAnalyticsDataPlan(
    std::string_view planPath, const localStoreAnalyticsDataPlan& plan);

[[nodiscard]] localStoreAnalyticsCoverageRequest buildLocalStoreAnalyticsCoverageRequestWithOutputPath(
    std::string_view outputPath, const localStoreAnalyticsDataPlan& plan);

// Earliest start and latest exclusive end (by text) of the windows; every
// window must be a valid non-empty date interval, and the list not empty.
[[nodiscard]] std::expected<localStoreAnalyticsWindowBounds, errors::Error> localStoreAnalyticsHalfOpenWindowBounds(
    const std::vector<localStoreAnalyticsHalfOpenWindow>& windows);

// JSON forms, keys in declared order, empty optional keys left out (the
// file writer sorts keys itself).
[[nodiscard]] jsonstrict::Value localStoreAnalyticsHalfOpenWindowJSON(const localStoreAnalyticsHalfOpenWindow& w);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsCoverageRequirementJSON(
    const localStoreAnalyticsCoverageRequirement& c);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsDataPlanJSON(const localStoreAnalyticsDataPlan& plan);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsDataPlanSummaryJSON(const localStoreAnalyticsDataPlanSummary& s);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsCoverageRequestJSON(const localStoreAnalyticsCoverageRequest& r);

}  // namespace sellbox::storeengine
