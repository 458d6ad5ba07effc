// The group `workflow local-store-analytics`, its first two subcommands and
// the round files of a plan (the output helpers every command shares are in
// shared/command_output.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "ctx/fwd.hpp"
#include "storeengine/fwd.hpp"
#include "storeengine/planner_deps.hpp"
#include "errors/error.hpp"

namespace sellbox::app::storeanalytics {

// The group with its subcommands, all hidden from agent discovery. Only the
// first dependencies record counts; without one the defaults apply.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newLocalStoreAnalyticsWorkflowCommandWithDeps(
    const std::vector<storeengine::LocalStoreAnalyticsPlannerDeps>& deps = {});

// The two first subcommands of the group.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newLocalStoreAnalyticsCatalogCommand();
// `now` is the clock that dates a plan without --as-of (default: system clock).
[[nodiscard]] std::unique_ptr<cobracmd::Command> newLocalStoreAnalyticsPlanCommand(
    std::function<std::chrono::system_clock::time_point()> now = {});

// Workspace-relative paths of the coverage request and of the host's
// answer for a plan output path: beside the plan file when it resolves
// inside the workspace, else the defaults under .sellbox_tmp.
struct LocalStoreAnalyticsCoveragePaths {
  std::string Request;
  std::string Answer;
};
[[nodiscard]] LocalStoreAnalyticsCoveragePaths localStoreAnalyticsCoveragePathsForPlanOutput(
    const storeengine::LocalStoreAnalyticsWorkspace& workspace, std::string_view planOutputPath);

// Clears the later outputs of the round directory (a directory strictly
// below .sellbox_tmp/local-store-analytics/) holding the plan output, and
// the stale coverage files at the default paths. `warnings` may be null.
[[nodiscard]] std::expected<void, errors::Error> cleanLocalStoreAnalyticsRoundArtifactsForPlan(
    const storeengine::LocalStoreAnalyticsWorkspace& workspace, std::string_view planOutputPath, std::ostream* warnings);
[[nodiscard]] bool localStoreAnalyticsRoundCleanupWouldRemove(const std::filesystem::path& directory,
                                                              const std::vector<std::string>& names);

// Whether an unreadable file at the plan output path may be overwritten: a
// failed command envelope, or a path at or below .sellbox_tmp/local-store-analytics.
[[nodiscard]] bool localStoreAnalyticsPlanOutputCanRegenerate(const storeengine::LocalStoreAnalyticsWorkspace& workspace,
                                                              const std::filesystem::path& absolutePlanOutput);

}  // namespace sellbox::app::storeanalytics
