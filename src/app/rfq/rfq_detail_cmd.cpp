// `rfq detail`: up to 50 RFQs of a target file looked up with the single,
// batch and external detail tools under one deadline and one call budget,
// one status per target.
#include <array>
#include <algorithm>

#include "app/rfq/commands.hpp"
#include "app/rfq/lookup.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "ctx/time_limit.hpp"
#include "errors/try.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::rfq {

namespace {

// Largest number of targets in one batch call. 45 targets of one type go out as 20, 20 and 5.
constexpr std::size_t kDetailChunkSize = 20;
// Limit handed to runInOrderBounded when a batch answer has to be replaced by single lookups.
constexpr std::size_t kRecoveryWidth = 3;
// The order here is the order in which runDetailLookups sends the types. A batch holds one type
// only, because its parameters are built from the type of the first target.
constexpr std::string_view kDetailInternalTypes[] = {"plain_rfq_id", "encrypted_rfq_id", "rfq_url"};
// Must contain the internal types above. A type listed only here is treated as external, since
// isInternalDetailType knows nothing else, so a new internal type belongs in both lists.
constexpr std::array<std::string_view, 5> kDetailAcceptedTypes = {"plain_rfq_id", "encrypted_rfq_id", "rfq_url", "external_rfq_id",
                                                     "external_rfq_url"};

bool isInternalDetailType(std::string_view type) {
  return std::ranges::find(kDetailInternalTypes, type) != std::end(kDetailInternalTypes);
}

// One stopping result is enough to end the run, even if the other targets of the chunk succeeded.
bool anyStops(const std::vector<DetailItemResult>& results) {
  for (const DetailItemResult& r : results) {
    if (isDetailStopReason(r.ErrorReason)) return true;
  }
  return false;
}

}  // namespace

// These reasons concern the whole run and not a single target, so further calls would be
// pointless. "not_dispatched" is among them so that a stop inside recovery also reaches the outer
// loop.
bool isDetailStopReason(std::string_view raw) {
  const std::string reason = strutil::Trim(raw);
  return reason == "global_timeout" || reason == "not_dispatched" || reason == "company_not_found";
}

// Used both for chunks of one target and for recovery, so the two paths judge a payload by the
// same inspector and extractor.
SingleLookup runSingleRFQDetail(const ctx::Context& context, const ToolCaller& call,
                                      const PreparedTarget& target, WorkflowCallBudget& budget,
                                      const ExecHooks& hooks) {
  return runSingleLookup(context, call, target, budget, inspectSingleDetailPayload, extractRFQSingleDetail,
                            "invalid_numeric_target", hooks);
}

// Turns one entry of the batch failure map into a reason. Exact texts are compared after trimming
// and lowercasing, so " RFQ Not Found " gives rfq_not_found. Other texts go to the shared
// classifier with the code.
std::string classifyRFQDetailMapFailure(std::string_view code, std::string_view message) {
  const std::string text = strutil::Lower(strutil::Trim(message));
  if (text == "rfq not found") return "rfq_not_found";
  if (text == "rfq detail incomplete") return "rfq_detail_incomplete";
  if (text == "rfqurl decrypt failed") return "url_decrypt_failed";
  if (text == "encrfqid decrypt failed") return "encrypted_rfq_id_decrypt_failed";
  std::string reason = classifyDetailBusinessFailure(code, message);
  // The shared classifier's general "not_found" is renamed, so both routes report a missing RFQ
  // under one reason.
  return reason == "not_found" ? std::string("rfq_not_found") : reason;
}

// Builds one result per target, in chunk order, from the success and failure maps. A fault in the
// keys rejects the whole answer; a bad single entry spoils only the targets under that key.
std::expected<std::vector<DetailItemResult>, ReplyFault> detailResultsFromBatchMaps(
    const std::vector<PreparedTarget>& chunk, const Json& success, const Json& failure, std::int64_t attempts) {
  auto index = validateBatchMapKeys(chunk, success, failure);
  if (!index) return std::unexpected(std::move(index).error());
  std::vector<DetailItemResult> results(chunk.size());
  // A key can stand for several positions, and each of them gets its own result with its own
  // TargetRef.
  for (const auto& [key, positions] : *index) {
    for (std::size_t pos : positions) {
      const std::string& ref = chunk[pos].TargetRef;
      DetailItemResult r;
      if (const Json* v = member(success, key)) {
        // Being in the success map is not enough: the value must also look like an RFQ detail, or
        // the target stays unresolved.
        if (v->is_object() && looksLikeRFQDetail(*v)) {
          r = resultFromOutcome(ref, "", attempts);
          r.Detail = cloneParams(*v);
        } else {
          r = failedResult(ref, "unresolved", "malformed_detail_batch_item", {.attempts = attempts});
        }
      } else if (const Json* f = member(failure, key)) {
        // This reason remains when no code and message can be read from the entry. Otherwise the
        // classified reason decides both the status and whether a retry makes sense.
        std::string why = "malformed_detail_batch_failure";
        if (auto text = batchFailureText(*f)) why = classifyRFQDetailMapFailure(text->first, text->second);
        r = failedResult(ref, statusForReason(why), why,
                            {.retryable = isRetryableReason(why), .attempts = attempts});
      } else {
        r = failedResult(ref, "unresolved", "missing_detail_batch_key", {.attempts = attempts});
      }
      results[pos] = std::move(r);
    }
  }
  return results;
}

