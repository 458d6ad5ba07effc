// The proof a resumed run demands of every checkpoint before it continues: against the frozen plan (adapter order,
// variant lists, command path, parameter names, selections), against the ledger of stored raw pages, and for a
// persisted async task. Any contradiction is refused with reason resume_manifest_invalid and nothing is changed;
// every adapter up to the active one must be backed by terminal pages for exactly the variants claimed.
#include "storeengine/collect/resume_validation.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "storeengine/reasons.hpp"
#include "storeengine/sources/async_tasks.hpp"
#include "storeengine/atomic_files.hpp"
#include "storeengine/shared/collect_manifest_verify.hpp"
#include "storeengine/sources/payload_contract.hpp"
#include "storeengine/sources/source_params.hpp"
#include "logging/redact.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

using SarvFailure = std::unexpected<errors::Error>;

// Returns the unexpected wrapper, not a whole result, so the same helper serves functions whose
// success type is void and those that return a pointer.
SarvFailure sarvRefuse(std::string message, std::string subreason) {
  return SarvFailure(invalidLocalStoreAnalyticsPersistedPlan(std::move(message), std::move(subreason)));
}

// The executor never stores an empty object as next parameters (or poll
// parameters); one read back that way means "absent" as well.
bool sarvPresent(const ir::JSONValue& value) {
  // Any other non-null value counts as present, even an empty array or a scalar. Callers that walk
  // the keys therefore test for an object as well.
  if (!value.has_value() || value->is_null()) return false;
  return !(value->is_object() && value->empty());
}

bool sarvContains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Position of the first adapter with `name`, or nullopt.
std::optional<std::size_t> sarvAdapterPosition(const LocalStoreAnalyticsPlanDataset& dataset, std::string_view name) {
  for (std::size_t i = 0; i < dataset.SourceAdapters.size(); ++i) {
    if (dataset.SourceAdapters[i].Name == name) return i;
  }
  return std::nullopt;
}

// The request parameters every source may carry whatever its adapter says.
constexpr std::array<std::string_view, 15> sarvFixedParamNames = {
    "startDate", "endDate", "statisticsType", "selfZelId", "limitTimeStamp", "conversationId", "buyerType", "dateType",
    "queryDate", "sellerZelId", "createDateFrom", "createDateTo", "modifiedFrom", "modifiedTo", "qry"};

// Judges the name only, never the value. A name is frozen if it is in the fixed list, among the
// adapter's static parameters, or one of its pagination parameter names.
bool sarvFrozenParamName(const LocalStoreAnalyticsSourceAdapter& adapter, const std::string& key) {
  if (std::find(sarvFixedParamNames.begin(), sarvFixedParamNames.end(), key) != sarvFixedParamNames.end()) return true;
  if (adapter.StaticParams.has_value() && adapter.StaticParams->is_object() && adapter.StaticParams->contains(key)) {
    return true;
  }
  if (adapter.Pagination) {
    const auto& p = *adapter.Pagination;
    for (const std::string* name : {&p.PageParam, &p.OffsetParam, &p.PageSizeParam, &p.CursorParam}) {
      // An empty pagination name means the adapter does not use that parameter, so it must not
      // match an empty key.
      if (!name->empty() && *name == key) return true;
    }
  }
  return false;
}

// Turns the map into one JSON object keyed by adapter name, so that the selections of a dataset
// and of its checkpoint can be compared as whole values.
jsonstrict::Value sarvSelectionsJSON(const LocalStoreAnalyticsSourceSelections& selections) {
  jsonstrict::Value out = jsonstrict::Value::object();
  for (const auto& [name, selection] : selections) out[name] = localStoreAnalyticsSourceSelectionJSON(selection);
  return out;
}

