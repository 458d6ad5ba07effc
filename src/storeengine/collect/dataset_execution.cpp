/*
 * Takes one dataset from its checkpoint to a finished manifest entry. The checkpoint holds the
 * position (completed adapters, variant index, next parameters, open task), so a call that stopped
 * on an error or a pending task can be repeated and goes on from there. Two nested loops walk
 * adapters and their variants and save as they advance. After them the entry is closed either as
 * proved empty or through finalisation, watermark and coverage check, and only a successful ending
 * drops the checkpoint.
 */
#include "storeengine/collect/dataset_execution.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "storeengine/sources/async_tasks.hpp"
#include "storeengine/catalog/capabilities.hpp"
#include "storeengine/collect/finalisation.hpp"
#include "storeengine/collect/adapter_run.hpp"
#include "storeengine/sources/page_loop.hpp"
#include "storeengine/shared/readers.hpp"
#include "storeengine/collect/resume_validation.hpp"
#include "storeengine/sources/source_params.hpp"
#include "storeengine/collect/watermarks.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

// Carried by the pending error so callers recognise it through wrappers.
struct SadsexecTaskPendingMarker {};

// Changes memory only; the caller decides whether a save follows.
void sadsexecMarkPending(LocalStoreAnalyticsDatasetManifest& entry) {
  entry.Status = "pending";
  entry.StopReason = "async_task_pending";
}

// The counts and flags a finished dataset shows in both endings.
void sadsexecApplyFinished(LocalStoreAnalyticsDatasetManifest& entry, const LocalStoreAnalyticsCheckpoint& checkpoint,
                           std::string stopReason) {
  // The checkpoint passed in lives inside this same entry, so this must run before
  // entry.Checkpoint is reset.
  entry.Status = "ready";
  entry.StopReason = std::move(stopReason);
  entry.TaskComplete = true;
  entry.SourceComplete = true;
  entry.ItemsSeen = checkpoint.ItemsSeen;
  entry.UniqueItems = checkpoint.UniqueItems;
  // Ten items seen with seven unique give three duplicates.
  entry.DuplicateItems = checkpoint.ItemsSeen - checkpoint.UniqueItems;
  entry.SourceSelections = checkpoint.Selections;
  entry.Error = nullptr;
}

}  // namespace

errors::Error errLocalStoreAnalyticsSourceTaskPending() {
  return errors::Typed("local store analytics source task pending", SadsexecTaskPendingMarker{});
}

// Matches the marker's type, not its text, so another error with the same wording is not taken for
// pending. An empty error gives false.
bool isLocalStoreAnalyticsSourceTaskPending(const errors::Error& err) {
  return err && errors::As<SadsexecTaskPendingMarker>(err) != nullptr;
}

// Seeing no item is not proof by itself: the source must also have reported a total of 0. A
// missing or unreadable total gives false, and the dataset then goes through finalisation.
bool localStoreAnalyticsDatasetProvedNoData(const LocalStoreAnalyticsCheckpoint* checkpoint,
                                            const LocalStoreAnalyticsPlanDataset& dataset) {
  if (dataset.Dataset != "trade_orders" || checkpoint == nullptr || checkpoint->UniqueItems != 0) return false;
  if (!checkpoint->Bindings.has_value() || !checkpoint->Bindings->is_object()) return false;
  const auto it =
      checkpoint->Bindings->find(std::string(kLocalStoreAnalyticsPaginationTotalBindingPrefix) + "trade_orders_offset");
  if (it == checkpoint->Bindings->end()) return false;
  const auto total = localStoreAnalyticsInt(*it);
  return total && *total == 0;
}

