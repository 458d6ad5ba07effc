// What a resumed run may believe of a checkpoint only because its stored raw pages prove it: the page ledger (every
// file verified and normalised again), derived bindings, the cursor history, finished variants and pending next-page
// parameters. Everything only reads; the bytes parsed are the very bytes whose digest was proved, and a page the run
// refused stays as evidence but proves no progress and is never importable.
#include "storeengine/collect/checkpoint_evidence.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "storedata/values.hpp"
#include "storeengine/sources/async_tasks.hpp"
#include "storeengine/shared/collect_manifest_verify.hpp"
#include "storeengine/sources/raw_pages.hpp"
#include "storeengine/shared/readers.hpp"
#include "storeengine/sources/source_pages.hpp"
#include "logging/redact.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

using Value = jsonstrict::Value;

// The message describes the contradiction to a reader, while the subreason gives callers a fixed
// code for the kind of evidence that failed.
std::unexpected<errors::Error> saevidFail(std::string message, std::string subreason) {
  return std::unexpected(invalidLocalStoreAnalyticsPersistedPlan(std::move(message), std::move(subreason)));
}

// The result points into the dataset, so the plan must outlive it. The first adapter of that name
// wins, and null tells the caller that the plan has no such adapter.
const LocalStoreAnalyticsSourceAdapter* saevidAdapterNamed(const LocalStoreAnalyticsPlanDataset& dataset,
                                                           std::string_view name) {
  for (const auto& adapter : dataset.SourceAdapters) {
    if (adapter.Name == name) return &adapter;
  }
  return nullptr;
}

bool saevidContains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// The persisted form leaves empty next parameters out, so only a non-empty
// value counts as present.
bool saevidHasNextParams(const LocalStoreAnalyticsCheckpoint& checkpoint) {
  // A missing pointer, a JSON null and an empty object all read as no pending request, which keeps
  // a checkpoint in memory and its reloaded form equal for the checks below.
  const auto* next = checkpoint.NextParams.get();
  if (next == nullptr || next->is_null()) return false;
  return !(next->is_object() && next->empty());
}

// A checkpoint that only knows the item count: what advancing a stored page
// needs, so a replay never touches the checkpoint under test.
LocalStoreAnalyticsCheckpoint saevidScratch(const LocalStoreAnalyticsCheckpoint& checkpoint) {
  LocalStoreAnalyticsCheckpoint scratch;
  scratch.UniqueItems = checkpoint.UniqueItems;
  return scratch;
}

// The parameters of the page after a stored one (nullopt: it was the last),
// advanced on a scratch checkpoint; a page that cannot be advanced is refused
// with `message`.
std::expected<std::optional<Value>, errors::Error> saevidAdvance(const LocalStoreAnalyticsSourceAdapter& adapter,
                                                                 const LocalStoreAnalyticsCheckpoint& checkpoint,
                                                                 const LocalStoreAnalyticsCheckpointArtifact& artifact,
                                                                 std::string message) {
  LocalStoreAnalyticsCheckpoint scratch = saevidScratch(checkpoint);
  auto next = advanceLocalStoreAnalyticsPagination(adapter, artifact.params, &scratch, artifact.page);
  // The cause reported by the advance is replaced by the caller's message, so each check names the
  // contradiction in its own terms.
  if (!next) return saevidFail(std::move(message), "checkpoint_pagination_invalid");
  return next;
}

// Anything but an object becomes an empty object, so the poll comparison can iterate and look up
// keys without testing the type again.
Value saevidObjectCopy(const Value& value) { return value.is_object() ? value : Value::object(); }

// Only the top level is searched; a sensitive key inside a nested object stays. Erasing returns
// the iterator to the next key, so the loop steps forward only when it kept the current one.
void saevidDropSecretKeys(Value& object) {
  if (!object.is_object()) return;
  for (auto it = object.begin(); it != object.end();) {
    if (logging::IsSensitiveKey(it.key())) {
      it = object.erase(it);
    } else {
      ++it;
    }
  }
}