// The counts must agree with each other and with the stored keys. Five items seen with three
// unique ones needs exactly three business keys; five seen with none unique is refused, and zero
// seen allows only zero unique and no keys.
std::expected<void, errors::Error> sarvAccounting(const LocalStoreAnalyticsCheckpoint& c) {
  const bool ok = c.ItemsSeen >= 0 && c.UniqueItems >= 0 && c.UniqueItems <= c.ItemsSeen &&
                  (c.ItemsSeen == 0 || c.UniqueItems > 0) &&
                  c.UniqueItems == static_cast<std::int64_t>(c.SeenBusinessKeys.size());
  if (!ok) return sarvRefuse("checkpoint item accounting is inconsistent", "checkpoint_accounting_invalid");
  return {};
}

// Steps that need only the plan: progress, prefix, active adapter, command
// path, parameter names and selections. Returns the active adapter.
std::expected<const LocalStoreAnalyticsSourceAdapter*, errors::Error> sarvPlanBindings(
    const LocalStoreAnalyticsCheckpoint& c, const LocalStoreAnalyticsPlanDataset& dataset) {
  const auto& adapters = dataset.SourceAdapters;
  // Signed like the stored index, so that a negative index is compared as negative and does not
  // wrap to a large unsigned number.
  const auto count = static_cast<std::int64_t>(adapters.size());

  if (auto accounting = sarvAccounting(c); !accounting) return SarvFailure(accounting.error());
  // A journal still present means it is not known whether the submission reached the source.
  // Resuming could submit the same task twice, so this is refused whatever the other fields say.
  if (c.Submission) {
    return sarvRefuse("checkpoint contains an unresolved submission journal", "checkpoint_submission_outcome_unknown");
  }
  // The index must equal the number of completed adapters and may be as large as the adapter
  // count, which means all are done. This bound also keeps the prefix loop below inside the plan's
  // list.
  if (c.AdapterIndex < 0 || c.AdapterIndex > count ||
      c.AdapterIndex != static_cast<std::int64_t>(c.CompletedAdapters.size())) {
    return sarvRefuse("checkpoint adapter index is not derived from its completed adapter prefix",
                      "checkpoint_adapter_progress_invalid");
  }
  for (std::size_t k = 0; k < c.CompletedAdapters.size(); ++k) {
    if (c.CompletedAdapters[k] != adapters[k].Name) {
      return sarvRefuse("checkpoint completed adapters are not an exact plan prefix",
                        "checkpoint_completed_adapters_invalid");
    }
  }
  std::string expectedName;
  // Once every adapter is done the index is one past the end, and the name is expected to stay on
  // the last adapter: with three adapters and index 3, min(3, 2) picks position 2. A plan without
  // adapters leaves the expected name empty, and the check for an empty name below then refuses
  // it.
  if (count > 0) expectedName = adapters[static_cast<std::size_t>(std::min(c.AdapterIndex, count - 1))].Name;
  if (c.AdapterName != expectedName) {
    return sarvRefuse("checkpoint adapter name contradicts its plan-derived index",
                      "checkpoint_adapter_progress_invalid");
  }
  const auto activePosition = sarvAdapterPosition(dataset, c.AdapterName);
  if (c.AdapterName.empty() || !activePosition) {
    return sarvRefuse("checkpoint adapter is not in the frozen plan", "checkpoint_adapter_invalid");
  }
  // Points into the plan's own list, so the result is valid only while the plan lives and its
  // adapter list is not changed.
  return &adapters[*activePosition];
}

