// Executes one prepared collect run: proves the seller's own account id behind the data, runs every dataset in plan
// order, saves the working manifest after each step, and publishes manifest.json with the sync requests once every
// dataset is verified ready. Entries are matched to plan datasets by position; if manifest.json cannot be written
// the ready state is put back, so such a run never looks ready to its caller.
#include "storeengine/collect/run_executor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "storeengine/atomic_files.hpp"
#include "storeengine/reasons.hpp"
#include "storeengine/shared/collect_manifest.hpp"
#include "storeengine/shared/collect_manifest_verify.hpp"
#include "storeengine/collect/dataset_execution.hpp"
#include "storeengine/sources/page_loop.hpp"
#include "storeengine/sources/raw_pages.hpp"
#include "storeengine/shared/readers.hpp"
#include "storeengine/collect/resume_validation.hpp"
#include "storeengine/sources/source_invoker.hpp"
#include "storeengine/sources/source_pages.hpp"
#include "storeengine/sources/source_request.hpp"
#include "ctx/context.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

using Fail = std::unexpected<errors::Error>;

// Dataset name carried by the identity call. It travels in the same request field as a plan
// dataset's id, so the invoker tells an identity call from a collected dataset by this value.
constexpr std::string_view kSarunIdentityDataset = "source_identity";

// An injected clock wins; without one the system clock is read. Each call is a new reading, so a
// step that needs equal times must read once and reuse the value.
LocalStoreAnalyticsInstant sarunNow(const LocalStoreAnalyticsPlannerDeps& deps) {
  return deps.Now ? deps.Now() : std::chrono::system_clock::now();
}

// Gives the identity refusals of this file one shared reason; callers tell them apart by the
// subreason. The cause is attached only when it holds an error, so a plain mismatch carries none.
errors::Error sarunIdentityError(std::string message, std::string subreason, errors::Error cause = {}) {
  errors::Options options{errors::WithReason(reasons::kSourceIdentityInvalid), errors::WithSubreason(std::move(subreason))};
  if (cause) options.push_back(errors::WithCause(std::move(cause)));
  return errors::NewValidation(std::move(message), options);
}

// Puts the dataset id in front of the text and keeps the original error wrapped, so a condition
// such as a cancellation can still be found after several dataset errors are joined.
errors::Error sarunDatasetError(const std::string& dataset, const errors::Error& err) {
  return errors::Wrap(fmt::format("dataset {}: {}", dataset, err.Text()), err);
}

// A run directory from the manifest joined with further segments.
std::string sarunRunPath(const LocalStoreAnalyticsManifest& manifest, std::string_view tail) {
  // Trailing slashes are dropped first, so "runs/r1" and "runs/r1/" both give
  // "runs/r1/manifest.json" for the tail "manifest.json".
  std::string path = manifest.WorkspaceBinding.RunDir;
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += '/';
  path += tail;
  return path;
}

// Builds the one request shape that both identity paths share: no parameters and the given
// adapter. The first run sends page sequence 1, the proof against the runtime sends 0.
LocalStoreAnalyticsSourceRequest sarunIdentityRequest(const LocalStoreAnalyticsSourceAdapter& adapter,
                                                      std::int64_t pageSequence) {
  LocalStoreAnalyticsSourceRequest request;
  request.Dataset = std::string(kSarunIdentityDataset);
  request.Adapter = adapter;
  request.Params = jsonstrict::Value::object();
  request.PageSequence = pageSequence;
  return request;
}