// Pages of one variant differ in their page, offset or cursor value, so these keys must go before
// variants are compared. If the page parameter is called page, then page 3 of shop 7 and page 1 of
// shop 7 both reduce to shop 7. Unconfigured names are empty and are skipped.
void saevidDropContinuationKeys(const LocalStoreAnalyticsSourceAdapter& adapter, Value& object) {
  if (!adapter.Pagination || !object.is_object()) return;
  for (const std::string* name :
       {&adapter.Pagination->PageParam, &adapter.Pagination->OffsetParam, &adapter.Pagination->CursorParam}) {
    if (!name->empty()) object.erase(*name);
  }
}

// The status a stored page shows for the checkpoint's task ("" without a
// task or for a page of another adapter).
std::string saevidActiveTaskStatus(const LocalStoreAnalyticsCheckpoint& checkpoint,
                                   const LocalStoreAnalyticsSourceAdapter& adapter, const Value& payload) {
  if (!checkpoint.Task || adapter.Name != checkpoint.AdapterName) return "";
  return localStoreAnalyticsArtifactTaskStatus(payload, checkpoint.Task->StatusPath);
}

}  // namespace

std::string localStoreAnalyticsArtifactTaskStatus(const jsonstrict::Value& payload, std::string_view statusPath) {
  std::string status;
  // A blank path would name the whole payload, which is no status.
  if (!strutil::Blank(statusPath)) status = strutil::Trim(localStoreAnalyticsPathString(payload, statusPath));
  // The configured path is tried first, and the general status lookup is used only when that gives
  // nothing but blanks. The result may still be empty, which callers take as no status known.
  if (status.empty()) status = strutil::Trim(storedata::analysisBriefInvokeStatus(payload));
  return status;
}

