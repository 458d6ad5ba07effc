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
[[nodiscard]] std::expected<std::optional<LocalStoreAnalyticsSourceTask>, errors::Error>
localStoreAnalyticsSyntheticTask(const LocalStoreAnalyticsSourceAdapter& adapter, const jsonstrict::Value& params,
                                 const LocalStoreAnalyticsCheckpoint* checkpoint,
                                 const LocalStoreAnalyticsSourcePage& page);

// The running states of an adapter: its async block's list when not
// empty, else queued, submitted, started, executing, pending, running and
// processing.
[[nodiscard]] const std::vector<std::string>& localStoreAnalyticsRunningStates(
    const LocalStoreAnalyticsSourceAdapter& adapter);

// The state to persist for a task, submitted and updated at `at`.
[[nodiscard]] LocalStoreAnalyticsTaskState newLocalStoreAnalyticsTaskState(const LocalStoreAnalyticsSourceTask& task,
                                                                           LocalStoreAnalyticsInstant at);

using LocalStoreAnalyticsPollPageHandler =
    std::function<std::expected<void, errors::Error>(LocalStoreAnalyticsSourcePage& page)>;
using LocalStoreAnalyticsBeforePollStep = std::function<std::expected<void, errors::Error>()>;

struct LocalStoreAnalyticsTaskWaitOptions {
  LocalStoreAnalyticsTaskState* State = nullptr;  // updated in place (attempts, status)
  std::chrono::nanoseconds Timeout{0};
  LocalStoreAnalyticsWaiterDeps Deps{};
  LocalStoreAnalyticsPollPageHandler OnPoll{};
  std::vector<LocalStoreAnalyticsBeforePollStep> BeforePoll{};
};

// Polls the task until a success state (no error), a failure state, an
// unknown status, a failed poll or the timeout; sleeps a jittered backoff
// between polls and stops at once when the context is cancelled.
[[nodiscard]] std::expected<void, errors::Error> waitLocalStoreAnalyticsTask(
    const ctx::Context& context, LocalStoreAnalyticsSourceInvoker* invoker, const std::string& datasetID,
    const LocalStoreAnalyticsSourceAdapter& adapter, const LocalStoreAnalyticsTaskWaitOptions& options);

// What resuming a task needs of the collect run: the workspace, the frozen
// plan, the manifest the executor changes and the save of that manifest to
// the run's working manifest path.
struct LocalStoreAnalyticsTaskRun {
  const LocalStoreAnalyticsWorkspace* Workspace = nullptr;
  const LocalStoreAnalyticsExecutionPlan* Plan = nullptr;
  LocalStoreAnalyticsManifest* Manifest = nullptr;
  std::function<std::expected<void, errors::Error>(const LocalStoreAnalyticsManifest&)> Save{};
};

// Waits for the task in `entry`'s checkpoint (an entry of run.Manifest)
// until it succeeds; each poll adds one to the page sequence, saves the
// manifest and stores the response as a "poll" raw page.
[[nodiscard]] std::expected<void, errors::Error> resumeLocalStoreAnalyticsTask(
    const ctx::Context& context, const LocalStoreAnalyticsTaskRun& run, LocalStoreAnalyticsDatasetManifest& entry,
    const LocalStoreAnalyticsSourceAdapter& adapter, const LocalStoreAnalyticsPlanDataset& dataset,
    const LocalStoreAnalyticsPlannerDeps& deps);

}  // namespace sellbox::storeengine