// The order matters: the page is fetched, checked, reduced to one own id and compared with the
// base before anything is written. A refusal up to that point leaves both the run directory and
// the manifest as they were.
std::expected<std::string, errors::Error> sarunFirstIdentity(const ctx::Context& context,
                                                             LocalStoreAnalyticsCollectRun& run,
                                                             const LocalStoreAnalyticsPlannerDeps& deps) {
  // Repeated from the run entry point because ensureLocalStoreAnalyticsIdentity is public and can
  // be called without it.
  if (!deps.SourceInvoker) {
    return Fail(localStoreAnalyticsSourceUnavailable("local store analytics source runtime is not configured"));
  }
  const auto& adapter = run.Plan.IdentityAdapter;
  auto page = deps.SourceInvoker->Invoke(context, sarunIdentityRequest(adapter, 1));
  if (!page) return Fail(page.error());
  if (auto normalised = normalizeLocalStoreAnalyticsSourcePage(adapter, *page); !normalised) {
    return Fail(normalised.error());
  }
  // Normalisation refuses a page without its exact bytes.
  const std::string& raw = *page->Raw;
  auto zelID = uniqueLocalStoreAnalyticsSelfZelID(raw);
  if (!zelID) return Fail(zelID.error());
  // A base of another store is refused before anything of this one is kept.
  if (auto base = compareLocalStoreAnalyticsBaseZelID(run.Workspace, *zelID, run.Plan); !base) {
    return Fail(base.error());
  }

  // The file normally does not exist yet on a first run, so its absence must not count as an error
  // here.
  auto target = run.Workspace.resolveRelative(sarunRunPath(run.Manifest, "raw/identity/member_list.json"),
                                              "source identity output", PathPresence::Optional);
  if (!target) return Fail(target.error());
  // The bytes are stored as received rather than encoded again. The returned reference describes
  // exactly this content, and a resumption checks the file against it.
  auto written = writeLocalStoreAnalyticsBytesAtomic(target->Absolute, raw);
  if (!written) return Fail(written.error());
  // If this fails, the file is already on disk but the manifest does not name it.
  // SourceIdentityFile stays unset, so the next attempt takes the first-run path again.
  auto selection = freezeLocalStoreAnalyticsSourceSelection(adapter, *page);
  if (!selection) return Fail(selection.error());

  // The writer worked on the absolute path. The manifest gets the workspace-relative one instead,
  // in the reference as well as in SourceIdentityPath.
  LocalStoreAnalyticsFileReference reference = *written;
  reference.Path = target->Relative;
  // Setting this field is what makes ensureLocalStoreAnalyticsIdentity treat the run as resumed
  // from now on.
  run.Manifest.SourceIdentityFile = std::move(reference);
  run.Manifest.SourceIdentityPath = target->Relative;
  run.Manifest.IdentitySelection = std::move(*selection);
  run.Manifest.UpdatedAt = sarunNow(deps);
  // Saved before any dataset runs, so a run interrupted later can prove its store from the stored
  // member list.
  if (auto saved = saveLocalStoreAnalyticsRunManifest(run); !saved) return Fail(saved.error());
  return std::move(*zelID);
}

// Proves the identity in three steps: the stored member list against the manifest, then the
// incremental base, then the live runtime. The local checks come first, so a damaged file or a
// wrong base is refused without a call to the source.
std::expected<std::string, errors::Error> sarunResumedIdentity(const ctx::Context& context,
                                                               LocalStoreAnalyticsCollectRun& run,
                                                               const LocalStoreAnalyticsPlannerDeps& deps) {
  auto persisted = validateLocalStoreAnalyticsSourceIdentity(run.Workspace, run.Manifest);
  if (!persisted) return Fail(persisted.error());
  if (auto base = compareLocalStoreAnalyticsBaseZelID(run.Workspace, *persisted, run.Plan); !base) {
    return Fail(base.error());
  }
  // The selection frozen earlier goes along as the expected one, so an answer from another command
  // or with another schema hash is refused inside the call, before the ids are compared.
  auto current = currentLocalStoreAnalyticsSourceIdentity(context, deps.SourceInvoker.get(), run.Plan.IdentityAdapter,
                                                          run.Manifest.IdentitySelection);
  // Whatever went wrong in the call, be it transport, command path or schema drift, is reported
  // under one subreason. The specific error stays reachable as the cause.
  if (!current) {
    return Fail(sarunIdentityError("current runtime source identity could not be verified",
                                   "runtime_source_identity_unavailable", current.error()));
  }
  // With "42" stored and "43" answered, the run stops here. Going on would mix data of two stores
  // in one run directory.
  if (current->ZelID != *persisted) {
    return Fail(sarunIdentityError("current runtime source identity does not match the persisted run identity",
                                   "runtime_source_identity_mismatch"));
  }
  // Only a manifest without a selection adopts the current one. An existing selection is left
  // alone, even when the answered hash differs from it in letter case.
  if (!run.Manifest.IdentitySelection) {
    run.Manifest.IdentitySelection = LocalStoreAnalyticsSourceSelection{current->CommandPath, current->SchemaHash};
    run.Manifest.UpdatedAt = sarunNow(deps);
    if (auto saved = saveLocalStoreAnalyticsRunManifest(run); !saved) return Fail(saved.error());
  }
  return std::move(*persisted);
}