// Walks the ledger in its stored order and stops at the first contradiction. Cheap checks on path,
// adapter, selection and lineage come before the file is read, then the payload is decoded and run
// through the same normalisation and contract checks as a live page. The result groups the proved
// pages by adapter name and keeps ledger order within each group, which the later checks rely on
// when they look for a last page.
std::expected<LocalStoreAnalyticsCheckpointArtifacts, errors::Error> validateLocalStoreAnalyticsCheckpointArtifacts(
    const LocalStoreAnalyticsWorkspace& workspace, const LocalStoreAnalyticsCheckpoint& checkpoint,
    const LocalStoreAnalyticsDatasetManifest& datasetManifest, const LocalStoreAnalyticsPlanDataset& dataset) {
  LocalStoreAnalyticsCheckpointArtifacts artifacts;
  std::set<std::string> seenPaths;
  std::set<std::int64_t> seenSequences;
  // Starting at zero means the first stored sequence must be at least 1, and an empty ledger is
  // backed by a page sequence of 0.
  std::int64_t previous = 0;
  std::vector<std::string> importablePaths;

  for (std::size_t i = 0; i < datasetManifest.Files.size(); ++i) {
    const LocalStoreAnalyticsFileReference& ref = datasetManifest.Files[i];
    // One file listed twice would count as two pages of progress, so a repeated path is refused
    // even if everything else about it agrees.
    if (!seenPaths.insert(ref.Path).second) {
      return saevidFail("checkpoint contains duplicate raw artifact paths", "checkpoint_artifact_duplicate");
    }

    const LocalStoreAnalyticsSourceAdapter* adapter = saevidAdapterNamed(dataset, ref.AdapterName);
    // The role is compared as well as the name, because the rule that dependency pages are not
    // importable depends on it.
    if (adapter == nullptr || adapter->Role != ref.AdapterRole) {
      return saevidFail("raw artifact adapter provenance is not in the frozen plan",
                        "checkpoint_artifact_adapter_invalid");
    }

    const auto selection = checkpoint.Selections.find(adapter->Name);
    // The end test must stay first, since the other two conditions read through the iterator. The
    // selected command must also be one of the candidates the frozen plan allows for this adapter.
    if (selection == checkpoint.Selections.end() ||
        !saevidContains(adapter->CandidatePaths, selection->second.CommandPath) ||
        !isLocalStoreAnalyticsSHA256(selection->second.SchemaHash)) {
      return saevidFail("raw artifact has no matching frozen selection", "checkpoint_artifact_selection_invalid");
    }
    const LocalStoreAnalyticsSourceSelection& frozen = selection->second;

    const Value& lineage = ref.Lineage;
    const std::string commandPath = localStoreAnalyticsIDString(jsonstrict::Member(lineage, "commandPath"));
    const std::string schemaHash = localStoreAnalyticsIDString(jsonstrict::Member(lineage, "schemaHash"));
    const Value* sequenceValue = jsonstrict::Member(lineage, "pageSequence");
    const std::optional<std::int64_t> sequence =
        sequenceValue == nullptr ? std::nullopt : localStoreAnalyticsInt(*sequenceValue);
    const std::string phase = localStoreAnalyticsIDString(jsonstrict::Member(lineage, "phase"));
    // Sequences must rise strictly but may have gaps: 1, 2, 5 passes, while 2 followed by 2 or by
    // 1 is refused. The command path must match exactly, whereas the hash is compared without
    // regard to letter case.
    if (commandPath != frozen.CommandPath || !strutil::EqualFold(schemaHash, strutil::Trim(frozen.SchemaHash)) ||
        !sequence || *sequence <= previous || seenSequences.contains(*sequence) ||
        (phase != kLocalStoreAnalyticsSourcePhase && phase != kLocalStoreAnalyticsPollPhase)) {
      return saevidFail("raw artifact lineage contradicts its checkpoint selection or sequence",
                        "checkpoint_artifact_lineage_invalid");
    }
    seenSequences.insert(*sequence);
    previous = *sequence;

    const Value* params = jsonstrict::Member(lineage, "params");
    // The parameters are needed later to assign the page to a variant and to replay its
    // pagination, so a page without them could prove neither.
    if (params == nullptr || !params->is_object()) {
      return saevidFail("raw artifact is missing frozen request parameters", "checkpoint_artifact_lineage_invalid");
    }

    // The bytes parsed below are the very bytes whose digest was proved.
    auto verified =
        readVerifiedLocalStoreAnalyticsFile(workspace, ref, fmt::format("checkpoint.datasets[{}].files[{}]",
                                                                        datasetManifest.Dataset, i));
    if (!verified) return std::unexpected(std::move(verified.error()));
    auto decoded = jsonstrict::Decode(verified->Bytes);
    if (!decoded) {
      return saevidFail("raw artifact payload is not valid JSON", "checkpoint_artifact_payload_invalid");
    }

    LocalStoreAnalyticsSourcePage page;
    page.CommandPath = frozen.CommandPath;
    page.SchemaHash = frozen.SchemaHash;
    // The bytes are moved into the page only now that decoding has finished with them.
    page.Raw = std::move(verified->Bytes);
    page.Payload = std::move(*decoded);
    const std::string status = saevidActiveTaskStatus(checkpoint, *adapter, *page.Payload);
    // The page is given a task as it would have had when live. Its status comes from the stored
    // payload, while the id, paths and states come from the checkpoint, so normalisation sees both
    // sides together.
    if (!status.empty()) {
      const LocalStoreAnalyticsTaskState& task = *checkpoint.Task;
      LocalStoreAnalyticsSourceTask sourceTask;
      sourceTask.Status = status;
      sourceTask.SuccessStates = task.SuccessStates;
      sourceTask.TaskID = task.TaskID;
      sourceTask.PollPath = task.PollPath;
      sourceTask.PollIDParam = task.PollIDParam;
      sourceTask.StatusPath = task.StatusPath;
      sourceTask.FailureStates = task.FailureStates;
      page.Task = std::move(sourceTask);
    }

    if (ref.Importable && adapter->Role == "dependency") {
      return saevidFail("dependency artifact cannot be marked importable", "checkpoint_import_refs_invalid");
    }
    // A page that shows the task still running or failed holds no finished result. The check
    // applies only to the adapter that owns the checkpoint's task.
    if (ref.Importable && checkpoint.Task && adapter->Name == checkpoint.AdapterName &&
        (localStoreAnalyticsStateMatches(status, localStoreAnalyticsRunningStates(*adapter)) ||
         localStoreAnalyticsStateMatches(status, checkpoint.Task->FailureStates))) {
      return saevidFail("non-terminal task artifact cannot be marked importable", "checkpoint_import_refs_invalid");
    }

    // A source page the run refused is kept, not importable, as evidence of
    // the refusal; the resumed run asks for that page again. It proves
    // nothing about progress, so it stays out of the adapter's pages, but
    // a refused page must never be one the bundle would import.
    const bool refusedEvidence = !ref.Importable && phase == kLocalStoreAnalyticsSourcePhase;
    if (!normalizeLocalStoreAnalyticsSourcePage(*adapter, page)) {
      // The page is skipped only after its sequence was recorded above, so a refused page still
      // backs the checkpoint's page sequence. If page 5 was refused, a sequence of 5 remains valid
      // although no artifact is returned for it.
      if (refusedEvidence) continue;
      return saevidFail("raw artifact payload contradicts its frozen adapter", "checkpoint_artifact_payload_invalid");
    }
    if (!validateLocalStoreAnalyticsSourcePayload(*adapter, *params, dataset.Dataset, page)) {
      if (refusedEvidence) continue;
      return saevidFail("raw artifact payload does not satisfy its frozen source contract",
                        "checkpoint_artifact_payload_invalid");
    }

    if (ref.Importable) importablePaths.push_back(ref.Path);
    // The page is moved here, so nothing after this point in the loop may read it. The reference
    // and parameters are copies, which lets the artifact outlive the manifest entry it came from.
    artifacts[adapter->Name].push_back(LocalStoreAnalyticsCheckpointArtifact{
        .ref = ref, .page = std::move(page), .params = *params, .sequence = *sequence, .phase = phase});
  }

  // Compares order as well as content, so a missing, extra or swapped path is refused. This ties
  // what would be imported to exactly the pages proved above.
  if (importablePaths != datasetManifest.SourcePaths) {
    return saevidFail("checkpoint source paths do not exactly match importable raw artifacts",
                      "checkpoint_import_refs_invalid");
  }
  const std::int64_t last = previous;
  // With a last stored sequence of 4, a checkpoint at 4 is backed. At 5 it is backed only with
  // next parameters, which is the state saved just before a request whose page was not stored; 6
  // is refused in either case.
  const bool backed = checkpoint.PageSequence == last ||
                      (saevidHasNextParams(checkpoint) && checkpoint.PageSequence == last + 1);
  if (!backed) {
    return saevidFail("checkpoint page sequence is not backed by its raw artifact ledger",
                      "checkpoint_page_sequence_invalid");
  }
  return artifacts;
}

