#include "storeengine/collect/collect_run.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "storeengine/atomic_files.hpp"
#include "storeengine/collect/run_ledger.hpp"

namespace sellbox::storeengine {

std::expected<void, errors::Error> saveLocalStoreAnalyticsRunManifest(const localStoreAnalyticsCollectRun& run) {
  if (run.ManifestPath.empty()) {
    return std::unexpected(errors::NewInternal("local store analytics run has no manifest path"));
  }
  const auto started = std::chrono::steady_clock::now();
  // Raw pages written since the last flush reach the disk before a
  // manifest that names them.
  if (run.Ledger) {
    if (auto settled = run.Ledger->Settle(run.Manifest); !settled) return std::unexpected(settled.error());
  }
  auto written = writeLocalStoreAnalyticsJSONAtomic(run.ManifestPath, localStoreAnalyticsManifestJSON(run.Manifest));
  if (!written) return std::unexpected(written.error());
  if (!run.Ledger || run.Ledger->ManifestPath != run.ManifestPath) {
    if (run.Ledger) run.Ledger->Rebase(run.Manifest, "", {});  // retires the old manifest's ledger
    run.Ledger = std::make_shared<localStoreAnalyticsRunLedger>();
    run.Ledger->ManifestPath = run.ManifestPath;
    run.Ledger->Path = localStoreAnalyticsRunLedgerPath(run.ManifestPath);
    run.Ledger->WorkspaceRoot = run.Workspace.Root;
  }
  run.Ledger->Rebase(run.Manifest, std::move(written->SHA256), std::chrono::steady_clock::now() - started);
  return {};
}

std::expected<void, errors::Error> saveLocalStoreAnalyticsRunPageState(localStoreAnalyticsCollectRun& run,
                                                                       const localStoreAnalyticsDatasetManifest& entry) {
  const auto* first = run.Manifest.Datasets.data();
  const bool ours = &entry >= first && &entry < first + run.Manifest.Datasets.size();
  if (!ours || !run.Ledger || run.Ledger->ManifestPath != run.ManifestPath || run.Ledger->RewriteDue()) {
    return saveLocalStoreAnalyticsRunManifest(run);
  }
  auto appended = run.Ledger->Append(run.Manifest, static_cast<std::size_t>(&entry - first));
  // A failed append has retired the ledger; the whole manifest carries the
  // step instead, and its own failure is the one that counts.
  if (!appended || !*appended) return saveLocalStoreAnalyticsRunManifest(run);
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
  view.Save = [owner](const localStoreAnalyticsManifest&) { return saveLocalStoreAnalyticsRunManifest(*owner); };
  return view;
}

localStoreAnalyticsArtifactRun localStoreAnalyticsArtifactRunOf(const localStoreAnalyticsCollectRun& run) {
  return localStoreAnalyticsArtifactRun{run.Workspace, run.Manifest.WorkspaceBinding.RunDir};
}

}  // namespace sellbox::storeengine
