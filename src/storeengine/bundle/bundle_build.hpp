// Bundles from collect runs: the part bundle one ready collect manifest
// gives (its sync requests' verified pages normalised, filtered to each
// dataset's window, de-duplicated by business keys), and the combination
// of a prepare run's part bundles into the final bundle with its prepare
// manifest.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storeengine/bundle/bundle.hpp"
#include "storeengine/catalog/catalog.hpp"
#include "storeengine/fwd.hpp"
#include "storeengine/plans/data_plan.hpp"
#include "storeengine/sources/raw_pages.hpp"
#include "storeengine/workspace.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storeengine {

// --- from one collect manifest (bundle_build.cpp) ---

[[nodiscard]] std::expected<LocalStoreAnalyticsPrepareResult, errors::Error>
buildLocalStoreAnalyticsBundleFromManifestForNamespace(const LocalStoreAnalyticsWorkspace& workspace,
                                                       const std::string& manifestAbsolutePath,
                                                       const std::string& manifestRelativePath,
                                                       const std::string& outputDir,
                                                       const std::string& providerVersion,
                                                       const std::string& bundleNamespace);

struct LocalStoreAnalyticsSyncRequestPayloads {
  std::vector<jsonstrict::Value> Payloads;  // in source-path order
  std::string SourceHash;                   // 64 lower-case hex digits
};
[[nodiscard]] std::expected<LocalStoreAnalyticsSyncRequestPayloads, errors::Error>
readLocalStoreAnalyticsSyncRequestPayloads(const LocalStoreAnalyticsWorkspace& workspace,
                                           const LocalStoreAnalyticsSyncRequest& request);

// `dataset` is the catalog dataset the rows belong to: its partition field
// and apply mode decide whether and how rows are filtered.
[[nodiscard]] std::expected<std::vector<jsonstrict::Value>, errors::Error> filterLocalStoreAnalyticsBundleRowsToWindow(
    const std::vector<jsonstrict::Value>& rows, const std::optional<std::string>& startDay, const std::string& endDay,
    const LocalStoreAnalyticsCatalogDataset& dataset);
[[nodiscard]] std::expected<std::vector<jsonstrict::Value>, errors::Error> uniqueLocalStoreAnalyticsBundleRows(
    const std::vector<jsonstrict::Value>& rows, const std::vector<std::string>& businessKeys);
[[nodiscard]] bool localStoreAnalyticsBuyerCoverageProvesEmpty(const std::vector<jsonstrict::Value>& rows,
                                                               const std::vector<std::string>& dimensions);

// The part-bundle reader, readLocalStoreAnalyticsPreparePartBundle, lives in
// bundle.hpp.
[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsPreparePart(
    const LocalStoreAnalyticsWorkspace& workspace, const LocalStoreAnalyticsPrepareResult& part);

// --- combining part bundles (bundle_combine.cpp) ---

[[nodiscard]] std::expected<LocalStoreAnalyticsPrepareResult, errors::Error> combineLocalStoreAnalyticsPrepareResults(
    const LocalStoreAnalyticsWorkspace& workspace, const std::vector<LocalStoreAnalyticsPrepareResult>& parts,
    const std::string& outputDir, const std::string& providerVersion, const std::vector<std::string>& requiredIDs,
    const LocalStoreAnalyticsDataPlan& plan);

struct LocalStoreAnalyticsRequestedBoundsResult {
  std::string Start;
  std::string EndExclusive;
};
[[nodiscard]] std::expected<LocalStoreAnalyticsRequestedBoundsResult, errors::Error> localStoreAnalyticsRequestedBounds(
    const std::vector<std::string>& datasetIDs, const LocalStoreAnalyticsDataPlan& plan);

}  // namespace sellbox::storeengine
