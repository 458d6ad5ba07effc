// `workflow local-store-analytics collect`: one resumable collection of the
// seller's own store data, and the recovery context it leaves on itself so
// that an error envelope names the manifest to resume and the argv to do it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/storeanalytics/collect_run.hpp"
#include "app/storeanalytics/group_cmd.hpp"

namespace sellbox::cobracmd {
class Command;
}

namespace sellbox::app::storeanalytics {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newLocalStoreAnalyticsCollectCommand(
    const localStoreAnalyticsPlannerDeps& deps);

struct localStoreAnalyticsRecoveryContext {
  std::string ManifestPath;   // "manifest_path", workspace-relative
  std::string WorkspaceRoot;  // "workspace_root", absolute
  std::vector<std::string> ResumeArgv;  // "resume_argv"
};

// Empty when the run is ready or has no manifest path.
[[nodiscard]] std::vector<std::string> localStoreAnalyticsResumeArgv(const localStoreAnalyticsPreparedRun& run);
[[nodiscard]] std::string localStoreAnalyticsCollectNextAction(const localStoreAnalyticsPreparedRun& run);

// Stores the context as compact JSON in the command's recovery annotation;
// nothing when the command is null, a path or the root is empty, or the
// run is ready.
void setLocalStoreAnalyticsRecoveryContext(cobracmd::Command* cmd, const localStoreAnalyticsPreparedRun& run);
// nullopt unless the annotation decodes with all three values non-empty.
[[nodiscard]] std::optional<localStoreAnalyticsRecoveryContext> localStoreAnalyticsRecoveryContextForCommand(
    const cobracmd::Command* cmd);

}  // namespace sellbox::app::storeanalytics
