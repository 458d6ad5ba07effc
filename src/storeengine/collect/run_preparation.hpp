// Freezes a collect run before it touches any source: which datasets, over
// which windows and in which way, with which adapters and policy, written
// as execution-plan.json with its plan hash and the skeleton
// manifest.partial.json; or reopens an unfinished run whose persisted plan
// still validates.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storeengine/shared/collect_manifest.hpp"
#include "storeengine/collect/collect_run.hpp"
#include "storeengine/plans/execution_plan.hpp"
#include "storeengine/planner_deps.hpp"
#include "storeengine/workspace.hpp"
#include "errors/error.hpp"

namespace sellbox::storeengine {

// `options` were accepted by the collect options checks (or the prepare
// pool's own).
[[nodiscard]] std::expected<LocalStoreAnalyticsPreparedRun, errors::Error> prepareLocalStoreAnalyticsRun(
    const LocalStoreAnalyticsPlannerDeps& deps, const LocalStoreAnalyticsCollectOptions& options);

// Changes nothing on disk.
[[nodiscard]] std::expected<LocalStoreAnalyticsPreparedRun, errors::Error> resumeLocalStoreAnalyticsRun(
    const LocalStoreAnalyticsWorkspace& workspace, std::string_view resumeManifestPath);

// `base` is the incremental base manifest (null in a full run).
[[nodiscard]] std::expected<std::vector<LocalStoreAnalyticsPlanDataset>, errors::Error>
buildLocalStoreAnalyticsPlanDatasets(const std::optional<std::string>& startDate, const std::string& endDate,
                                     const LocalStoreAnalyticsCollectOptions& options,
                                     const LocalStoreAnalyticsManifest* base);

// The manifest entry of a dataset that no collection has started yet: the
// plan's shape, modes, keys and windows, status "planned".
[[nodiscard]] LocalStoreAnalyticsDatasetManifest newLocalStoreAnalyticsDatasetManifest(
    const LocalStoreAnalyticsPlanDataset& dataset);

// "lsa_YYYYMMDDTHHMMSSZ_" + four random bytes as eight lower-case hex digits.
[[nodiscard]] std::expected<std::string, errors::Error> newLocalStoreAnalyticsRunID(
    std::chrono::system_clock::time_point at, const LocalStoreAnalyticsRandomSource& random);

// Hours, minutes and seconds with leading zero units left out (30m0s,
// 1m30s, 10m0s), a decimal fraction of seconds as needed, ms/us/ns below
// one second.
[[nodiscard]] std::string formatLocalStoreAnalyticsDuration(std::chrono::nanoseconds duration);

}  // namespace sellbox::storeengine