// Looks up each target of the chunk on its own and returns one entry per target in chunk order, so
// the caller can pair them by index again.
std::vector<DetailRecoveryResult> recoverAmbiguousDetailChunk(const ctx::Context& context,
                                                                    const ToolCaller& call,
                                                                    const std::vector<PreparedTarget>& chunk,
                                                                    WorkflowCallBudget& budget,
                                                                    const ExecHooks& hooks) {
  std::vector<DetailRecoveryResult> out(chunk.size());
  std::vector<SingleLookup> found(chunk.size());
  // Each lookup writes only to its own slot of found, which is sized beforehand. The last callback
  // ends further starts once a result carries a stop reason; started records which indexes ran.
  const std::vector<bool> started = runInOrderBounded(
      chunk.size(), kRecoveryWidth,
      [&](std::size_t i) { found[i] = runSingleRFQDetail(context, call, chunk[i], budget, hooks); },
      [&](std::size_t i) { return isDetailStopReason(found[i].result.ErrorReason); });
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    out[i].Target = chunk[i];
    // The slot in found is still empty here, so a result has to be made. Its reason is itself a
    // stop reason and ends the run in the caller.
    if (!started[i]) {
      out[i].Result = failedResult(chunk[i].TargetRef, "unresolved", "not_dispatched");
      continue;
    }
    out[i].Result = std::move(found[i].result);
    out[i].Raw = std::move(found[i].raw);
    out[i].HasRaw = found[i].hasRaw;
  }
  return out;
}