// Best effort: the dataset errors being returned matter more than a failed
// save, and the previous save still holds a resumable state.
void sarunSaveQuietly(const LocalStoreAnalyticsCollectRun& run) { (void)saveLocalStoreAnalyticsRunManifest(run); }

// Clears both completion flags along with the status, so sarunFinalise cannot accept the entry.
// The error passes through localStoreAnalyticsSafeError because the entry ends up in the saved
// manifest, which must not carry upstream message text.
void sarunMarkFailed(LocalStoreAnalyticsDatasetManifest& entry, std::string status, std::string stopReason,
                     const errors::Error& err) {
  entry.Status = std::move(status);
  entry.TaskComplete = false;
  entry.SourceComplete = false;
  entry.StopReason = std::move(stopReason);
  entry.Error = localStoreAnalyticsSafeError(err);
}

std::expected<void, errors::Error> sarunFinalise(LocalStoreAnalyticsCollectRun& run,
                                                 const LocalStoreAnalyticsPlannerDeps& deps) {
  // All entries are checked before the manifest is changed. The status alone is not enough: an
  // entry marked "ready" with SourceComplete false is still refused.
  for (const auto& entry : run.Manifest.Datasets) {
    if (entry.Status != "ready" || !entry.TaskComplete || !entry.SourceComplete) {
      return Fail(errors::NewValidation(
          fmt::format("dataset {} did not reach a verified ready state", strutil::Quote(entry.Dataset)),
          {errors::WithReason(reasons::kCollectionIncomplete), errors::WithSubreason("dataset_not_ready")}));
    }
  }
  // The stored member list is proved once more because the datasets were collected since the first
  // check, and the published manifest refers to that file.
  if (auto identity = validateLocalStoreAnalyticsSourceIdentity(run.Workspace, run.Manifest); !identity) {
    return Fail(identity.error());
  }

  // Built in place, not on a copy (the entries list every page), and put
  // back when manifest.json could not be written: such a run must not look
  // ready to its caller.
  LocalStoreAnalyticsManifest& ready = run.Manifest;
  std::vector<jsonstrict::Value> syncRequestsBefore = std::move(ready.SyncRequests);
  const std::string statusBefore = ready.Status;
  const std::optional<LocalStoreAnalyticsInstant> completedBefore = ready.CompletedAt;
  const LocalStoreAnalyticsInstant updatedBefore = ready.UpdatedAt;
  // Moves the saved sync requests back, so it can serve once only; both callers return right after
  // it.
  const auto putBack = [&] {
    ready.SyncRequests = std::move(syncRequestsBefore);
    ready.Status = statusBefore;
    ready.CompletedAt = completedBefore;
    ready.UpdatedAt = updatedBefore;
  };
  // The vector was moved from above, which leaves its content unspecified. Clearing it gives the
  // builder and the loop a known empty start.
  ready.SyncRequests.clear();
  for (const auto& request : buildLocalStoreAnalyticsSyncRequests(run.Plan, ready)) {
    ready.SyncRequests.push_back(localStoreAnalyticsSyncRequestJSON(request));
  }
  ready.Status = "ready";
  // One reading serves both fields, so the published completion and update times are equal.
  const LocalStoreAnalyticsInstant now = sarunNow(deps);
  ready.CompletedAt = now;
  ready.UpdatedAt = now;

  auto target = run.Workspace.resolveRelative(sarunRunPath(ready, "manifest.json"), "final manifest", PathPresence::Optional);
  if (!target) {
    putBack();
    return Fail(target.error());
  }
  auto written = writeLocalStoreAnalyticsManifestAtomic(target->Absolute, ready);
  if (!written) {
    putBack();
    return Fail(written.error());
  }

  // Paths and flags change only after the write succeeded. On failure the run keeps pointing at
  // its working manifest and stays incomplete.
  run.ManifestPath = target->Absolute;
  run.ManifestRelativePath = target->Relative;
  run.SourceComplete = true;
  run.TaskComplete = true;
  return {};
}

}  // namespace

