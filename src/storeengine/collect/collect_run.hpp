// The record of one collect run as preparation hands it to the executor:
// the workspace, the frozen plan, the manifest the executor changes and the
// paths both live at, with the save every step of the executor ends with.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "storeengine/sources/async_tasks.hpp"
#include "storeengine/shared/collect_manifest.hpp"
#include "storeengine/plans/execution_plan.hpp"
#include "storeengine/collect/finalisation.hpp"
#include "storeengine/workspace.hpp"
#include "errors/error.hpp"

namespace sellbox::storeengine {

struct LocalStoreAnalyticsRunLedger;

struct LocalStoreAnalyticsPreparedRun {
  LocalStoreAnalyticsWorkspace Workspace{};
  LocalStoreAnalyticsExecutionPlan Plan{};
  LocalStoreAnalyticsManifest Manifest{};
  std::string PlanPath{};              // absolute path of execution-plan.json
  std::string PlanRelativePath{};      // workspace-relative, forward slashes
  std::string ManifestPath{};          // absolute path every save writes
  std::string ManifestRelativePath{};  // workspace-relative, forward slashes
  bool Resumed = false;
  bool CollectionStarted = false;  // the verified source runtime answered
  bool SourceComplete = false;     // every requested source is complete
  bool TaskComplete = false;       // every async task ended in success
  // A policy given on resume for this invocation only; "" keeps the plan's.
  std::string CompletionPolicy{};
  // What the manifest file and its page ledger hold; set by the first save.
  // Saves take the run as const, so it is mutable.
  mutable std::shared_ptr<LocalStoreAnalyticsRunLedger> Ledger{};
};

// The executor's name for the same record.
using LocalStoreAnalyticsCollectRun = LocalStoreAnalyticsPreparedRun;

// Replaces `absolutePath` with the bytes of
// writeLocalStoreAnalyticsJSONAtomic(localStoreAnalyticsManifestJSON(m)),
// without that JSON form of the lists that grow with the pages (each
// dataset's files and source paths, its checkpoint's seen keys and
// continuations): they are set aside while the rest is built, encoded
// element by element into their places and put back before returning.
[[nodiscard]] std::expected<LocalStoreAnalyticsFileReference, errors::Error> writeLocalStoreAnalyticsManifestAtomic(
    const std::string& absolutePath, const LocalStoreAnalyticsManifest& manifest);

// Writes run.Manifest to run.ManifestPath (canonical, secrets blanked,
// atomic and private) and retires the page ledger beside it.
[[nodiscard]] std::expected<void, errors::Error> saveLocalStoreAnalyticsRunManifest(
    const LocalStoreAnalyticsCollectRun& run);

// The save of one page step of `entry` (an entry of run.Manifest): one
// flushed ledger line, or the whole manifest when it is due (every few
// seconds) or the entry changed in a way a line cannot carry.
[[nodiscard]] std::expected<void, errors::Error> saveLocalStoreAnalyticsRunPageState(
    LocalStoreAnalyticsCollectRun& run, const LocalStoreAnalyticsDatasetManifest& entry);

// The run's override when set, else the plan's completion policy.
[[nodiscard]] std::string effectiveLocalStoreAnalyticsCompletionPolicy(const LocalStoreAnalyticsCollectRun& run);

// The views of the run that task resumption and finalisation take. The
// task view points into `run`, which must outlive it; its save writes
// run.ManifestPath.
[[nodiscard]] LocalStoreAnalyticsTaskRun localStoreAnalyticsTaskRunOf(LocalStoreAnalyticsCollectRun& run);
[[nodiscard]] LocalStoreAnalyticsArtifactRun localStoreAnalyticsArtifactRunOf(const LocalStoreAnalyticsCollectRun& run);

}  // namespace sellbox::storeengine
