// Project operations behind the site commands: the managed preview server
// (start, logs, status, restart), dependency installs and builds in the
// project's own package manager, and the environment report (doctor). Each
// returns one record the command prints; a failed child process is reported
// inside the record, not as an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "sitebuilder/process.hpp"
#include "sitebuilder/project.hpp"
#include "sitebuilder/runner.hpp"
#include "sitebuilder/secret.hpp"

namespace sellbox::sitebuilder {

inline constexpr const char* kPreviewMode = "vite";
inline constexpr std::chrono::milliseconds kPreviewReadyTimeout{20000};

struct StartPreviewResult {
  bool ok = true;
  std::string code;  // ALREADY_RUNNING, PREVIEW_STARTED, PREVIEW_STARTING
  std::string mode;
  std::string url;
  int pid = 0;
  std::string logFile;
  bool ready = false;
};
[[nodiscard]] nlohmann::ordered_json StartPreviewResultJSON(const StartPreviewResult& result);

struct PreviewLogsResult {
  bool ok = true;
  std::string mode;
  bool running = false;
  int pid = 0;  // omitted when 0
  std::string logFile;
  std::string logTail;
};
[[nodiscard]] nlohmann::ordered_json PreviewLogsResultJSON(const PreviewLogsResult& result);

struct PreviewStatusEntry {
  std::string cwd;  // omitted when empty
  std::string mode;
  int pid = 0;
  std::string url;        // omitted when empty
  int port = 0;           // omitted when 0
  std::string logFile;    // omitted when empty
  std::string startedAt;  // omitted when empty
  bool running = false;
};

struct PreviewStatusResult {
  bool ok = true;
  std::string code;      // PREVIEW_STATUS or GLOBAL_PREVIEW_STATUS
  std::string cwd;       // omitted when empty
  std::string registry;  // omitted when empty
  int count = 0;
  std::vector<PreviewStatusEntry> previews;  // null when empty; sorted by key
};
[[nodiscard]] nlohmann::ordered_json PreviewStatusResultJSON(const PreviewStatusResult& result);

struct RestartPreviewResult {
  bool ok = true;
  std::string code;  // PREVIEW_RESTARTED
  std::string mode;
  StopResult stopped;
  StartPreviewResult started;
};
[[nodiscard]] nlohmann::ordered_json RestartPreviewResultJSON(const RestartPreviewResult& result);

// How dependencies are installed.
struct InstallOptions {
  // Run the package manager with lifecycle scripts disabled (for projects
  // whose code came from elsewhere and was not confirmed by the seller).
  bool ignoreScripts = false;
};

// What an install and a build both report of their package manager's run,
// first in their JSON.
struct PackageRunResult {
  bool ok = false;
  std::string code;
  std::string packageManager;
  std::string npmCache;
  std::int64_t durationMs = 0;
};

struct InstallResult : PackageRunResult {  // code: INSTALL_OK or INSTALL_FAILED
  // The report object of the bundler override, as encoded JSON (printed
  // as the object rollupWasmOverride).
  std::string rollupOverride;
  bool ignoreScripts = false;     // printed only when true
  CommandResult command;          // its fields follow in the same object
};
[[nodiscard]] nlohmann::ordered_json InstallResultJSON(const InstallResult& result);

struct BuildResult : PackageRunResult {  // code: BUILD_OK or BUILD_FAILED
  std::vector<std::string> artifacts;  // null when empty
  CommandResult command;
};
[[nodiscard]] nlohmann::ordered_json BuildResultJSON(const BuildResult& result);

struct DoctorResult {
  bool ok = true;
  std::string cwd;
  ProjectInfo project;
  VersionInfo node;
  // npm, pnpm, yarn, bun in this order.
  std::vector<std::pair<std::string, VersionInfo>> packageManagers;
  SecretScanResult secretHygiene;
};
[[nodiscard]] nlohmann::ordered_json DoctorResultJSON(const DoctorResult& result);

// An empty mode is "vite"; port 0 is automatic. `readyTimeout` bounds the
// wait for the first answer; a server that exits meanwhile ends it early.
[[nodiscard]] std::expected<StartPreviewResult, errors::Error> StartPreview(
    const ctx::Context& context, const std::string& projectDir, const std::string& mode, int port,
    std::chrono::milliseconds readyTimeout = kPreviewReadyTimeout);
[[nodiscard]] PreviewLogsResult PreviewLogs(const std::string& projectDir, const std::string& mode);
[[nodiscard]] PreviewStatusResult PreviewStatus(const std::string& projectDir, bool all);
[[nodiscard]] std::expected<RestartPreviewResult, errors::Error> RestartPreview(
    const ctx::Context& context, const std::string& projectDir, const std::string& mode, int port,
    std::chrono::milliseconds readyTimeout = kPreviewReadyTimeout);

// Never fails: a failed install is INSTALL_FAILED inside the result.
[[nodiscard]] std::expected<InstallResult, errors::Error> InstallDependencies(const ctx::Context& context,
                                                                              const std::string& projectDir,
                                                                              const InstallOptions& options = {});
// Fails with "package.json: %w" or "package.json has no build script". A
// failure that looks like a missing native binding gets the bundler
// override written for the next site-install; nothing is installed here.
[[nodiscard]] std::expected<BuildResult, errors::Error> RunBuild(const ctx::Context& context,
                                                                 const std::string& projectDir);
[[nodiscard]] bool looksLikeNativeBindingIssue(const CommandResult& result);
[[nodiscard]] DoctorResult Doctor(const ctx::Context& context, const std::string& projectDir);

}  // namespace sellbox::sitebuilder