// Ends in one of three ways: joined errors when a dataset failed, success with status "pending"
// when datasets only wait for remote tasks, or the outcome of sarunFinalise. A caller must
// therefore read the flags or the status, since success alone does not mean complete.
std::expected<void, errors::Error> executeLocalStoreAnalyticsRun(const ctx::Context& context,
                                                                 LocalStoreAnalyticsCollectRun& run,
                                                                 const LocalStoreAnalyticsPlannerDeps& deps) {
  if (!deps.SourceInvoker) {
    return Fail(localStoreAnalyticsSourceUnavailable("local store analytics source runtime is not configured"));
  }
  // Entries are matched to plan datasets by position; a mismatch would send
  // one dataset's results into another's entry.
  if (run.Manifest.Datasets.size() != run.Plan.Datasets.size()) {
    return Fail(invalidLocalStoreAnalyticsPersistedPlan("manifest planning fields do not match execution plan",
                                                        "manifest_plan_mismatch"));
  }
  // A run object may carry flags from an earlier attempt. They are cleared here, and sarunFinalise
  // alone sets them again.
  run.SourceComplete = false;
  run.TaskComplete = false;

  auto zelID = ensureLocalStoreAnalyticsIdentity(context, run, deps);
  if (!zelID) return Fail(zelID.error());
  // Set only once the store is proved, so a false value after an error says that no dataset was
  // attempted.
  run.CollectionStarted = true;

  // Replaces an older status such as "partial" before work starts. If this save fails, no dataset
  // is run, because its progress could not be relied on to persist.
  run.Manifest.Status = "pending";
  run.Manifest.UpdatedAt = sarunNow(deps);
  if (auto saved = saveLocalStoreAnalyticsRunManifest(run); !saved) return Fail(saved.error());

  std::vector<errors::Error> failures;
  bool detached = false;
  for (std::size_t i = 0; i < run.Plan.Datasets.size(); ++i) {
    // This skip is what makes a resumption cheap: datasets finished in an earlier attempt are not
    // asked for again.
    if (run.Manifest.Datasets[i].Status == "ready") continue;
    auto done = executeLocalStoreAnalyticsDataset(context, run, i, *zelID, deps);
    if (done) continue;
    const errors::Error& err = done.error();
    // The dataset was handed to a remote task and has recorded its own waiting state. It is no
    // failure, so no error is stored and the loop moves on.
    if (isLocalStoreAnalyticsSourceTaskPending(err)) {
      detached = true;
      continue;
    }
    auto& entry = run.Manifest.Datasets[i];
    const std::string id = entry.Dataset.empty() ? run.Plan.Datasets[i].Dataset : entry.Dataset;
    // The task did not finish, but can be picked up later: the entry stays "pending", yet the
    // error is still returned to the caller.
    if (isLocalStoreAnalyticsResumablePending(err)) {
      sarunMarkFailed(entry, "pending", "async_task_pending", err);
      failures.push_back(sarunDatasetError(id, err));
      run.Manifest.Status = "pending";
      run.Manifest.UpdatedAt = sarunNow(deps);
      sarunSaveQuietly(run);
      detached = true;
      // A cancelled call arrives in this branch as a resumable error. Without the check the loop
      // would go on to the next dataset although the caller asked to stop.
      if (context.StopToken().stop_requested()) break;
      continue;
    }
    // A real source error marks only this entry. The remaining datasets still get their turn, so
    // one bad source does not cost the others their data.
    sarunMarkFailed(entry, "partial", "source_error", err);
    run.Manifest.Status = "partial";
    run.Manifest.UpdatedAt = sarunNow(deps);
    sarunSaveQuietly(run);
    failures.push_back(sarunDatasetError(id, err));
  }

  if (!failures.empty()) {
    const bool anyPartial = std::ranges::any_of(run.Manifest.Datasets,
                                                [](const auto& entry) { return entry.Status == "partial"; });
    // Needed because the last failing dataset set the run status. If the first turned "partial"
    // and the second "pending", the run reads "pending" here and is put back to "partial".
    if (anyPartial) run.Manifest.Status = "partial";
    run.Manifest.UpdatedAt = sarunNow(deps);
    sarunSaveQuietly(run);
    return Fail(errors::Join(std::move(failures)));
  }
  // Reached without failures only, so the waiting tasks are the sole open work. Unlike the quiet
  // saves above, a failed save is returned, since nothing else would report it.
  if (detached) {
    run.Manifest.Status = "pending";
    run.Manifest.UpdatedAt = sarunNow(deps);
    return saveLocalStoreAnalyticsRunManifest(run);
  }
  return sarunFinalise(run, deps);
}

