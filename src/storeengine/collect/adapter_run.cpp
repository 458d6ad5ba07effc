/*
 * Drives one variant of a source adapter from its first request to its last page or its async
 * task. Each turn of the loop saves the sequence and parameters, calls the source, freezes the
 * selection, checks the page, stores its raw bytes and counts its items, and then either advances
 * pagination or records a task. The checkpoint inside the dataset entry carries the progress and
 * is changed in place, and saving the run manifest persists it. The order of these steps is what
 * lets the resume checks rebuild the same state from the stored pages.
 */
#include "storeengine/collect/adapter_run.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "storeengine/atomic_files.hpp"
#include "storeengine/reasons.hpp"
#include "storeengine/sources/async_tasks.hpp"
#include "storeengine/sources/page_loop.hpp"
#include "storeengine/sources/raw_pages.hpp"
#include "storeengine/sources/source_invoker.hpp"
#include "storeengine/sources/source_pages.hpp"
#include "storeengine/sources/source_request.hpp"
#include "output/files.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

using Value = jsonstrict::Value;

// Returns a copy, so the request holds no reference into the map that freezing the answer writes
// to; nullopt means no page of this adapter has been frozen yet.
std::optional<LocalStoreAnalyticsSourceSelection> sarunStoredSelection(
    const LocalStoreAnalyticsCheckpoint& checkpoint, const std::string& adapterName) {
  auto it = checkpoint.Selections.find(adapterName);
  if (it == checkpoint.Selections.end()) return std::nullopt;
  return it->second;
}

errors::Error sarunJoin(errors::Error first, errors::Error second) {
  return errors::Join({std::move(first), std::move(second)});
}

}  // namespace

