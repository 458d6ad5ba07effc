// The recovery context a local store-analytics collect leaves on its command
// (a JSON annotation): where its manifest is and how to resume it. The
// envelope adds it to the error payload of a stopped run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cobracmd/fwd.hpp"

namespace sellbox::app {

struct LocalStoreAnalyticsRecoveryContext {
  std::string ManifestPath;   // "manifest_path", workspace-relative
  std::string WorkspaceRoot;  // "workspace_root", absolute
  std::vector<std::string> ResumeArgv;  // "resume_argv"
};

// nullopt unless the annotation decodes with all three values non-empty.
[[nodiscard]] std::optional<LocalStoreAnalyticsRecoveryContext> localStoreAnalyticsRecoveryContextForCommand(
    const cobracmd::Command* cmd);

}  // namespace sellbox::app