// The bound member list in the manifest decides the path; no other flag is consulted.
std::expected<std::string, errors::Error> ensureLocalStoreAnalyticsIdentity(const ctx::Context& context,
                                                                           LocalStoreAnalyticsCollectRun& run,
                                                                           const LocalStoreAnalyticsPlannerDeps& deps) {
  if (run.Manifest.SourceIdentityFile) return sarunResumedIdentity(context, run, deps);
  return sarunFirstIdentity(context, run, deps);
}

std::expected<LocalStoreAnalyticsCurrentIdentity, errors::Error> currentLocalStoreAnalyticsSourceIdentity(
    const ctx::Context& context, LocalStoreAnalyticsSourceInvoker* invoker,
    const LocalStoreAnalyticsSourceAdapter& identityAdapter,
    const std::optional<LocalStoreAnalyticsSourceSelection>& expectedSelection) {
  // The invoker comes as a raw pointer from a shared one that may be empty, so null is an expected
  // input and gives an error.
  if (invoker == nullptr) {
    return Fail(localStoreAnalyticsSourceUnavailable("source identity runtime is not configured"));
  }
  auto request = sarunIdentityRequest(identityAdapter, 0);
  request.ExpectedSelection = expectedSelection;
  auto page = invoker->Invoke(context, request);
  if (!page) return Fail(page.error());
  // This path does not run the page normalisation of the first run, so the answering command is
  // checked here against the adapter's candidates before its content is read.
  if (std::ranges::find(identityAdapter.CandidatePaths, page->CommandPath) == identityAdapter.CandidatePaths.end()) {
    return Fail(
        invalidLocalStoreAnalyticsSourceShapeWithHint(identityAdapter.Name, "identity_command_path_invalid", ""));
  }
  // Raw may be absent on a page that was not normalised; an empty view stands in for it, which
  // avoids reading through a null pointer.
  auto zelID = uniqueLocalStoreAnalyticsSelfZelID(page->Raw ? std::string_view(*page->Raw) : std::string_view());
  if (!zelID) return Fail(zelID.error());
  auto frozen = freezeLocalStoreAnalyticsSourceSelection(identityAdapter, *page);
  if (!frozen) return Fail(frozen.error());
  // Command paths must match exactly, while hashes may differ in letter case: 64 times "A" matches
  // 64 times "a", but 64 times "b" is drift.
  if (expectedSelection && (expectedSelection->CommandPath != frozen->CommandPath ||
                            !strutil::EqualFold(expectedSelection->SchemaHash, frozen->SchemaHash))) {
    return Fail(invalidLocalStoreAnalyticsSourceShapeWithHint(identityAdapter.Name, "source_selection_drift", ""));
  }
  return LocalStoreAnalyticsCurrentIdentity{std::move(*zelID), frozen->CommandPath, frozen->SchemaHash};
}

std::expected<void, errors::Error> compareLocalStoreAnalyticsBaseZelID(const LocalStoreAnalyticsWorkspace& workspace,
                                                                       const std::string& zelID,
                                                                       const LocalStoreAnalyticsExecutionPlan& plan) {
  // A run without a base has nothing to compare, and any id passes.
  if (!plan.Base) return {};
  auto path = workspace.resolveRelative(plan.Base->ManifestPath, "plan.base.manifest_path", PathPresence::Required);
  if (!path) return Fail(path.error());
  auto base = readLocalStoreAnalyticsManifest(path->Absolute);
  if (!base) return Fail(base.error());
  // The base id is taken from the base run's own stored member list, checked against its manifest,
  // so a damaged base is refused before the ids are compared.
  auto baseZelID = validateLocalStoreAnalyticsSourceIdentity(workspace, *base);
  if (!baseZelID) return Fail(baseZelID.error());
  if (*baseZelID != zelID) {
    return Fail(sarunIdentityError("current source identity does not match the incremental base identity",
                                   "source_identity_base_mismatch"));
  }
  return {};
}

}  // namespace sellbox::storeengine