// Bindings are values computed from pages, so they are computed again here and compared. The
// artifacts must come from the ledger check, because their payloads and totals are taken as
// proved.
std::expected<void, errors::Error> validateLocalStoreAnalyticsCheckpointDerivedBindings(
    const LocalStoreAnalyticsCheckpoint& checkpoint, const LocalStoreAnalyticsCheckpointArtifacts& artifacts,
    const LocalStoreAnalyticsPlanDataset& dataset) {
  // Gives the reference below something to bind to when the checkpoint has no bindings, so the
  // rest of the check needs no special case and copies nothing.
  static const Value kNoBindings = Value::object();
  const Value& bindings =
      checkpoint.Bindings.has_value() && checkpoint.Bindings->is_object() ? *checkpoint.Bindings : kNoBindings;
  for (auto it = bindings.begin(); it != bindings.end(); ++it) {
    const std::string& key = it.key();
    // A key of neither kind has no rule here that could derive it from a page, so it is refused
    // instead of being carried along unproved.
    if (key != kLocalStoreAnalyticsAdsReportSQLParamsBinding &&
        !key.starts_with(kLocalStoreAnalyticsPaginationTotalBindingPrefix)) {
      return saevidFail("checkpoint contains an unknown derived binding", "checkpoint_binding_invalid");
    }
  }

  const Value* boundSQL = jsonstrict::Member(bindings, kLocalStoreAnalyticsAdsReportSQLParamsBinding);
  bool derivedAny = false;
  static const std::vector<LocalStoreAnalyticsCheckpointArtifact> kNone;
  for (const auto& adapter : dataset.SourceAdapters) {
    const auto group = artifacts.find(adapter.Name);
    const auto& pages = group == artifacts.end() ? kNone : group->second;

    if (adapter.Name == "ads_report") {
      std::optional<Value> derived;
      for (const auto& artifact : pages) {
        if (!artifact.page.Payload.has_value()) continue;
        // A later page replaces the result of an earlier one, and a page that yields nothing
        // leaves it alone. If pages 1 and 3 yield parameters and page 2 does not, those of page 3
        // are compared with the binding.
        if (auto params = deriveLocalStoreAnalyticsAdsReportSQLParams(*artifact.page.Payload)) derived = std::move(params);
      }
      if (derived) {
        derivedAny = true;
        // A missing binding takes part as JSON null, so parameters derived from a page but absent
        // from the checkpoint are refused by the same comparison.
        const Value bound = boundSQL == nullptr ? Value(nullptr) : *boundSQL;
        if (!localStoreAnalyticsJSONEqual(*derived, bound)) {
          return saevidFail("checkpoint ads report sql params contradict verified raw artifacts",
                            "checkpoint_binding_invalid");
        }
      }
    }

    const std::string totalKey = kLocalStoreAnalyticsPaginationTotalBindingPrefix + adapter.Name;
    for (const auto& artifact : pages) {
      if (!artifact.page.Total) continue;
      const Value* bound = jsonstrict::Member(bindings, totalKey);
      const std::optional<std::int64_t> total = bound == nullptr ? std::nullopt : localStoreAnalyticsInt(*bound);
      // Every page that states a total must agree with the one bound for its adapter: against a
      // bound 120, a page saying 118 is refused. A missing binding gives nullopt, which differs
      // from any stated total; pages without a total were skipped above.
      if (total != artifact.page.Total) {
        return saevidFail("checkpoint pagination total contradicts verified raw artifacts",
                          "checkpoint_binding_invalid");
      }
    }
  }

  // The opposite direction of the comparison above: SQL parameters that are bound although no
  // stored page yields them have no evidence.
  if (boundSQL != nullptr && !derivedAny) {
    return saevidFail("checkpoint ads report sql params are not backed by a verified artifact",
                      "checkpoint_binding_invalid");
  }
  return {};
}

