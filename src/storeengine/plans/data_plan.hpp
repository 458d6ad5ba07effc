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

struct LocalStoreAnalyticsDateResolution {
  std::string Policy;  // "strict" or "latest_complete"
  std::string RequestedAsOf;
  std::string LatestCompleteEndExclusive;
  bool FallbackApplied = false;

  bool operator==(const LocalStoreAnalyticsDateResolution&) const = default;
};

// What the host store must hold for one dataset; the three fresh fields are
// empty or all set.
struct LocalStoreAnalyticsCoverageRequirement {
  std::string Dataset;
  std::string Start;
  std::string EndExclusive;
  std::string FreshAfter;  // RFC 3339 UTC instant
  std::string FreshStart;
  std::string FreshEndExclusive;

  bool operator==(const LocalStoreAnalyticsCoverageRequirement&) const = default;
};

struct LocalStoreAnalyticsPlannedDataset {
  LocalStoreAnalyticsCatalogDataset Catalog;
  std::vector<LocalStoreAnalyticsHalfOpenWindow> RequestedWindows;
  std::vector<LocalStoreAnalyticsHalfOpenWindow> Windows;
  LocalStoreAnalyticsCoverageRequirement CoverageRequirement;

  bool operator==(const LocalStoreAnalyticsPlannedDataset&) const = default;
};

struct LocalStoreAnalyticsDataPlan {
  std::string Schema;
  std::string PlanHash;
  std::string Namespace;  // empty as planned
  std::string CatalogSchema;
  std::string RequirementHash;
  std::string Timezone;
  std::string AsOf;
  LocalStoreAnalyticsDateResolution DateResolution;
  std::vector<std::string> SourceDatasets;
  std::vector<LocalStoreAnalyticsPlannedDataset> Datasets;  // ascending by catalog id
  std::string OriginalQuestion;
  std::vector<std::string> AnalysisLimitations;
  std::string ReportKind;

  bool operator==(const LocalStoreAnalyticsDataPlan&) const = default;
};

struct LocalStoreAnalyticsDataPlanSummary {
  std::string Schema;
  std::string PlanHash;
  std::string Timezone;
  std::string AsOf;
  LocalStoreAnalyticsDateResolution DateResolution;
  std::string PlanPath;
  std::vector<std::string> Datasets;
  std::string NextAction;
};

struct LocalStoreAnalyticsCoverageRequest {
  std::string Schema;
  std::string Namespace;
  std::string RequestID;
  std::string OutputPath;
  std::vector<LocalStoreAnalyticsCoverageRequirement> Requirements;
};

struct LocalStoreAnalyticsWindowBounds {
  std::string Start;
  std::string EndExclusive;
};

// Freezes the requirement against the catalog and the as-of date
// (YYYY-MM-DD). The same inputs and catalog always give the same plan.
[[nodiscard]] std::expected<LocalStoreAnalyticsDataPlan, errors::Error> planLocalStoreAnalyticsRequirement(
    const LocalStoreAnalyticsDataRequirement& requirement, std::string_view asOf);

// SHA-256 (64 lowercase hex) of the plan's compact encoding with plan_hash
// blanked.
[[nodiscard]] std::expected<std::string, errors::Error> hashLocalStoreAnalyticsDataPlan(
    const LocalStoreAnalyticsDataPlan& plan);

// A copy with the trimmed namespace set and the hash recomputed.
[[nodiscard]] std::expected<LocalStoreAnalyticsDataPlan, errors::Error> bindLocalStoreAnalyticsPlanNamespace(
    const LocalStoreAnalyticsDataPlan& plan, std::string_view nameSpace);

// The plan in the file (bare, or the data of a success envelope), fully
// checked against its hash and the current catalog. A read failure is
// returned unchanged.
[[nodiscard]] std::expected<LocalStoreAnalyticsDataPlan, errors::Error> readLocalStoreAnalyticsDataPlan(
    const std::string& path);
// The same checks over bytes in hand.
[[nodiscard]] std::expected<LocalStoreAnalyticsDataPlan, errors::Error> decodeLocalStoreAnalyticsDataPlan(
    std::string_view bytes);

[[nodiscard]] LocalStoreAnalyticsDataPlanSummary summarizeLocalStoreAnalyticsDataPlan(
    std::string_view planPath, const LocalStoreAnalyticsDataPlan& plan);

[[nodiscard]] LocalStoreAnalyticsCoverageRequest buildLocalStoreAnalyticsCoverageRequestWithOutputPath(
    std::string_view outputPath, const LocalStoreAnalyticsDataPlan& plan);

// Earliest start and latest exclusive end (by text) of the windows; every
// window must be a valid non-empty date interval, and the list not empty.
[[nodiscard]] std::expected<LocalStoreAnalyticsWindowBounds, errors::Error> localStoreAnalyticsHalfOpenWindowBounds(
    const std::vector<LocalStoreAnalyticsHalfOpenWindow>& windows);

// JSON forms, keys in declared order, empty optional keys left out (the
// file writer sorts keys itself).
[[nodiscard]] jsonstrict::Value localStoreAnalyticsHalfOpenWindowJSON(const LocalStoreAnalyticsHalfOpenWindow& w);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsCoverageRequirementJSON(
    const LocalStoreAnalyticsCoverageRequirement& c);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsDataPlanJSON(const LocalStoreAnalyticsDataPlan& plan);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsDataPlanSummaryJSON(const LocalStoreAnalyticsDataPlanSummary& s);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsCoverageRequestJSON(const LocalStoreAnalyticsCoverageRequest& r);

}  // namespace sellbox::storeengine
