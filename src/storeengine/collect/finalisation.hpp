// Finalisation of a dataset whose raw pages are all collected: which pages
// the bundle builder imports, and for products and chat diagnostics one
// aggregate file built from the pages. Also the one verified way to read a
// raw page back. A refusal leaves the dataset manifest unchanged.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "storeengine/atomic_files.hpp"
#include "storeengine/shared/collect_manifest.hpp"
#include "storeengine/plans/execution_plan.hpp"
#include "storeengine/workspace.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storeengine {

// The page the reference names, bound by its byte count and SHA-256 (label
// "source artifact") and decoded as exactly one JSON value with exact
// numbers. Failures come back as the callee reports them.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> readLocalStoreAnalyticsArtifactPayload(
    const LocalStoreAnalyticsWorkspace& workspace, const LocalStoreAnalyticsFileReference& reference);

// Every diagnostics page (shop, account, quality; importable or not) must be
// one expected call of the dataset's effective window, valid and dated as
// asked, and every expected call must be seen exactly once. Returns the
// window dates.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> validateLocalStoreAnalyticsDiagnosticSourceCoverage(
    const LocalStoreAnalyticsWorkspace& workspace, const LocalStoreAnalyticsDatasetManifest& dataset);

// The collect run being finalised: its workspace and its run directory
// (workspace-relative).
struct LocalStoreAnalyticsArtifactRun {
  LocalStoreAnalyticsWorkspace Workspace;
  std::string RunDir;
};

// What building an aggregate learnt of its pages while each was in hand, so
// that the aggregate of a long run need not be read back whole.
struct LocalStoreAnalyticsArtifactSummary {
  // Set by the product snapshot: every page it holds passes the product
  // completeness test (the test over the whole snapshot gives the same), and
  // the snapshot's metricDate.
  bool ProductSnapshot = false;
  bool ProductRowsComplete = false;
  std::string MetricDate;
};

// Chooses the dataset's importable pages (or builds its aggregate) and
// updates `dataset` in place; `summary`, when given, receives what the
// aggregate's pages showed.
[[nodiscard]] std::expected<void, errors::Error> finalizeLocalStoreAnalyticsArtifacts(
    const LocalStoreAnalyticsArtifactRun& run, LocalStoreAnalyticsDatasetManifest& dataset,
    const LocalStoreAnalyticsPlanDataset& planDataset, LocalStoreAnalyticsArtifactSummary* summary = nullptr);

// Exactly one importable page of `adapter` becomes the only source path.
[[nodiscard]] std::expected<void, errors::Error> selectSingleLocalStoreAnalyticsArtifact(
    LocalStoreAnalyticsDatasetManifest& dataset, std::string_view adapter);

// Every importable buyer-region page names its dimension; unless partial
// data is tolerated, the three base dimensions come in equal numbers.
[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsBuyerArtifacts(
    const LocalStoreAnalyticsDatasetManifest& dataset);

[[nodiscard]] std::expected<void, errors::Error> aggregateLocalStoreAnalyticsProductSnapshot(
    const LocalStoreAnalyticsArtifactRun& run, LocalStoreAnalyticsDatasetManifest& dataset,
    const LocalStoreAnalyticsPlanDataset& planDataset, LocalStoreAnalyticsArtifactSummary* summary = nullptr);

[[nodiscard]] std::expected<void, errors::Error> aggregateLocalStoreAnalyticsDiagnostics(
    const LocalStoreAnalyticsArtifactRun& run, LocalStoreAnalyticsDatasetManifest& dataset,
    const LocalStoreAnalyticsPlanDataset& planDataset);

// Whether the three chat-diagnostics aggregates carry their business keys.
[[nodiscard]] bool localStoreAnalyticsDiagnosticAggregateComplete(const jsonstrict::Value& shop,
                                                                  const jsonstrict::Value& account,
                                                                  const jsonstrict::Value& quality);

// Writes raw/<dataset>/aggregate_<name>.json under the run directory and
// returns its importable reference (Path workspace-relative).
[[nodiscard]] std::expected<LocalStoreAnalyticsFileReference, errors::Error> writeLocalStoreAnalyticsAggregate(
    const LocalStoreAnalyticsArtifactRun& run, const LocalStoreAnalyticsDatasetManifest& dataset,
    std::string_view aggregateName, const jsonstrict::Value& document);

}  // namespace sellbox::storeengine
