// The output helpers the group's commands share: a relative --output bound
// to the workspace, a failed command envelope recognised on disk, and shell
// quoting for display.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app::storeanalytics {

// A relative output path (either slash kind) is re-bound to the workspace
// root by setting the command's --output flag; empty or absolute paths are
// left alone.
[[nodiscard]] std::expected<void, errors::Error> localStoreAnalyticsBindCommandOutputToWorkspace(
    cobracmd::Command& cmd, const std::filesystem::path& workspaceRoot, std::string_view outputPath);

// True only for a readable file holding one JSON object with `success`
// false and an `error` member (any value, null included).
[[nodiscard]] bool localStoreAnalyticsFailedEnvelopeFile(const std::filesystem::path& path);

// POSIX shell quoting for display.
[[nodiscard]] std::string localStoreAnalyticsPOSIXShellQuote(std::string_view text);

}  // namespace sellbox::app::storeanalytics