// Rebuilds the cursor history by advancing through the stored pages again, starting from an empty
// list, and requires the result to equal the checkpoint's. A dataset without cursor pages must
// therefore have an empty history.
std::expected<void, errors::Error> validateLocalStoreAnalyticsCheckpointSeenContinuations(
    const LocalStoreAnalyticsCheckpoint& checkpoint, const LocalStoreAnalyticsCheckpointArtifacts& artifacts,
    const LocalStoreAnalyticsPlanDataset& dataset) {
  // Both pointers refer into the caller's dataset and artifacts, which stay unchanged while the
  // steps are in use.
  struct Step {
    const LocalStoreAnalyticsSourceAdapter* adapter;
    const LocalStoreAnalyticsCheckpointArtifact* artifact;
  };
  std::vector<Step> steps;
  std::set<std::string> visited;
  for (const auto& adapter : dataset.SourceAdapters) {
    // Pages are grouped by name, so a repeated name must not count them twice.
    if (!visited.insert(adapter.Name).second) continue;
    if (!adapter.Pagination || adapter.Pagination->Kind != "cursor") continue;
    const auto group = artifacts.find(adapter.Name);
    if (group == artifacts.end()) continue;
    for (const auto& artifact : group->second) {
      // Poll pages and pages kept as not importable are left out, so the history is rebuilt from
      // importable source pages alone.
      if (artifact.phase == kLocalStoreAnalyticsSourcePhase && artifact.ref.Importable) {
        steps.push_back({&adapter, &artifact});
      }
    }
  }
  // The checkpoint keeps one history for all adapters, but the steps were collected adapter by
  // adapter. If one adapter has pages 1 and 4 and another 2 and 3, the replay must run 1, 2, 3, 4
  // to give the list in the order it grew.
  std::stable_sort(steps.begin(), steps.end(),
                   [](const Step& a, const Step& b) { return a.artifact->sequence < b.artifact->sequence; });

  std::vector<std::string> replayed;
  for (const Step& step : steps) {
    LocalStoreAnalyticsCheckpoint scratch = saevidScratch(checkpoint);
    // Each step starts from the history built so far, so the advance sees the same earlier cursors
    // as it did in the run.
    scratch.SeenContinuations = replayed;
    auto next = advanceLocalStoreAnalyticsPagination(*step.adapter, step.artifact->params, &scratch,
                                                     step.artifact->page);
    if (!next) {
      return saevidFail("checkpoint cursor history cannot be replayed from verified raw pages",
                        "checkpoint_pagination_invalid");
    }
    // The history is taken over only when the page leads to another one; whatever a last page did
    // to the scratch list is dropped with it.
    if (next->has_value()) replayed = std::move(scratch.SeenContinuations);
  }
  if (replayed != checkpoint.SeenContinuations) {
    return saevidFail("checkpoint cursor history contradicts verified raw pages", "checkpoint_pagination_invalid");
  }
  return {};
}