std::expected<void, errors::Error> executeLocalStoreAnalyticsDataset(const ctx::Context& context,
                                                                     LocalStoreAnalyticsCollectRun& run,
                                                                     std::size_t index, const std::string& zelID,
                                                                     const LocalStoreAnalyticsPlannerDeps& deps) {
  // The same index is used on both lists, so it must be inside both.
  if (index >= run.Plan.Datasets.size() || index >= run.Manifest.Datasets.size()) {
    return std::unexpected(
        errors::NewInternal(fmt::format("collect run has no dataset at position {} (plan {}, manifest {})", index,
                                        run.Plan.Datasets.size(), run.Manifest.Datasets.size())));
  }
  const LocalStoreAnalyticsPlanDataset& planDataset = run.Plan.Datasets[index];
  LocalStoreAnalyticsDatasetManifest& entry = run.Manifest.Datasets[index];
  const auto now = [&deps] { return deps.Now ? deps.Now() : std::chrono::system_clock::now(); };
  const auto save = [&run] { return saveLocalStoreAnalyticsRunManifest(run); };

  std::vector<std::string> adapterNames;
  adapterNames.reserve(planDataset.SourceAdapters.size());
  for (const auto& adapter : planDataset.SourceAdapters) adapterNames.push_back(adapter.Name);

  if (!entry.Checkpoint) {
    entry.Checkpoint = newLocalStoreAnalyticsCheckpoint(adapterNames.empty() ? std::string() : adapterNames.front());
  } else {
    // A saved position is checked against the workspace, manifest and plan before anything is
    // built on it.
    if (auto valid = validateLocalStoreAnalyticsCheckpointBindings(run.Workspace, run.Manifest, run.Plan); !valid) {
      return std::unexpected(valid.error());
    }
    // Derived again from the completed list, so the two cannot disagree: two completed adapters
    // give index 2.
    entry.Checkpoint->AdapterIndex = static_cast<std::int64_t>(entry.Checkpoint->CompletedAdapters.size());
  }
  // A reference into the entry, valid until entry.Checkpoint is reset in one of the two endings.
  LocalStoreAnalyticsCheckpoint& checkpoint = *entry.Checkpoint;
  (void)localStoreAnalyticsCheckpointBindings(checkpoint);

  // Written with the first page save of the page loop.
  entry.Status = "pending";
  entry.StopReason = "collecting";
  // Any policy other than "detach" waits for an open task.
  const bool detach = effectiveLocalStoreAnalyticsCompletionPolicy(run) == "detach";

  // Counts on the completed adapters being the first ones of the plan: with two of three done,
  // only position 2 runs.
  for (std::size_t a = checkpoint.CompletedAdapters.size(); a < planDataset.SourceAdapters.size(); ++a) {
    const LocalStoreAnalyticsSourceAdapter& adapter = planDataset.SourceAdapters[a];
    checkpoint.AdapterIndex = static_cast<std::int64_t>(a);
    checkpoint.AdapterName = adapter.Name;
    auto variants = buildLocalStoreAnalyticsSourceVariants(adapter, zelID, &checkpoint, planDataset);
    if (!variants) return std::unexpected(variants.error());

    const auto count = static_cast<std::int64_t>(variants->size());
    // A negative saved index starts at 0. An index equal to count, as left by a stop between the
    // last variant's save and the adapter's, skips the loop and just completes the adapter. An
    // adapter without variants takes the same way.
    for (std::int64_t v = std::max<std::int64_t>(checkpoint.VariantIndex, 0); v < count; ++v) {
      checkpoint.VariantIndex = v;
      // An open task here was left by an earlier call, since each finished variant clears it
      // before the next begins.
      if (checkpoint.Task) {
        if (detach) {
          sadsexecMarkPending(entry);
          if (auto saved = save(); !saved) return std::unexpected(saved.error());
          return std::unexpected(errLocalStoreAnalyticsSourceTaskPending());
        }
        // The variant's pages were stored while polling; it is not fetched
        // again.
        if (auto resumed = resumeLocalStoreAnalyticsTask(context, localStoreAnalyticsTaskRunOf(run), entry, adapter,
                                                         planDataset, deps);
            !resumed) {
          return std::unexpected(resumed.error());
        }
        // The task is cleared and the index advanced in one save, so the file never shows the
        // variant as open without its task.
        checkpoint.Task.reset();
        checkpoint.NextParams.reset();
        checkpoint.VariantIndex = v + 1;
        if (auto saved = save(); !saved) return std::unexpected(saved.error());
        continue;
      }

      // Saved next parameters continue a partly read variant; otherwise it starts from its own.
      // The value is copied, so later changes to the checkpoint do not reach it.
      const jsonstrict::Value params =
          checkpoint.NextParams.has_value() ? *checkpoint.NextParams : (*variants)[static_cast<std::size_t>(v)];
      auto finished =
          executeLocalStoreAnalyticsAdapter(context, run, entry, adapter, params, planDataset, deps);
      // Three outcomes: an error, false for a task left open, true for a variant read to its end.
      if (!finished) return std::unexpected(finished.error());
      if (!*finished) {
        // The page loop saved the checkpoint with the task; this status
        // reaches the file with the run's next save.
        sadsexecMarkPending(entry);
        return std::unexpected(errLocalStoreAnalyticsSourceTaskPending());
      }
      // Left in place, these would be used as the first parameters of the next variant.
      checkpoint.NextParams.reset();
      checkpoint.Task.reset();
      checkpoint.VariantIndex = v + 1;
      if (auto saved = save(); !saved) return std::unexpected(saved.error());
    }

    // Reached only when every variant is done, so a completed adapter never has pages outstanding.
    completeLocalStoreAnalyticsCheckpointAdapter(checkpoint, adapterNames);
    if (auto saved = save(); !saved) return std::unexpected(saved.error());
  }

  // Each key once: what the set holds.
  checkpoint.SeenBusinessKeys.dropRepeats();
  // Set before finalisation, so the entry carries the selections even if a step below fails.
  entry.SourceSelections = checkpoint.Selections;

  if (localStoreAnalyticsDatasetProvedNoData(&checkpoint, planDataset)) {
    sadsexecApplyFinished(entry, checkpoint, "no_data");
    entry.Unchanged = true;
    entry.SourcePaths.clear();
    // The file references stay in the entry as a record of what was fetched, but none is offered
    // for import.
    entry.Files.markNoneImportable();
    // No row was seen, so the window's end date serves as the watermark and its kind tells it from
    // an observed date.
    entry.WatermarkAfter =
        LocalStoreAnalyticsWatermark{"observed_empty_window", planDataset.EffectiveFetchWindow.EndDate};
    entry.Checkpoint.reset();
    run.Manifest.UpdatedAt = now();
    return save();
  }

  LocalStoreAnalyticsArtifactSummary summary;
  // Runs while the entry is still pending, so a failure here leaves it unfinished with its
  // checkpoint.
  if (auto finalized =
          finalizeLocalStoreAnalyticsArtifacts(localStoreAnalyticsArtifactRunOf(run), entry, planDataset, &summary);
      !finalized) {
    return std::unexpected(finalized.error());
  }
  // In memory only until the last save; the failure returns below do not write it.
  sadsexecApplyFinished(entry, checkpoint, "source_exhausted");
  auto observed = observedLocalStoreAnalyticsDatasetWatermark(run.Workspace, entry, &summary);
  if (!observed) return std::unexpected(observed.error());
  const LocalStoreAnalyticsWatermark watermark{"observed_date", std::move(*observed)};
  const auto [capability, known] = localStoreAnalyticsCapability(planDataset.Dataset);
  // A dataset missing from the capability table is held to full coverage as well.
  if (!(known && capability.ToleratePartial)) {
    if (auto covered = validateLocalStoreAnalyticsObservedCoverageEnd(planDataset.DataShape, watermark,
                                                                      planDataset.EffectiveFetchWindow.EndDate);
        !covered) {
      return std::unexpected(covered.error());
    }
  }
  entry.WatermarkAfter = watermark;
  entry.Checkpoint.reset();
  run.Manifest.UpdatedAt = now();
  return save();
}

}  // namespace sellbox::storeengine
