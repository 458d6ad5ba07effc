// The page loop of one variant of one source adapter within a collect run:
// every page is proved before it counts and stored byte for byte, and the
// checkpoint is saved before each request, so a crash or failure repeats at
// most one page on resume. A page announcing an async task hands over to the
// task waiter, or under the "detach" policy leaves the variant pending.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>

#include "ctx/fwd.hpp"
#include "storeengine/collect/collect_run.hpp"
#include "storeengine/plans/execution_plan.hpp"
#include "storeengine/planner_deps.hpp"
#include "storeengine/shared/collect_manifest.hpp"
#include "storeengine/sources/payload_contract.hpp"
#include "storeengine/sources/source_pages.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storeengine {

// Pages one adapter call may request; the next request is never made.
inline constexpr std::int64_t kLocalStoreAnalyticsMaxSourcePages = 10000;

// Fetches one variant starting from `params`. `entry` is the dataset's
// entry in run.Manifest and holds the live checkpoint. True: the variant is
// exhausted or its task succeeded; false without error: the task was left
// detached in the checkpoint. `maxPages` is the safety limit (tests lower it).
[[nodiscard]] std::expected<bool, errors::Error> executeLocalStoreAnalyticsAdapter(
    const ctx::Context& context, LocalStoreAnalyticsCollectRun& run, LocalStoreAnalyticsDatasetManifest& entry,
    const LocalStoreAnalyticsSourceAdapter& adapter, const jsonstrict::Value& params,
    const LocalStoreAnalyticsPlanDataset& dataset,
    const LocalStoreAnalyticsPlannerDeps& deps, std::int64_t maxPages = kLocalStoreAnalyticsMaxSourcePages);

}  // namespace sellbox::storeengine