// Counts how many variants, from the first onwards, are proved finished. The first pass assigns
// every artifact to exactly one variant and remembers the last one of each; the second judges
// those last pages in plan order. The artifacts must be those of this adapter, in ledger order.
std::expected<std::int64_t, errors::Error> localStoreAnalyticsTerminalVariantCount(
    const LocalStoreAnalyticsSourceAdapter& adapter, const std::vector<jsonstrict::Value>& variants,
    const std::vector<LocalStoreAnalyticsCheckpointArtifact>& artifacts, const LocalStoreAnalyticsPlanDataset& dataset,
    const LocalStoreAnalyticsCheckpoint& checkpoint) {
  (void)dataset;
  // Variant index -> its last artifact.
  std::vector<const LocalStoreAnalyticsCheckpointArtifact*> lastOf(variants.size(), nullptr);
  for (const auto& artifact : artifacts) {
    const bool poll = artifact.phase == kLocalStoreAnalyticsPollPhase;
    std::optional<std::size_t> match;
    for (std::size_t v = 0; v < variants.size(); ++v) {
      // Poll parameters may be only a part of the variant's, so they get the looser match, while
      // source pages must equal the variant apart from sensitive and continuation keys.
      const bool matches = poll ? localStoreAnalyticsPollParamsMatchVariant(adapter, artifact.params, variants[v],
                                                                           variants.size())
                                : localStoreAnalyticsParamsMatchVariant(adapter, artifact.params, variants[v]);
      if (!matches) continue;
      // The search goes on after a match for this reason: a page that fits two variants proves
      // neither, and taking the first would credit progress to a guess.
      if (match) {
        return saevidFail("poll artifact parameters ambiguously match multiple source variants",
                          "checkpoint_variant_invalid");
      }
      match = v;
    }
    if (!match) {
      return saevidFail("raw artifact parameters do not match a frozen source variant", "checkpoint_variant_invalid");
    }
    // Later artifacts overwrite earlier ones, so the pointer ends at the newest page. It points
    // into the caller's vector, which must not change during the count.
    lastOf[*match] = &artifact;
  }

  std::int64_t count = 0;
  for (const LocalStoreAnalyticsCheckpointArtifact* last : lastOf) {
    // Counting stops at the first variant without proof, because the result stands for a finished
    // prefix. If variants 0 and 2 are finished and variant 1 has no page, the count is 1.
    if (last == nullptr) break;
    bool terminal = false;
    if (adapter.Pagination) {
      // A last page that is not importable leaves terminal false, so the variant counts as
      // unfinished.
      if (last->ref.Importable) {
        auto next = saevidAdvance(adapter, checkpoint, *last,
                                  "pagination artifact ledger cannot prove a valid terminal or continuation");
        if (!next) return std::unexpected(std::move(next.error()));
        // No following parameters means the page was the last one. If the advance yields another
        // request, the variant is still open even though all its stored pages are good.
        terminal = !next->has_value();
      }
    } else {
      // Without pagination a single page completes the variant. Dependency pages can't be
      // importable under the ledger check, so for them a proved page is enough; other roles need
      // the importable mark.
      terminal = adapter.Role == "dependency" || last->ref.Importable;
    }
    if (!terminal) break;
    ++count;
  }
  return count;
}

