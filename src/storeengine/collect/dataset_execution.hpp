// Collects one dataset of a collect run: every adapter of the plan dataset
// in order, every variant of it through the page loop, the manifest saved
// after every variant and adapter. A finished dataset is either proved
// empty (an empty trade order list) or finalised and given its observed
// watermark.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "ctx/fwd.hpp"
#include "storeengine/shared/collect_checkpoint.hpp"
#include "storeengine/collect/collect_run.hpp"
#include "storeengine/plans/execution_plan.hpp"
#include "storeengine/planner_deps.hpp"
#include "errors/error.hpp"

namespace sellbox::storeengine {

// The marker a dataset returns when it stopped with a detached task; its
// text is "local store analytics source task pending".
[[nodiscard]] errors::Error errLocalStoreAnalyticsSourceTaskPending();
// Whether the chain carries that marker (also when wrapped).
[[nodiscard]] bool isLocalStoreAnalyticsSourceTaskPending(const errors::Error& err);

// Trade orders whose checkpoint saw no item and whose bound offset total
// is 0.
[[nodiscard]] bool localStoreAnalyticsDatasetProvedNoData(const LocalStoreAnalyticsCheckpoint* checkpoint,
                                                          const LocalStoreAnalyticsPlanDataset& dataset);

// Plan dataset `index` and manifest dataset `index` describe the same
// dataset. Returns the pending marker for a detached task.
[[nodiscard]] std::expected<void, errors::Error> executeLocalStoreAnalyticsDataset(
    const ctx::Context& context, LocalStoreAnalyticsCollectRun& run, std::size_t index, const std::string& zelID,
    const LocalStoreAnalyticsPlannerDeps& deps);

}  // namespace sellbox::storeengine