// `derivedParams` gives the base parameters the frozen plan derives for the
// active adapter: names the plan itself sends (such as a product ranking's
// order) are frozen as well, even when outside the fixed list.
std::expected<void, errors::Error> sarvCommandAndParams(
    const LocalStoreAnalyticsCheckpoint& c, const LocalStoreAnalyticsSourceAdapter& active,
    const std::function<std::expected<jsonstrict::Value, errors::Error>()>& derivedParams) {
  // An empty path passes, since nothing has been chosen yet, and so does any candidate path of the
  // adapter. Another path needs a selection held for this adapter with a well-formed schema hash
  // and that very path.
  if (!c.CommandPath.empty() && !sarvContains(active.CandidatePaths, c.CommandPath)) {
    auto held = c.Selections.find(active.Name);
    const bool frozen = held != c.Selections.end() && isLocalStoreAnalyticsSHA256(held->second.SchemaHash) &&
                        held->second.CommandPath == c.CommandPath;
    if (!frozen) {
      return sarvRefuse("checkpoint command path is not the frozen adapter selection", "checkpoint_command_invalid");
    }
  }
  if (sarvPresent(c.NextParams) && c.NextParams->is_object()) {
    std::optional<jsonstrict::Value> derived;
    for (const auto& [key, value] : c.NextParams->items()) {
      if (logging::IsSensitiveKey(key) || sarvFrozenParamName(active, key)) continue;
      // Built at most once, and only when a key is not already known by name. Deriving the
      // parameters can require proof of the own account, which may fail, so a checkpoint with
      // ordinary names never pays for it.
      if (!derived) {
        auto built = derivedParams();
        if (!built) return std::unexpected(built.error());
        derived = std::move(*built);
      }
      if (derived->is_object() && derived->contains(key)) continue;
      return sarvRefuse(fmt::format("checkpoint contains unfrozen source parameter {}", strutil::Quote(key)),
                        "checkpoint_schema_invalid");
    }
  }
  return {};
}

std::expected<void, errors::Error> sarvSelections(const LocalStoreAnalyticsCheckpoint& c,
                                                  const LocalStoreAnalyticsDatasetManifest& entry,
                                                  const LocalStoreAnalyticsPlanDataset& dataset) {
  // A selection must belong to an adapter already reached. With adapter index 1, selections for
  // positions 0 and 1 may exist, while one for position 2 would claim a choice made before its
  // adapter was started.
  for (const auto& [name, selection] : c.Selections) {
    const auto position = sarvAdapterPosition(dataset, name);
    const bool ok = position && sarvContains(dataset.SourceAdapters[*position].CandidatePaths, selection.CommandPath) &&
                    isLocalStoreAnalyticsSHA256(selection.SchemaHash) &&
                    static_cast<std::int64_t>(*position) <= c.AdapterIndex;
    if (!ok) return sarvRefuse("checkpoint source selection is invalid", "checkpoint_selection_invalid");
  }
  // A dataset entry without selections is accepted. If it has some, they must equal the
  // checkpoint's in full, so a missing or an additional adapter is a contradiction too.
  if (!entry.SourceSelections.empty() &&
      !localStoreAnalyticsJSONEqual(sarvSelectionsJSON(entry.SourceSelections), sarvSelectionsJSON(c.Selections))) {
    return sarvRefuse("dataset source selections contradict its checkpoint", "checkpoint_selection_invalid");
  }
  return {};
}