namespace {

// One batch chunk of one internal type; true when the run must stop.
bool runDetailBatchChunk(const ctx::Context& context, DetailRun& run, const std::vector<PreparedTarget>& chunk,
                         ResultsByKey& results) {
  std::vector<DetailItemResult> chunkResults;
  // Every return path below ends here. chunkResults must hold exactly one result per target by
  // then, in chunk order, because the two are paired by index.
  const auto store = [&] {
    for (std::size_t i = 0; i < chunk.size(); ++i) results[chunk[i].Key] = chunkResults[i];
    return anyStops(chunkResults);
  };
  const auto everyTarget = [&](const std::function<DetailItemResult(const PreparedTarget&)>& make) {
    chunkResults.clear();
    for (const PreparedTarget& t : chunk) chunkResults.push_back(make(t));
  };
  // Parameters that cannot be built mark the whole chunk invalid before a call is made, so no call
  // budget is spent.
  auto params = targetBatchDetailParams(chunk.front().Type, chunk);
  if (!params) {
    everyTarget(
        [](const PreparedTarget& t) { return failedResult(t.TargetRef, "invalid", "invalid_numeric_target"); });
    return store();
  }
  const CallOutcome outcome = invokeWorkflowToolWithMaxAttempts(
      context, *run.tools->batch, *params, *run.budget, inspectDetailPayload, 2, run.hooks);
  // Written before the outcome is judged, so payloads of failed calls are kept as well. rawSeq is
  // shared by the single, batch and recovery files, which gives each write in the run a new
  // number.
  if (run.keepRaw && outcome.hasPayload) writeSecureRaw(run.runRoot, "detail_batch", ++run.rawSeq, outcome.payload);
  const std::int64_t attempts = outcome.attempts;
  const auto unresolved = [&](const std::string& reason) {
    everyTarget([&](const PreparedTarget& t) {
      return failedResult(t.TargetRef, "unresolved", reason, {.attempts = attempts});
    });
  };
  if (!outcome.reason.empty()) {
    everyTarget([&](const PreparedTarget& t) { return resultFromOutcome(t.TargetRef, outcome.reason, attempts); });
    return store();
  }
  const BatchMaps maps = extractBatchMapsAtDepth(outcome.payload, 0);
  // The answer is read in a fixed order: maps with a fault, usable maps, no maps but a reason, and
  // only then a plain list of details. Trying the list earlier would lose the keys that tie a
  // detail to its target.
  if (maps.found && !maps.reason.empty()) {
    unresolved(maps.reason);
    return store();
  }
  if (maps.found) {
    auto fromMaps = detailResultsFromBatchMaps(chunk, maps.success, maps.failure, attempts);
    if (fromMaps) {
      chunkResults = std::move(*fromMaps);
    } else {
      unresolved(fromMaps.error().reason);
    }
    return store();
  }
  if (!maps.reason.empty()) {
    unresolved(maps.reason);
    return store();
  }
  auto details = extractRFQBatchDetails(outcome.payload);
  // More details than targets cannot be assigned, so the chunk is left unresolved without a
  // recovery.
  if (!details || details->size() > chunk.size()) {
    unresolved(details ? std::string("batch_cardinality_mismatch") : details.error().reason);
    return store();
  }
  // With equal counts the details carry over by position: detail 0 answers target 0, and so on.
  if (details->size() == chunk.size()) {
    chunkResults.clear();
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      DetailItemResult r = resultFromOutcome(chunk[i].TargetRef, "", attempts);
      r.Detail = std::move((*details)[i]);
      chunkResults.push_back(std::move(r));
    }
    return store();
  }
  // Fewer details than targets: which detail answers which target is
  // unknown, so each target is looked up on its own.
  std::vector<DetailRecoveryResult> recovered =
      recoverAmbiguousDetailChunk(context, *run.tools->single, chunk, *run.budget, run.hooks);
  chunkResults.clear();
  for (DetailRecoveryResult& r : recovered) {
    // Only successes are relabelled, so the output shows that the answer came from the second
    // route; failures keep their own status.
    if (r.Result.Status == "success") r.Result.Status = "recovered";
    // The failed pairing also cost calls: one batch attempt and two single attempts are reported
    // as 3.
    r.Result.Attempts += attempts;
    if (run.keepRaw && r.HasRaw) writeSecureRaw(run.runRoot, "detail_recovery", ++run.rawSeq, r.Raw);
    chunkResults.push_back(std::move(r.Result));
  }
  return store();
}

}  // namespace

// Runs the internal types first, then the external targets, and returns results by target key. A
// stop ends the internal loop only, and internal targets not reached by then have no entry in the
// map.
ResultsByKey runDetailLookups(const ctx::Context& context, DetailRun& run,
                                    const std::vector<PreparedTarget>& kept) {
  ResultsByKey results;
  bool stopped = false;
  for (std::string_view type : kDetailInternalTypes) {
    std::vector<PreparedTarget> ofType;
    for (const PreparedTarget& t : kept) {
      if (t.Type == type) ofType.push_back(t);
    }
    // The end of the range is clamped, so 45 targets give the ranges 0 to 20, 20 to 40 and 40 to
    // 45.
    for (std::size_t at = 0; at < ofType.size() && !stopped; at += kDetailChunkSize) {
      const std::vector<PreparedTarget> chunk(ofType.begin() + static_cast<std::ptrdiff_t>(at),
                                                 ofType.begin() + static_cast<std::ptrdiff_t>(
                                                                      std::min(at + kDetailChunkSize, ofType.size())));
      // A lone target uses the single tool, also when it is left over: 21 targets make one batch
      // of 20 and one single lookup.
      if (chunk.size() == 1) {
        SingleLookup found = runSingleRFQDetail(context, *run.tools->single, chunk.front(), *run.budget, run.hooks);
        if (run.keepRaw && found.hasRaw) writeSecureRaw(run.runRoot, "detail_single", ++run.rawSeq, found.raw);
        stopped = isDetailStopReason(found.result.ErrorReason);
        results[chunk.front().Key] = std::move(found.result);
      } else {
        stopped = runDetailBatchChunk(context, run, chunk, results);
      }
    }
    if (stopped) break;
  }
  std::vector<PreparedTarget> external;
  for (const PreparedTarget& t : kept) {
    if (!isInternalDetailType(t.Type)) external.push_back(t);
  }
  if (external.empty()) return results;
  // A missing external tool does not fail the run; it is recorded on each external target, so the
  // internal results are still delivered.
  if (run.tools->external) {
    dispatchExternalDetails(context, run, external, results);
  } else {
    for (const PreparedTarget& t : external) {
      results[t.Key] = failedResult(t.TargetRef, "unresolved", "external_tool_unavailable");
    }
  }
  return results;
}

