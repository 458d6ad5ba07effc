// Sources that answer with a remote task instead of data: deriving the task
// from a status-only page of an async adapter, the task state persisted in
// the checkpoint before anyone waits (so a detached, timed-out or killed
// run polls the same task again instead of submitting anew), the waiter
// that polls it, and the resumption that stores every poll response as a
// raw page.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ctx/fwd.hpp"
#include "storeengine/catalog/capabilities.hpp"
#include "storeengine/shared/collect_checkpoint.hpp"
#include "storeengine/shared/collect_manifest.hpp"
#include "storeengine/plans/execution_plan.hpp"
#include "storeengine/planner_deps.hpp"
#include "storeengine/sources/payload_contract.hpp"
#include "storeengine/workspace.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storeengine {

// The task announced by a status-only page of an async adapter: nullopt
// when the adapter is not async or the status is a success (the page is
// data). `checkpoint` may be null.
[[nodiscard]] std::expected<std::optional<localStoreAnalyticsSourceTask>, errors::Error>
localStoreAnalyticsSyntheticTask(const localStoreAnalyticsSourceAdapter& adapter, const jsonstrict::Value& params,
                                 const localStoreAnalyticsCheckpoint* checkpoint,
                                 const localStoreAnalyticsSourcePage& page);

// The running states of an adapter: its async block's list when not
// empty, else queued, submitted, started, executing, pending, running and
// processing.
[[nodiscard]] const std::vector<std::string>& localStoreAnalyticsRunningStates(
    const localStoreAnalyticsSourceAdapter& adapter);

// The state to persist for a task, submitted and updated at `at`.
[[nodiscard]] localStoreAnalyticsTaskState newLocalStoreAnalyticsTaskState(const localStoreAnalyticsSourceTask& task,
                                                                           localStoreAnalyticsInstant at);

using localStoreAnalyticsPollPageHandler =
    std::function<std::expected<void, errors::Error>(localStoreAnalyticsSourcePage& page)>;
using localStoreAnalyticsBeforePollStep = std::function<std::expected<void, errors::Error>()>;

struct localStoreAnalyticsTaskWaitOptions {
  localStoreAnalyticsTaskState* State = nullptr;  // updated in place (attempts, status)
  std::chrono::nanoseconds Timeout{0};
  localStoreAnalyticsWaiterDeps Deps{};
  localStoreAnalyticsPollPageHandler OnPoll{};
  std::vector<localStoreAnalyticsBeforePollStep> BeforePoll{};
};

// Polls the task until a success state (no error), a failure state, an
// unknown status, a failed poll or the timeout; sleeps a jittered backoff
// between polls and stops at once when the context is cancelled.
[[nodiscard]] std::expected<void, errors::Error> waitLocalStoreAnalyticsTask(
    const ctx::Context& context, localStoreAnalyticsSourceInvoker* invoker, const std::string& datasetID,
    const localStoreAnalyticsSourceAdapter& adapter, const localStoreAnalyticsTaskWaitOptions& options);

// What resuming a task needs of the collect run: the workspace, the frozen
// plan, the manifest the executor changes and the save of that manifest to
// the run's working manifest path.
struct localStoreAnalyticsTaskRun {
  const localStoreAnalyticsWorkspace* Workspace = nullptr;
  const localStoreAnalyticsExecutionPlan* Plan = nullptr;
  localStoreAnalyticsManifest* Manifest = nullptr;
  std::function<std::expected<void, errors::Error>(const localStoreAnalyticsManifest&)> Save{};
};

// Waits for the task in `entry`'s checkpoint (an entry of run.Manifest)
// until it succeeds; each poll adds one to the page sequence, saves the
// manifest and stores the response as a "poll" raw page.
[[nodiscard]] std::expected<void, errors::Error> resumeLocalStoreAnalyticsTask(
    const ctx::Context& context, const localStoreAnalyticsTaskRun& run, localStoreAnalyticsDatasetManifest& entry,
    const localStoreAnalyticsSourceAdapter& adapter, const localStoreAnalyticsPlanDataset& dataset,
    const localStoreAnalyticsPlannerDeps& deps);

}  // namespace sellbox::storeengine