// Every adapter up to the active one must be backed by terminal pages for
// exactly as many variants as the checkpoint claims.
std::expected<void, errors::Error> sarvVariantEvidence(const LocalStoreAnalyticsCheckpoint& c,
                                                       const LocalStoreAnalyticsCheckpointArtifacts& artifacts,
                                                       const LocalStoreAnalyticsPlanDataset& dataset,
                                                       const std::string& ownAccountID) {
  // Shared empty list for adapters with no stored pages. It must outlive the loop body's
  // reference, and being an object of the same type it lets that reference bind without copying a
  // group.
  static const std::vector<LocalStoreAnalyticsCheckpointArtifact> sarvNoArtifacts;
  const auto& adapters = dataset.SourceAdapters;
  const auto count = static_cast<std::int64_t>(adapters.size());
  // Includes the active adapter, while the second bound matters when all are done. With three
  // adapters, index 1 visits 0 as completed and 1 as active; index 3 visits 0 to 2, all as
  // completed.
  for (std::int64_t l = 0; l <= c.AdapterIndex && l < count; ++l) {
    const auto& adapter = adapters[static_cast<std::size_t>(l)];
    // The variants are rebuilt from the plan, the account id and the checkpoint, so the claimed
    // variant index is measured against a list the checkpoint does not state itself.
    auto variants = buildLocalStoreAnalyticsSourceVariants(adapter, ownAccountID, &c, dataset);
    if (!variants) {
      return sarvRefuse("checkpoint cannot reconstruct frozen source variants", "checkpoint_variant_invalid");
    }
    auto group = artifacts.find(adapter.Name);
    const auto& own = group == artifacts.end() ? sarvNoArtifacts : group->second;
    auto terminal = localStoreAnalyticsTerminalVariantCount(adapter, *variants, own, dataset, c);
    if (!terminal) return SarvFailure(terminal.error());
    const std::int64_t n = *terminal;
    const auto variantCount = static_cast<std::int64_t>(variants->size());
    const bool selected = c.Selections.contains(adapter.Name);

    // A completed adapter needs a terminal page for each variant and a frozen selection. One that
    // yields no variants passes with neither, as it had nothing to ask the source.
    if (l < c.AdapterIndex) {
      if (n != variantCount) {
        return sarvRefuse("completed adapter lacks terminal artifact evidence for every variant",
                          "checkpoint_completed_evidence_missing");
      }
      if (variantCount > 0 && !selected) {
        return sarvRefuse("completed adapter has no frozen source selection", "checkpoint_selection_missing");
      }
      continue;
    }

    const std::int64_t v = c.VariantIndex;
    // All variants of the active adapter are finished, but the adapter is not yet listed as
    // completed. With four variants this means index 4 and four terminal ones, and neither a task
    // nor next parameters may be left, because no variant remains for them to belong to.
    if (v == variantCount) {
      if (n != variantCount || c.Task || sarvPresent(c.NextParams)) {
        return sarvRefuse("checkpoint final-variant boundary lacks complete terminal evidence",
                          "checkpoint_variant_invalid");
      }
      if (variantCount > 0 && !selected) {
        return sarvRefuse("terminal adapter boundary has no frozen source selection", "checkpoint_selection_missing");
      }
      continue;
    }
    // Exactly the variants before the current one must be terminal: index 2 needs two. A count of
    // three would mean the current variant had already ended, and one that an earlier variant was
    // skipped. After this check the index is inside the variant list, which the lookup below
    // relies on.
    if (v < 0 || v > variantCount || n != v) {
      return sarvRefuse("checkpoint variant index is not backed by terminal artifact evidence",
                        "checkpoint_variant_invalid");
    }
    if (sarvPresent(c.NextParams)) {
      auto next = validateLocalStoreAnalyticsCheckpointNextParams(adapter, (*variants)[static_cast<std::size_t>(v)],
                                                                  own, c, dataset);
      if (!next) return SarvFailure(next.error());
    }
  }
  return {};
}

}  // namespace