// Works out which request must come next for the active variant and compares it with the one
// saved. The expected request is the variant's own parameters, the last page's parameters again,
// or the page after it, depending on the evidence.
std::expected<void, errors::Error> validateLocalStoreAnalyticsCheckpointNextParams(
    const LocalStoreAnalyticsSourceAdapter& adapter, const jsonstrict::Value& variantParams,
    const std::vector<LocalStoreAnalyticsCheckpointArtifact>& artifacts,
    const LocalStoreAnalyticsCheckpoint& checkpoint, const LocalStoreAnalyticsPlanDataset& dataset) {
  (void)dataset;
  if (!saevidHasNextParams(checkpoint)) return {};
  // The expectation when no page of the variant is stored yet, and for an adapter without
  // pagination, whose only request is the variant itself.
  Value expected = variantParams;
  if (adapter.Pagination) {
    const LocalStoreAnalyticsCheckpointArtifact* last = nullptr;
    for (const auto& artifact : artifacts) {
      if (artifact.phase == kLocalStoreAnalyticsSourcePhase &&
          localStoreAnalyticsParamsMatchVariant(adapter, artifact.params, variantParams)) {
        // No break here: artifacts are in ledger order, and the newest matching source page
        // decides. Poll pages are passed over because their parameters do not continue the
        // pagination.
        last = &artifact;
      }
    }
    if (last != nullptr) {
      // A last page that is not importable has to be asked for again. If page 3 is such a page,
      // the expected request is page 3; if it is importable, the expectation moves on to what
      // follows it.
      expected = last->params;
      if (last->ref.Importable) {
        auto next = saevidAdvance(adapter, checkpoint, *last,
                                  "checkpoint pagination continuation contradicts verified raw pages");
        if (!next) return std::unexpected(std::move(next.error()));
        // A proved last page leaves nothing to request, so pending parameters beside it would make
        // a resumed run fetch beyond the end.
        if (!next->has_value()) {
          return saevidFail("checkpoint retains next parameters after terminal pagination evidence",
                            "checkpoint_pagination_invalid");
        }
        expected = std::move(**next);
      }
    }
  }
  // Page, offset and cursor values do count in this comparison, unlike in variant matching,
  // because they are what tells the next request from the one before.
  if (!localStoreAnalyticsParamsEqualIgnoringSecrets(*checkpoint.NextParams, expected)) {
    return saevidFail("checkpoint next parameters contradict the active frozen variant",
                      "checkpoint_variant_params_invalid");
  }
  return {};
}

// Works on copies, so the stored parameters keep their values. Two sets that differ only in a
// sensitive top-level key, or in having one at all, count as equal.
bool localStoreAnalyticsParamsEqualIgnoringSecrets(const jsonstrict::Value& a, const jsonstrict::Value& b) {
  Value left = a;
  Value right = b;
  saevidDropSecretKeys(left);
  saevidDropSecretKeys(right);
  return localStoreAnalyticsJSONEqual(left, right);
}

// Both sides lose the same keys, so a later page matches the variant whose first request it
// continues. For an adapter without pagination nothing but sensitive keys is dropped, and the rest
// must be equal.
bool localStoreAnalyticsParamsMatchVariant(const LocalStoreAnalyticsSourceAdapter& adapter,
                                           const jsonstrict::Value& artifactParams,
                                           const jsonstrict::Value& variantParams) {
  Value artifact = artifactParams;
  Value variant = variantParams;
  saevidDropSecretKeys(artifact);
  saevidDropSecretKeys(variant);
  saevidDropContinuationKeys(adapter, artifact);
  saevidDropContinuationKeys(adapter, variant);
  return localStoreAnalyticsJSONEqual(artifact, variant);
}

// Tests containment and not equality: each poll parameter must occur in the variant with the same
// value, while the variant may have more. A poll with shop 7 fits a variant with shop 7 and day 2,
// but not one with shop 8.
bool localStoreAnalyticsPollParamsMatchVariant(const LocalStoreAnalyticsSourceAdapter& adapter,
                                               const jsonstrict::Value& artifactParams,
                                               const jsonstrict::Value& variantParams, std::size_t variantCount) {
  Value artifact = saevidObjectCopy(artifactParams);
  // Empty parameters name no variant, so they are accepted only when there is a single one to
  // choose. The test comes before continuation keys are dropped; a poll with nothing but such keys
  // fits every variant, which the caller reports as ambiguous if there are several.
  if (artifact.empty()) return variantCount == 1;
  Value variant = saevidObjectCopy(variantParams);
  saevidDropContinuationKeys(adapter, artifact);
  saevidDropContinuationKeys(adapter, variant);
  for (auto it = artifact.begin(); it != artifact.end(); ++it) {
    const Value* wanted = jsonstrict::Member(variant, it.key());
    if (wanted == nullptr || !localStoreAnalyticsJSONEqual(it.value(), *wanted)) return false;
  }
  return true;
}

}  // namespace sellbox::storeengine
