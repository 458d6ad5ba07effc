/*
 * Saves a collect run's manifest to disk and hands out narrower views of the run. The task view
 * points into the run instead of copying it, so work done through the view changes the run itself.
 * The run must therefore outlive the view and stay at the same address.
 */
#include "app/storeanalytics/collect/collect_run.hpp"

#include <nlohmann/json.hpp>

#include "app/storeanalytics/atomic_files.hpp"

namespace sellbox::app::storeanalytics {

std::expected<void, errors::Error> saveLocalStoreAnalyticsRunManifest(const localStoreAnalyticsCollectRun& run) {
  if (run.ManifestPath.empty()) {
    return std::unexpected(errors::NewInternal("local store analytics run has no manifest path"));
  }
  auto written = writeLocalStoreAnalyticsJSONAtomic(run.ManifestPath, localStoreAnalyticsManifestJSON(run.Manifest));
  if (!written) return std::unexpected(written.error());
  return {};
}

std::string effectiveLocalStoreAnalyticsCompletionPolicy(const localStoreAnalyticsCollectRun& run) {
  return run.CompletionPolicy.empty() ? run.Plan.CompletionPolicy : run.CompletionPolicy;
}

localStoreAnalyticsTaskRun localStoreAnalyticsTaskRunOf(localStoreAnalyticsCollectRun& run) {
  localStoreAnalyticsTaskRun view;
  view.Workspace = &run.Workspace;
  view.Plan = &run.Plan;
  view.Manifest = &run.Manifest;
  const localStoreAnalyticsCollectRun* owner = &run;
  // The manifest passed to the callback is ignored: the run's own is written, so changes made to a
  // separate copy would not be saved.
  view.Save = [owner](const localStoreAnalyticsManifest&) { return saveLocalStoreAnalyticsRunManifest(*owner); };
  return view;
}

localStoreAnalyticsArtifactRun localStoreAnalyticsArtifactRunOf(const localStoreAnalyticsCollectRun& run) {
  return localStoreAnalyticsArtifactRun{run.Workspace, run.Manifest.WorkspaceBinding.RunDir};
}

}  // namespace sellbox::app::storeanalytics