// Checks each dataset's checkpoint in turn and returns the first refusal. The order matters: the
// plan bindings yield the active adapter, the stored pages are verified next, and the later steps
// reuse both. Manifest, plan and workspace are only read.
std::expected<void, errors::Error> validateLocalStoreAnalyticsCheckpointBindings(
    const LocalStoreAnalyticsWorkspace& workspace, const LocalStoreAnalyticsManifest& manifest,
    const LocalStoreAnalyticsExecutionPlan& plan) {
  // The own account id is the same for every dataset: proved once, when
  // the first checkpoint gets that far.
  std::optional<std::string> ownAccountID;
  for (std::size_t i = 0; i < manifest.Datasets.size(); ++i) {
    const auto& entry = manifest.Datasets[i];
    // Manifest and plan datasets are paired by position. An entry without a checkpoint has nothing
    // to prove here, and the bound keeps the plan lookup below in range.
    if (!entry.Checkpoint || i >= plan.Datasets.size()) continue;
    const auto& c = *entry.Checkpoint;
    const auto& dataset = plan.Datasets[i];

    // Must precede the evidence steps, which use the adapter index without checking its lower or
    // upper limit again.
    auto active = sarvPlanBindings(c, dataset);
    if (!active) return SarvFailure(active.error());

    auto artifacts = validateLocalStoreAnalyticsCheckpointArtifacts(workspace, c, entry, dataset);
    if (!artifacts) return SarvFailure(artifacts.error());
    if (auto bindings = validateLocalStoreAnalyticsCheckpointDerivedBindings(c, *artifacts, dataset); !bindings) {
      return bindings;
    }
    if (auto cursors = validateLocalStoreAnalyticsCheckpointSeenContinuations(c, *artifacts, dataset); !cursors) {
      return cursors;
    }
    // Fills the shared id on first use. Without an identity file or a workspace root it stores an
    // empty string, which still counts as settled, so later datasets do not try again.
    auto proveOwnAccount = [&]() -> std::expected<void, errors::Error> {
      if (ownAccountID) return {};
      if (manifest.SourceIdentityFile && !workspace.Root.empty()) {
        auto id = validateLocalStoreAnalyticsSourceIdentity(workspace, manifest);
        if (!id) return SarvFailure(id.error());
        ownAccountID = *id;
      } else {
        ownAccountID = std::string();
      }
      return {};
    };
    // Handed over as a function so that the account is proved only if a parameter name makes it
    // necessary. The proof comes first because the id is dereferenced right after it.
    auto derivedParams = [&]() -> std::expected<jsonstrict::Value, errors::Error> {
      if (auto own = proveOwnAccount(); !own) return std::unexpected(own.error());
      return buildLocalStoreAnalyticsSourceParams(**active, *ownAccountID, &c, dataset);
    };
    if (auto command = sarvCommandAndParams(c, **active, derivedParams); !command) return command;
    if (auto selections = sarvSelections(c, entry, dataset); !selections) return selections;

    // The parameter check may have finished without needing the id, so it is settled here before
    // the variant evidence dereferences it.
    if (auto own = proveOwnAccount(); !own) return own;
    if (auto evidence = sarvVariantEvidence(c, *artifacts, dataset, *ownAccountID); !evidence) return evidence;

    // With all adapters done, the variant index must be back at 0 and no task or next parameters
    // may remain. The task check is then skipped, since the active adapter is merely the last
    // completed one.
    if (c.AdapterIndex == static_cast<std::int64_t>(dataset.SourceAdapters.size())) {
      if (c.VariantIndex != 0 || c.Task || sarvPresent(c.NextParams)) {
        return sarvRefuse("checkpoint claims all adapters complete while active state remains",
                          "checkpoint_terminal_state_invalid");
      }
      continue;
    }
    // A stored task is consistent only with a dataset that stopped while waiting for it, so both
    // the status and the stop reason must say so.
    if (c.Task && (entry.Status != "pending" || entry.StopReason != "async_task_pending")) {
      return sarvRefuse("async task contradicts dataset pending state", "checkpoint_task_status_invalid");
    }
    auto group = artifacts->find((*active)->Name);
    const std::vector<LocalStoreAnalyticsCheckpointArtifact> none;
    const auto& activeArtifacts = group == artifacts->end() ? none : group->second;
    if (auto task = validateLocalStoreAnalyticsCheckpointTask(**active, c, activeArtifacts); !task) return task;
  }
  return {};
}

