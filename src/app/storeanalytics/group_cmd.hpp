// The records every collecting command of `workflow local-store-analytics`
// hands down (planner dependencies, collect options), the read-only source
// runtime interface, and the small operations the group's commands share.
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

#include "errors/error.hpp"

namespace sellbox::cobracmd {
class Command;
}
namespace sellbox::ctx {
class Context;
}

namespace sellbox::app::storeanalytics {

struct localStoreAnalyticsWorkspace;

// Defined in source_request.hpp.
struct localStoreAnalyticsSourceRequest;
struct localStoreAnalyticsSourcePage;

// The verified read-only source runtime: one source call, the exact bytes
// the tool answered.
class localStoreAnalyticsSourceInvoker {
 public:
  virtual ~localStoreAnalyticsSourceInvoker() = default;
  [[nodiscard]] virtual std::expected<localStoreAnalyticsSourcePage, errors::Error> Invoke(
      const ctx::Context& context, const localStoreAnalyticsSourceRequest& request) = 0;
};

// Empty functions and non-positive durations mean "use the default"; the
// waiter fills them in.
struct localStoreAnalyticsWaiterDeps {
  std::function<std::chrono::system_clock::time_point()> Now;
  std::function<std::expected<void, errors::Error>(const ctx::Context&, std::chrono::nanoseconds)> Sleep;
  std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)> Jitter;
  std::chrono::nanoseconds InitialBackoff{std::chrono::seconds{1}};
  std::chrono::nanoseconds MaxBackoff{std::chrono::seconds{30}};
};

// Fills the span with random bytes.
using localStoreAnalyticsRandomSource = std::function<std::expected<void, errors::Error>(std::span<std::byte>)>;

// Passed by value; copied into every command and prepare shard, read only.
struct localStoreAnalyticsPlannerDeps {
  std::function<std::chrono::system_clock::time_point()> Now;  // system clock
  localStoreAnalyticsRandomSource Random;                        // cryptographic source
  std::shared_ptr<localStoreAnalyticsSourceInvoker> SourceInvoker;  // may be null: no source runtime
  localStoreAnalyticsWaiterDeps Waiter;
};

// The defaults: system clock, the system's cryptographic random source, no
// source runtime, waiter with system clock and 1s/30s backoff.
[[nodiscard]] localStoreAnalyticsPlannerDeps defaultLocalStoreAnalyticsPlannerDeps();

// Reads from the kernel's cryptographic random source.
[[nodiscard]] std::expected<void, errors::Error> localStoreAnalyticsCryptoRandom(std::span<std::byte> out);

struct localStoreAnalyticsCollectOptions {
  std::string SyncMode;
  std::vector<std::string> Datasets;
  std::string StartDate;  // YYYY-MM-DD
  std::string EndDate;    // YYYY-MM-DD
  std::string BaseManifest;
  std::string ResumeManifest;
  std::int64_t OverlapDays = 0;
  std::string CompletionPolicy;
  std::chrono::nanoseconds WaitTimeout{0};
  std::string WorkspaceRoot;
  std::string OutputDir;
  std::int64_t MaxParallel = 0;
  bool RequireComplete = false;
};

// The group with its subcommands, all hidden from agent discovery. Only the
// first dependencies record counts; without one the defaults apply.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newLocalStoreAnalyticsWorkflowCommandWithDeps(
    const std::vector<localStoreAnalyticsPlannerDeps>& deps = {});

// The two first subcommands of the group.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newLocalStoreAnalyticsCatalogCommand();
// `now` is the clock that dates a plan without --as-of (default: system clock).
[[nodiscard]] std::unique_ptr<cobracmd::Command> newLocalStoreAnalyticsPlanCommand(
    std::function<std::chrono::system_clock::time_point()> now = {});

// Workspace-relative paths of the coverage request and of the host's
// answer for a plan output path: beside the plan file when it resolves
// inside the workspace, else the defaults under .sellbox_tmp.
struct localStoreAnalyticsCoveragePaths {
  std::string Request;
  std::string Answer;
};
[[nodiscard]] localStoreAnalyticsCoveragePaths localStoreAnalyticsCoveragePathsForPlanOutput(
    const localStoreAnalyticsWorkspace& workspace, std::string_view planOutputPath);

// Clears the later outputs of the round directory (a directory strictly
// below .sellbox_tmp/local-store-analytics/) holding the plan output, and
// the stale coverage files at the default paths. `warnings` may be null.
[[nodiscard]] std::expected<void, errors::Error> cleanLocalStoreAnalyticsRoundArtifactsForPlan(
    const localStoreAnalyticsWorkspace& workspace, std::string_view planOutputPath, std::ostream* warnings);
[[nodiscard]] bool localStoreAnalyticsRoundCleanupWouldRemove(const std::filesystem::path& directory,
                                                              const std::vector<std::string>& names);

// Whether an unreadable file at the plan output path may be overwritten: a
// failed command envelope, or a path at or below .sellbox_tmp/local-store-analytics.
[[nodiscard]] bool localStoreAnalyticsPlanOutputCanRegenerate(const localStoreAnalyticsWorkspace& workspace,
                                                              const std::filesystem::path& absolutePlanOutput);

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
