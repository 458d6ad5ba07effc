// Executes one prepared collect run: proves the store whose data is
// collected (the seller's own account id), runs every dataset in plan
// order, keeps a dataset that waits for a remote task resumable, saves the
// manifest after each step and, once every dataset is verified ready,
// publishes manifest.json with the sync requests.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "ctx/fwd.hpp"
#include "storeengine/catalog/capabilities.hpp"
#include "storeengine/shared/collect_checkpoint.hpp"
#include "storeengine/collect/collect_run.hpp"
#include "storeengine/plans/execution_plan.hpp"
#include "storeengine/planner_deps.hpp"
#include "storeengine/workspace.hpp"
#include "errors/error.hpp"

namespace sellbox::storeengine {

// Updates `run` in place (manifest, status, flags and, when ready, the
// manifest paths). An error and a "pending" status without one are both
// normal outcomes of an unfinished run.
[[nodiscard]] std::expected<void, errors::Error> executeLocalStoreAnalyticsRun(const ctx::Context& context,
                                                                               LocalStoreAnalyticsCollectRun& run,
                                                                               const LocalStoreAnalyticsPlannerDeps& deps);

// The own account id: fetched and stored on a first run, proved again
// against the runtime on resumption.
[[nodiscard]] std::expected<std::string, errors::Error> ensureLocalStoreAnalyticsIdentity(
    const ctx::Context& context, LocalStoreAnalyticsCollectRun& run, const LocalStoreAnalyticsPlannerDeps& deps);

struct LocalStoreAnalyticsCurrentIdentity {
  std::string ZelID;
  std::string CommandPath;
  std::string SchemaHash;
};

// One identity call; `invoker` may be null (source unavailable).
[[nodiscard]] std::expected<LocalStoreAnalyticsCurrentIdentity, errors::Error> currentLocalStoreAnalyticsSourceIdentity(
    const ctx::Context& context, LocalStoreAnalyticsSourceInvoker* invoker,
    const LocalStoreAnalyticsSourceAdapter& identityAdapter,
    const std::optional<LocalStoreAnalyticsSourceSelection>& expectedSelection);

// Only with an incremental base: its stored identity must be `zelID`.
[[nodiscard]] std::expected<void, errors::Error> compareLocalStoreAnalyticsBaseZelID(
    const LocalStoreAnalyticsWorkspace& workspace, const std::string& zelID,
    const LocalStoreAnalyticsExecutionPlan& plan);

}  // namespace sellbox::storeengine