// Proves that a persisted task may be polled again. It must belong to the active adapter's
// selection, be complete, still be running, agree with the latest stored page and match the next
// parameters. A checkpoint without a task passes at once.
std::expected<void, errors::Error> validateLocalStoreAnalyticsCheckpointTask(
    const LocalStoreAnalyticsSourceAdapter& activeAdapter, const LocalStoreAnalyticsCheckpoint& checkpoint,
    const std::vector<LocalStoreAnalyticsCheckpointArtifact>& activeArtifacts) {
  if (!checkpoint.Task) return {};
  const auto& task = *checkpoint.Task;

  // The selection, the checkpoint and the task must all name one command path, otherwise polling
  // would go to a different command from the one submitted. The schema hashes are compared without
  // regard to letter case.
  auto held = checkpoint.Selections.find(activeAdapter.Name);
  if (held == checkpoint.Selections.end() || held->second.CommandPath != checkpoint.CommandPath ||
      task.PollPath != checkpoint.CommandPath || !strutil::EqualFold(task.SchemaHash, held->second.SchemaHash)) {
    return sarvRefuse("async task is not bound to the active adapter selection", "checkpoint_task_binding_invalid");
  }

  // Zero attempts is valid for a task not polled yet, and the update time may equal the submission
  // time. A default submission time counts as unset. Both state lists must be filled, or a poll
  // could not tell success from failure.
  const bool complete = !strutil::Blank(task.TaskID) && !strutil::Blank(task.PollIDParam) &&
                        !strutil::Blank(task.StatusPath) && !task.SuccessStates.empty() &&
                        !task.FailureStates.empty() && task.Attempts >= 0 &&
                        task.SubmittedAt != LocalStoreAnalyticsInstant{} && task.UpdatedAt >= task.SubmittedAt;
  if (!complete) return sarvRefuse("async task checkpoint is structurally incomplete", "checkpoint_task_invalid");

  // The status must be a known running state. The two terminal lists are consulted as well, so a
  // status that appears both there and among the running states is still refused.
  if (localStoreAnalyticsStateMatches(task.Status, task.SuccessStates) ||
      localStoreAnalyticsStateMatches(task.Status, task.FailureStates) ||
      !localStoreAnalyticsStateMatches(task.Status, localStoreAnalyticsRunningStates(activeAdapter))) {
    return sarvRefuse("pending checkpoint carries a terminal or unknown task status", "checkpoint_task_status_invalid");
  }

  // The stored page is the evidence that the task was really submitted. This check also makes
  // taking the last element below valid.
  if (activeArtifacts.empty()) {
    return sarvRefuse("async task has no verified submission artifact", "checkpoint_task_evidence_missing");
  }
  const auto& last = activeArtifacts.back();
  const jsonstrict::Value payload = last.page.Payload.has_value() ? *last.page.Payload : jsonstrict::Value();
  const std::string latest = localStoreAnalyticsArtifactTaskStatus(payload, task.StatusPath);
  // A page that shows no status proves nothing and is let through. Otherwise the two must agree
  // apart from letter case: "running" in the page matches "RUNNING" in the task, but "done" does
  // not.
  if (!latest.empty() && !strutil::EqualFold(latest, task.Status)) {
    return sarvRefuse("async task status contradicts its latest raw artifact", "checkpoint_task_status_invalid");
  }

  // The poll parameters must be contained in the next parameters with equal values. Polling with
  // {"a":1} fits next parameters {"a":1,"b":2}, as extra keys do no harm, but a different value
  // for a, or no next parameters at all, is refused.
  if (sarvPresent(task.PollParams) && task.PollParams->is_object()) {
    const bool hasNext = sarvPresent(checkpoint.NextParams) && checkpoint.NextParams->is_object();
    for (const auto& [key, value] : task.PollParams->items()) {
      if (!hasNext || !checkpoint.NextParams->contains(key) ||
          !localStoreAnalyticsJSONEqual(value, checkpoint.NextParams->at(key))) {
        return sarvRefuse("async poll parameters contradict the active source variant",
                          "checkpoint_task_binding_invalid");
      }
    }
  }
  return {};
}

// Tells a run that was merely interrupted from one that failed. Cancellation, an expired deadline
// and an unfinished source task count as resumable; an empty error does not, because there is
// nothing to resume from.
bool isLocalStoreAnalyticsResumablePending(const errors::Error& err) {
  if (!err) return false;
  // Only the context's own error: a wrapper may mean something else failed
  // while the run was being stopped.
  if (err.Self() == nullptr) {
    const errors::Condition own = err.OwnCondition();
    if (own == errors::Condition::Canceled || own == errors::Condition::DeadlineExceeded) return true;
  }
  const errors::Structured* record = err.Find();
  // An error without a structured record, or with any other reason, ends here as not resumable.
  return record != nullptr && record->Reason == reasons::kSourceTaskIncomplete;
}

}  // namespace sellbox::storeengine
