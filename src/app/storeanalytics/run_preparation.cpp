/*
 * Answers the calls that prepare or resume a run, build its dataset list and make its ID. These
 * return an internal error without reading options, workspace, clock or random source, so no
 * partial run reaches the caller.
 */
#include "app/storeanalytics/run_preparation.hpp"

#include <nlohmann/json.hpp>

namespace sellbox::app::storeanalytics {

std::expected<localStoreAnalyticsPreparedRun, errors::Error> prepareLocalStoreAnalyticsRun(
    const localStoreAnalyticsPlannerDeps&, const localStoreAnalyticsCollectOptions&) {
  return std::unexpected(errors::NewInternal("not built yet"));
}

std::expected<localStoreAnalyticsPreparedRun, errors::Error> resumeLocalStoreAnalyticsRun(
    const localStoreAnalyticsWorkspace&, std::string_view) {
  return std::unexpected(errors::NewInternal("not built yet"));
}

// The manifest pointer is not dereferenced; null and non-null give the same error.
std::expected<std::vector<localStoreAnalyticsPlanDataset>, errors::Error> buildLocalStoreAnalyticsPlanDatasets(
    const std::optional<std::string>&, const std::string&, const localStoreAnalyticsCollectOptions&,
    const localStoreAnalyticsManifest*) {
  return std::unexpected(errors::NewInternal("not built yet"));
}

std::expected<std::string, errors::Error> newLocalStoreAnalyticsRunID(std::chrono::system_clock::time_point,
                                                                     const localStoreAnalyticsRandomSource&) {
  return std::unexpected(errors::NewInternal("not built yet"));
}

// Gives an empty text for every duration, zero and negative ones included.
std::string formatLocalStoreAnalyticsDuration(std::chrono::nanoseconds) { return ""; }

}  // namespace sellbox::app::storeanalytics