std::expected<bool, errors::Error> executeLocalStoreAnalyticsAdapter(
    const ctx::Context& context, LocalStoreAnalyticsCollectRun& run, LocalStoreAnalyticsDatasetManifest& entry,
    const LocalStoreAnalyticsSourceAdapter& adapter, const jsonstrict::Value& firstParams,
    const LocalStoreAnalyticsPlanDataset& dataset,
    const LocalStoreAnalyticsPlannerDeps& deps, std::int64_t maxPages) {
  if (!entry.Checkpoint) {
    return std::unexpected(
        errors::NewInternal(fmt::format("dataset {} has no checkpoint to page adapter {}",
                                        strutil::Quote(entry.Dataset), strutil::Quote(adapter.Name))));
  }
  LocalStoreAnalyticsCheckpoint& checkpoint = *entry.Checkpoint;
  const auto now = [&deps] { return deps.Now ? deps.Now() : std::chrono::system_clock::now(); };
  LocalStoreAnalyticsSourceInvoker* invoker = deps.SourceInvoker.get();
  const std::string runDir = run.Manifest.WorkspaceBinding.RunDir;
  LocalStoreAnalyticsRawPageDir rawDir;  // held open for the loop's pages

  // The current request's parameters. The refuse lambda captures them by reference, so a refused
  // page is stored with the parameters that fetched it and not with the first ones.
  Value params = firstParams;
  // Counts pages that led to another page in this call only; a resumed call starts again at zero
  // and gets the full limit.
  std::int64_t requested = 0;

  // A page that failed its checks is still kept, not importable, as
  // evidence; the failure itself comes first.
  const auto refuse = [&](errors::Error failure, const LocalStoreAnalyticsSourcePage& page) -> errors::Error {
    if (auto stored = appendLocalStoreAnalyticsRawPage(run.Workspace, runDir, entry, adapter,
                                                       kLocalStoreAnalyticsSourcePhase, params, false, page);
        !stored) {
      return sarunJoin(std::move(failure), stored.error());
    }
    run.Manifest.UpdatedAt = now();
    // The entry lives in the manifest, so this one save also persists the ledger line just added
    // for the refused page.
    if (auto saved = saveLocalStoreAnalyticsRunManifest(run); !saved) {
      return sarunJoin(std::move(failure), saved.error());
    }
    return failure;
  };
  const auto freezeInto = [&](const LocalStoreAnalyticsSourcePage& page) -> std::expected<void, errors::Error> {
    auto selection = freezeLocalStoreAnalyticsSourceSelection(adapter, page);
    if (!selection) return std::unexpected(selection.error());
    // Overwrites the adapter's earlier selection, so the map holds the one frozen from the latest
    // answer.
    checkpoint.Selections[adapter.Name] = std::move(*selection);
    return {};
  };

  // The next page's parameters are saved together with the page sequence
  // that requests them, one save per page: the state between the two saves
  // would add nothing a resume needs. Only when the loop stops before the
  // next request is that state saved on its own.
  bool nextParamsUnsaved = false;
  while (true) {
    // With maxPages 2 the test passes at requested 0 and 1 and stops at 2, before a third request
    // is made or the page sequence is raised.
    if (requested >= maxPages) {
      if (nextParamsUnsaved) {
        if (auto saved = saveLocalStoreAnalyticsRunPageState(run, entry); !saved) return std::unexpected(saved.error());
      }
      return std::unexpected(errors::NewValidation(
          fmt::format("source adapter {} exceeded the {}-page safety limit", strutil::Quote(adapter.Name), maxPages),
          {errors::WithReason(reasons::kPaginationIncomplete), errors::WithSubreason("max_pages_reached"),
           errors::WithActions(
               {"Resume from the persisted checkpoint after reviewing the upstream pagination contract."})}));
    }

    // The sequence is raised and saved before the request goes out. If the ledger ends at 4 and
    // the run dies while fetching, the checkpoint says 5 with next parameters set, a lead of one
    // that the artifact check accepts on resume.
    ++checkpoint.PageSequence;
    checkpoint.NextParams = params;
    if (auto saved = saveLocalStoreAnalyticsRunPageState(run, entry); !saved) return std::unexpected(saved.error());
    nextParamsUnsaved = false;

    auto fetched =
        invokeLocalStoreAnalyticsAdapterPage(context, invoker, adapter, params, checkpoint.PageSequence, dataset,
                                             requested + 1, sarunStoredSelection(checkpoint, adapter.Name));
    if (!fetched) return std::unexpected(fetched.error());
    LocalStoreAnalyticsSourcePage page = std::move(*fetched);
    // Freezing comes before the checks because a refused page is stored too, and the resume check
    // rejects a raw artifact whose adapter has no selection.
    if (auto frozen = freezeInto(page); !frozen) return std::unexpected(frozen.error());

    if (auto normalized = normalizeLocalStoreAnalyticsSourcePage(adapter, page); !normalized) {
      return std::unexpected(refuse(normalized.error(), page));
    }
    if (auto totals = validateLocalStoreAnalyticsPaginationTotals(adapter, &checkpoint, page); !totals) {
      return std::unexpected(totals.error());
    }
    if (auto valid = validateLocalStoreAnalyticsSourcePayload(adapter, params, dataset.Dataset, page); !valid) {
      return std::unexpected(refuse(valid.error(), page));
    }

    // An empty product page short of its total is often a transient answer
    // of the source: it is asked again, at most twice.
    for (std::int64_t refetches = 0; refetches < 2 && adapter.Name == "shop_product" && page.Total &&
                                     page.Items.empty() && *page.Total > checkpoint.UniqueItems;
         ++refetches) {
      // A repeat keeps the same page sequence and leaves requested alone, so it uses up nothing of
      // maxPages. With a total of 120, 100 unique items and an empty page the source is asked
      // again; at 120 unique items the empty page is accepted at once.
      auto again = invokeLocalStoreAnalyticsAdapterPage(context, invoker, adapter, params, checkpoint.PageSequence,
                                                        dataset, requested + 2 + refetches,
                                                        sarunStoredSelection(checkpoint, adapter.Name));
      if (!again) return std::unexpected(again.error());
      page = std::move(*again);
      if (auto frozen = freezeInto(page); !frozen) return std::unexpected(frozen.error());
      if (auto normalized = normalizeLocalStoreAnalyticsSourcePage(adapter, page); !normalized) {
        return std::unexpected(normalized.error());
      }
      if (auto totals = validateLocalStoreAnalyticsPaginationTotals(adapter, &checkpoint, page); !totals) {
        return std::unexpected(totals.error());
      }
      if (auto valid = validateLocalStoreAnalyticsSourcePayload(adapter, params, dataset.Dataset, page); !valid) {
        return std::unexpected(valid.error());
      }
    }

    // The stored lineage carries the frozen selection, which the resume
    // proof compares with the checkpoint's.
    const LocalStoreAnalyticsSourceSelection selection = checkpoint.Selections.at(adapter.Name);
    // The page takes its path and hash from the selection, since the artifact check compares both
    // lineage values with the checkpoint and rejects a page that differs.
    page.CommandPath = selection.CommandPath;
    page.SchemaHash = selection.SchemaHash;
    const bool importable = localStoreAnalyticsSourcePageImportable(adapter, page);
    // Flushed together with the ledger line that names it, while the next
    // page is being asked for.
    if (auto stored = appendLocalStoreAnalyticsRawPage(run.Workspace, runDir, entry, adapter,
                                                       kLocalStoreAnalyticsSourcePhase, params, importable, page, true,
                                                       &rawDir);
        !stored) {
      return std::unexpected(stored.error());
    }

    const std::int64_t uniqueBefore = checkpoint.UniqueItems;
    if (auto counted = accountLocalStoreAnalyticsItems(adapter, page.Items, params, checkpoint, dataset);
        !counted) {
      return std::unexpected(counted.error());
    }
    // A page repeats when it has items but adds no unique one: 20 items that leave the count at
    // 100 are a repeat, while an empty page is not.
    const bool repeated = !page.Items.empty() && checkpoint.UniqueItems == uniqueBefore;

    updateLocalStoreAnalyticsAdapterBindings(&checkpoint, adapter, dataset, page);

    std::optional<LocalStoreAnalyticsSourceTask> task = page.Task;
    // A task announced by the page wins; for an async adapter one may be derived instead. If
    // neither gives a task, the page is handled as ordinary pagination.
    if (!task && adapter.Async) {
      auto derived = localStoreAnalyticsSyntheticTask(adapter, params, &checkpoint, page);
      if (!derived) return std::unexpected(derived.error());
      task = std::move(*derived);
    }

    if (!task) {
      // Works on the live checkpoint, because advancing also maintains the cursor history that the
      // resume check replays from the stored pages.
      auto next = advanceLocalStoreAnalyticsPagination(adapter, params, &checkpoint, page);
      checkpoint.CommandPath = page.CommandPath;
      if (!next) {
        checkpoint.NextParams = params;
        // The advance failure is what the caller must see; a failed save
        // here only leaves the previous save, which names the same page.
        (void)saveLocalStoreAnalyticsRunPageState(run, entry);
        return std::unexpected(next.error());
      }
      // Tested after the advance, so an advance error is reported first, and before the end test,
      // so a repeated last page fails instead of completing the variant.
      if (repeated)
        return std::unexpected(incompleteLocalStoreAnalyticsPagination(adapter.Name, "business_page_repeated"));
      if (!next->has_value()) {
        checkpoint.NextParams.reset();
        return true;
      }
      // The checkpoint takes its copy before the value is moved into params; in the other order it
      // would be left with a moved-from value.
      checkpoint.NextParams = **next;
      nextParamsUnsaved = true;
      params = std::move(**next);
      ++requested;
      continue;
    }

    checkpoint.CommandPath = page.CommandPath;
    checkpoint.Task = newLocalStoreAnalyticsTaskState(*task, now());
    // The frozen hash describes the selected command, so it is carried over only when polling uses
    // that same command; for another poll path the hash stays empty.
    checkpoint.Task->SchemaHash = task->PollPath == page.CommandPath ? selection.SchemaHash : std::string();
    entry.SourceSelections = checkpoint.Selections;
    // The task is saved before any waiting starts, so a crash during the wait still leaves its
    // state in the manifest for a later run.
    if (auto saved = saveLocalStoreAnalyticsRunManifest(run); !saved) return std::unexpected(saved.error());
    if (effectiveLocalStoreAnalyticsCompletionPolicy(run) == "detach") return false;
    if (auto resumed =
            resumeLocalStoreAnalyticsTask(context, localStoreAnalyticsTaskRunOf(run), entry, adapter, dataset, deps);
        !resumed) {
      return std::unexpected(resumed.error());
    }
    // Cleared only after the task has succeeded. On the detach and failure returns above it stays
    // in the checkpoint.
    entry.Checkpoint->Task.reset();
    return true;
  }
}

}  // namespace sellbox::storeengine