namespace {

// Checks the targets and options first, then loads the catalog, and starts the lookups last, so
// faulty input ends the command before any tool is looked up.
std::expected<void, errors::Error> runRFQDetail(cobracmd::Command& cmd, const BatchCatalogLoader& load,
                                                const DetailWorkflowOptions& options) {
  const auto countOf = [](const std::vector<PreparedTarget>& kept, std::string_view type) {
    return std::count_if(kept.begin(), kept.end(), [&](const PreparedTarget& t) { return t.Type == type; });
  };
  // Counts per type, not in total. One plain id and one URL need no batch tool, two plain ids do.
  // The same test decides below whether the batch tool is fetched, which runDetailBatchChunk
  // relies on when it dereferences it.
  const auto needsBatch = [&](const std::vector<PreparedTarget>& kept) {
    return std::ranges::any_of(kDetailInternalTypes, [&](std::string_view type) { return countOf(kept, type) >= 2; });
  };
  const LookupKind kind{std::vector<std::string_view>(std::begin(kDetailAcceptedTypes), std::end(kDetailAcceptedTypes)),
                           "rfq_detail_result.json", needsBatch,
                           "confirmation_required: RFQ batch detail requires --yes"};
  SELLBOX_ASSIGN_OR_RETURN(LookupStart start, startLookup(cmd, options, kind));
  const std::vector<PreparedTarget>& kept = start.kept;
  // With nothing left to look up, the result is emitted without loading the catalog.
  if (kept.empty()) return emitDetailWorkflowResult(cmd, start.emit);
  const bool hasInternal = std::any_of(kept.begin(), kept.end(),
                                       [](const PreparedTarget& t) { return isInternalDetailType(t.Type); });
  const bool hasExternal = std::any_of(kept.begin(), kept.end(),
                                       [](const PreparedTarget& t) { return !isInternalDetailType(t.Type); });

  const ctx::Context context = cli::CommandContext();
  SELLBOX_ASSIGN_OR_RETURN(LoadedCatalog catalog, load(context));
  DetailTools tools;
  // The single tool is required even if all targets fit in batches, because leftovers and recovery
  // use it. A missing internal tool is an error for the whole command.
  if (hasInternal) {
    tools.single = findCatalogTool(catalog, kDetailTool);
    if (!tools.single) return std::unexpected(missingDetailToolError(kDetailTool));
    if (needsBatch(kept)) {
      tools.batch = findCatalogTool(catalog, kDetailBatchTool);
      if (!tools.batch) return std::unexpected(missingDetailToolError(kDetailBatchTool));
    }
  }
  if (hasExternal) tools.external = findCatalogTool(catalog, kExternalDetailTool);

  // Zero or a negative value selects the default of 60 seconds.
  const std::int64_t seconds = options.MaxTotalSeconds > 0 ? options.MaxTotalSeconds : 60;
  // Created after the catalog has loaded, so loading does not use up the time for the lookups.
  ctx::TimeLimit deadline(context, std::chrono::seconds(seconds));
  WorkflowCallBudget budget(kDetailCallBudget);
  DetailRun run;
  // run only points to tools and budget, so both locals must outlive runDetailLookups.
  run.tools = &tools;
  run.budget = &budget;
  run.keepRaw = options.KeepRaw;
  run.runRoot = options.RunRoot;
  const ResultsByKey results = runDetailLookups(deadline.context(), run, kept);
  // Expands over the prepared targets and not just the kept ones, so the output also covers those
  // for which no lookup was run.
  start.emit.items = expandTargetResults(start.prepared, &results);
  // Read after the lookups, when the budget has counted the calls of all routes.
  start.emit.callsUsed = budget.Used();
  return emitDetailWorkflowResult(cmd, start.emit);
}

}  // namespace

// The accepted types come from the same array that runRFQDetail checks against, so the command's
// description and the check cannot drift apart.
std::unique_ptr<cobracmd::Command> newRFQDetailCommand(const WorkflowGroupInputs& inputs) {
  return newRFQLookupCommand(inputs,
                             {"detail", "Query single or batch RFQ details from explicit targets with per-item status",
                              "Path to rfq_detail_targets.json", "Confirm read-only batch detail calls", 120,
                              {kDetailAcceptedTypes.begin(), kDetailAcceptedTypes.end()}, "plain_rfq_id", "1234567890"},
                             runRFQDetail);
}

}  // namespace sellbox::app::rfq
