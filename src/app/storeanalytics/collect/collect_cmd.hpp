// `workflow local-store-analytics collect`: one resumable collection of the
// seller's own store data, and the recovery context it leaves on itself so
// that an error envelope names the manifest to resume and the argv to do it.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "storeengine/collect/collect_run.hpp"
#include "storeengine/planner_deps.hpp"
#include "errors/error.hpp"

namespace sellbox::app::storeanalytics {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newLocalStoreAnalyticsCollectCommand(
    const storeengine::LocalStoreAnalyticsPlannerDeps& deps);

// Empty when the run is ready or has no manifest path.
[[nodiscard]] std::vector<std::string> localStoreAnalyticsResumeArgv(const storeengine::LocalStoreAnalyticsPreparedRun& run);
[[nodiscard]] std::string localStoreAnalyticsCollectNextAction(const storeengine::LocalStoreAnalyticsPreparedRun& run);

// Stores the context as compact JSON in the command's recovery annotation;
// nothing when the command is null, a path or the root is empty, or the
// run is ready.
void setLocalStoreAnalyticsRecoveryContext(cobracmd::Command* cmd, const storeengine::LocalStoreAnalyticsPreparedRun& run);

// The end of a run that has no source runtime: stores the recovery context
// and returns the error the command fails with.
[[nodiscard]] errors::Error localStoreAnalyticsCollectWithoutSourceRuntime(cobracmd::Command& cmd,
                                                                           const storeengine::LocalStoreAnalyticsPreparedRun& run,
                                                                           bool requireComplete);

// The end of an executed run: the collect result as the success envelope,
// or, with `requireComplete` and a run short of ready, the error (with the
// recovery context stored).
[[nodiscard]] std::expected<void, errors::Error> finishLocalStoreAnalyticsCollect(
    cobracmd::Command& cmd, const storeengine::LocalStoreAnalyticsPreparedRun& run, bool requireComplete);

}  // namespace sellbox::app::storeanalytics
