/*
 * Answers the dataset execution calls with constants. No error is recognised as a pending source
 * task, not even the one made here, and no dataset counts as proved empty. Execution returns an
 * internal error without touching the run, so callers must handle that result for every dataset
 * index.
 */
#include "app/storeanalytics/dataset_execution.hpp"

#include <nlohmann/json.hpp>

namespace sellbox::app::storeanalytics {

errors::Error errLocalStoreAnalyticsSourceTaskPending() {
  return errors::New("local store analytics source task pending");
}
bool isLocalStoreAnalyticsSourceTaskPending(const errors::Error&) { return false; }

bool localStoreAnalyticsDatasetProvedNoData(const localStoreAnalyticsCheckpoint*,
                                            const localStoreAnalyticsPlanDataset&) {
  return false;
}

std::expected<void, errors::Error> executeLocalStoreAnalyticsDataset(const ctx::Context&,
                                                                     localStoreAnalyticsCollectRun&, std::size_t,
                                                                     const std::string&,
                                                                     const localStoreAnalyticsPlannerDeps&) {
  return std::unexpected(errors::NewInternal("not built yet"));
}

}  // namespace sellbox::app::storeanalytics
