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

constexpr std::size_t kDetailChunkSize = 20;
constexpr std::size_t kRecoveryWidth = 3;
constexpr std::string_view kDetailInternalTypes[] = {"plain_rfq_id", "encrypted_rfq_id", "rfq_url"};
constexpr std::array<std::string_view, 5> kDetailAcceptedTypes = {"plain_rfq_id", "encrypted_rfq_id", "rfq_url", "external_rfq_id",
                                                     "external_rfq_url"};

bool isInternalDetailType(std::string_view type) {
  return std::ranges::find(kDetailInternalTypes, type) != std::end(kDetailInternalTypes);
}

bool anyStops(const std::vector<RfqDetailItemResult>& results) {
  for (const RfqDetailItemResult& r : results) {
    if (rfqIsDetailStopReason(r.ErrorReason)) return true;
  }
  return false;
}

}  // namespace

bool rfqIsDetailStopReason(std::string_view raw) {
  const std::string reason = strutil::Trim(raw);
  return reason == "global_timeout" || reason == "not_dispatched" || reason == "company_not_found";
}

RfqSingleLookup rfqRunSingleRFQDetail(const ctx::Context& context, const RfqToolCaller& call,
                                      const RfqPreparedTarget& target, RfqWorkflowCallBudget& budget,
                                      const RfqExecHooks& hooks) {
  return rfqRunSingleLookup(context, call, target, budget, rfqInspectSingleDetailPayload, rfqExtractRFQSingleDetail,
                            "invalid_numeric_target", hooks);
}

std::string rfqClassifyRFQDetailMapFailure(std::string_view code, std::string_view message) {
  const std::string text = strutil::Lower(strutil::Trim(message));
  if (text == "rfq not found") return "rfq_not_found";
  if (text == "rfq detail incomplete") return "rfq_detail_incomplete";
  if (text == "rfqurl decrypt failed") return "url_decrypt_failed";
  if (text == "encrfqid decrypt failed") return "encrypted_rfq_id_decrypt_failed";
  std::string reason = rfqClassifyDetailBusinessFailure(code, message);
  return reason == "not_found" ? std::string("rfq_not_found") : reason;
}

std::expected<std::vector<RfqDetailItemResult>, RfqReplyFault> rfqRFQDetailResultsFromBatchMaps(
    const std::vector<RfqPreparedTarget>& chunk, const Json& success, const Json& failure, std::int64_t attempts) {
  auto index = rfqValidateBatchMapKeys(chunk, success, failure);
  if (!index) return std::unexpected(std::move(index).error());
  std::vector<RfqDetailItemResult> results(chunk.size());
  for (const auto& [key, positions] : *index) {
    for (std::size_t pos : positions) {
      const std::string& ref = chunk[pos].TargetRef;
      RfqDetailItemResult r;
      if (const Json* v = rfqMember(success, key)) {
        if (v->is_object() && rfqLooksLikeRFQDetail(*v)) {
          r = rfqResultFromOutcome(ref, "", attempts);
          r.Detail = rfqCloneParams(*v);
        } else {
          r = rfqFailedResult(ref, "unresolved", "malformed_detail_batch_item", {.attempts = attempts});
        }
      } else if (const Json* f = rfqMember(failure, key)) {
        std::string why = "malformed_detail_batch_failure";
        if (auto text = rfqBatchFailureText(*f)) why = rfqClassifyRFQDetailMapFailure(text->first, text->second);
        r = rfqFailedResult(ref, rfqStatusForReason(why), why,
                            {.retryable = rfqIsRetryableReason(why), .attempts = attempts});
      } else {
        r = rfqFailedResult(ref, "unresolved", "missing_detail_batch_key", {.attempts = attempts});
      }
      results[pos] = std::move(r);
    }
  }
  return results;
}

std::vector<RfqDetailRecoveryResult> rfqRecoverAmbiguousDetailChunk(const ctx::Context& context,
                                                                    const RfqToolCaller& call,
                                                                    const std::vector<RfqPreparedTarget>& chunk,
                                                                    RfqWorkflowCallBudget& budget,
                                                                    const RfqExecHooks& hooks) {
  std::vector<RfqDetailRecoveryResult> out(chunk.size());
  std::vector<RfqSingleLookup> found(chunk.size());
  const std::vector<bool> started = rfqRunInOrderBounded(
      chunk.size(), kRecoveryWidth,
      [&](std::size_t i) { found[i] = rfqRunSingleRFQDetail(context, call, chunk[i], budget, hooks); },
      [&](std::size_t i) { return rfqIsDetailStopReason(found[i].result.ErrorReason); });
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    out[i].Target = chunk[i];
    if (!started[i]) {
      out[i].Result = rfqFailedResult(chunk[i].TargetRef, "unresolved", "not_dispatched");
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
bool runDetailBatchChunk(const ctx::Context& context, RfqDetailRun& run, const std::vector<RfqPreparedTarget>& chunk,
                         RfqResultsByKey& results) {
  std::vector<RfqDetailItemResult> chunkResults;
  const auto store = [&] {
    for (std::size_t i = 0; i < chunk.size(); ++i) results[chunk[i].Key] = chunkResults[i];
    return anyStops(chunkResults);
  };
  const auto everyTarget = [&](const std::function<RfqDetailItemResult(const RfqPreparedTarget&)>& make) {
    chunkResults.clear();
    for (const RfqPreparedTarget& t : chunk) chunkResults.push_back(make(t));
  };
  auto params = rfqTargetBatchDetailParams(chunk.front().Type, chunk);
  if (!params) {
    everyTarget(
        [](const RfqPreparedTarget& t) { return rfqFailedResult(t.TargetRef, "invalid", "invalid_numeric_target"); });
    return store();
  }
  const RfqCallOutcome outcome = rfqInvokeWorkflowToolWithMaxAttempts(
      context, *run.tools->batch, *params, *run.budget, rfqInspectDetailPayload, 2, run.hooks);
  if (run.keepRaw && outcome.hasPayload) rfqWriteSecureRaw(run.runRoot, "detail_batch", ++run.rawSeq, outcome.payload);
  const std::int64_t attempts = outcome.attempts;
  const auto unresolved = [&](const std::string& reason) {
    everyTarget([&](const RfqPreparedTarget& t) {
      return rfqFailedResult(t.TargetRef, "unresolved", reason, {.attempts = attempts});
    });
  };
  if (!outcome.reason.empty()) {
    everyTarget([&](const RfqPreparedTarget& t) { return rfqResultFromOutcome(t.TargetRef, outcome.reason, attempts); });
    return store();
  }
  const RfqBatchMaps maps = rfqExtractBatchMapsAtDepth(outcome.payload, 0);
  if (maps.found && !maps.reason.empty()) {
    unresolved(maps.reason);
    return store();
  }
  if (maps.found) {
    auto fromMaps = rfqRFQDetailResultsFromBatchMaps(chunk, maps.success, maps.failure, attempts);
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
  auto details = rfqExtractRFQBatchDetails(outcome.payload);
  if (!details || details->size() > chunk.size()) {
    unresolved(details ? std::string("batch_cardinality_mismatch") : details.error().reason);
    return store();
  }
  if (details->size() == chunk.size()) {
    chunkResults.clear();
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      RfqDetailItemResult r = rfqResultFromOutcome(chunk[i].TargetRef, "", attempts);
      r.Detail = std::move((*details)[i]);
      chunkResults.push_back(std::move(r));
    }
    return store();
  }
  // Fewer details than targets: which detail answers which target is
  // unknown, so each target is looked up on its own.
  std::vector<RfqDetailRecoveryResult> recovered =
      rfqRecoverAmbiguousDetailChunk(context, *run.tools->single, chunk, *run.budget, run.hooks);
  chunkResults.clear();
  for (RfqDetailRecoveryResult& r : recovered) {
    if (r.Result.Status == "success") r.Result.Status = "recovered";
    r.Result.Attempts += attempts;
    if (run.keepRaw && r.HasRaw) rfqWriteSecureRaw(run.runRoot, "detail_recovery", ++run.rawSeq, r.Raw);
    chunkResults.push_back(std::move(r.Result));
  }
  return store();
}

}  // namespace

RfqResultsByKey rfqRunDetailLookups(const ctx::Context& context, RfqDetailRun& run,
                                    const std::vector<RfqPreparedTarget>& kept) {
  RfqResultsByKey results;
  bool stopped = false;
  for (std::string_view type : kDetailInternalTypes) {
    std::vector<RfqPreparedTarget> ofType;
    for (const RfqPreparedTarget& t : kept) {
      if (t.Type == type) ofType.push_back(t);
    }
    for (std::size_t at = 0; at < ofType.size() && !stopped; at += kDetailChunkSize) {
      const std::vector<RfqPreparedTarget> chunk(ofType.begin() + static_cast<std::ptrdiff_t>(at),
                                                 ofType.begin() + static_cast<std::ptrdiff_t>(
                                                                      std::min(at + kDetailChunkSize, ofType.size())));
      if (chunk.size() == 1) {
        RfqSingleLookup found = rfqRunSingleRFQDetail(context, *run.tools->single, chunk.front(), *run.budget, run.hooks);
        if (run.keepRaw && found.hasRaw) rfqWriteSecureRaw(run.runRoot, "detail_single", ++run.rawSeq, found.raw);
        stopped = rfqIsDetailStopReason(found.result.ErrorReason);
        results[chunk.front().Key] = std::move(found.result);
      } else {
        stopped = runDetailBatchChunk(context, run, chunk, results);
      }
    }
    if (stopped) break;
  }
  std::vector<RfqPreparedTarget> external;
  for (const RfqPreparedTarget& t : kept) {
    if (!isInternalDetailType(t.Type)) external.push_back(t);
  }
  if (external.empty()) return results;
  if (run.tools->external) {
    rfqDispatchExternalDetails(context, run, external, results);
  } else {
    for (const RfqPreparedTarget& t : external) {
      results[t.Key] = rfqFailedResult(t.TargetRef, "unresolved", "external_tool_unavailable");
    }
  }
  return results;
}

namespace {

std::expected<void, errors::Error> runRFQDetail(cobracmd::Command& cmd, const BatchCatalogLoader& load,
                                                const RfqDetailWorkflowOptions& options) {
  const auto countOf = [](const std::vector<RfqPreparedTarget>& kept, std::string_view type) {
    return std::count_if(kept.begin(), kept.end(), [&](const RfqPreparedTarget& t) { return t.Type == type; });
  };
  const auto needsBatch = [&](const std::vector<RfqPreparedTarget>& kept) {
    return std::ranges::any_of(kDetailInternalTypes, [&](std::string_view type) { return countOf(kept, type) >= 2; });
  };
  const RfqLookupKind kind{std::vector<std::string_view>(std::begin(kDetailAcceptedTypes), std::end(kDetailAcceptedTypes)),
                           "rfq_detail_result.json", needsBatch,
                           "confirmation_required: RFQ batch detail requires --yes"};
  SELLBOX_ASSIGN_OR_RETURN(RfqLookupStart start, rfqStartLookup(cmd, options, kind));
  const std::vector<RfqPreparedTarget>& kept = start.kept;
  if (kept.empty()) return rfqEmitDetailWorkflowResult(cmd, start.emit);
  const bool hasInternal = std::any_of(kept.begin(), kept.end(),
                                       [](const RfqPreparedTarget& t) { return isInternalDetailType(t.Type); });
  const bool hasExternal = std::any_of(kept.begin(), kept.end(),
                                       [](const RfqPreparedTarget& t) { return !isInternalDetailType(t.Type); });

  const ctx::Context context = cli::CommandContext();
  SELLBOX_ASSIGN_OR_RETURN(LoadedCatalog catalog, load(context));
  RfqDetailTools tools;
  if (hasInternal) {
    tools.single = rfqFindCatalogTool(catalog, kRFQDetailTool);
    if (!tools.single) return std::unexpected(rfqMissingDetailToolError(kRFQDetailTool));
    if (needsBatch(kept)) {
      tools.batch = rfqFindCatalogTool(catalog, kRFQDetailBatchTool);
      if (!tools.batch) return std::unexpected(rfqMissingDetailToolError(kRFQDetailBatchTool));
    }
  }
  if (hasExternal) tools.external = rfqFindCatalogTool(catalog, kRFQExternalDetailTool);

  const std::int64_t seconds = options.MaxTotalSeconds > 0 ? options.MaxTotalSeconds : 60;
  ctx::TimeLimit deadline(context, std::chrono::seconds(seconds));
  RfqWorkflowCallBudget budget(kRFQDetailCallBudget);
  RfqDetailRun run;
  run.tools = &tools;
  run.budget = &budget;
  run.keepRaw = options.KeepRaw;
  run.runRoot = options.RunRoot;
  const RfqResultsByKey results = rfqRunDetailLookups(deadline.context(), run, kept);
  start.emit.items = rfqExpandTargetResults(start.prepared, &results);
  start.emit.callsUsed = budget.Used();
  return rfqEmitDetailWorkflowResult(cmd, start.emit);
}

}  // namespace

std::unique_ptr<cobracmd::Command> newRFQDetailCommand(const WorkflowGroupInputs& inputs) {
  return newRFQLookupCommand(inputs,
                             {"detail", "Query single or batch RFQ details from explicit targets with per-item status",
                              "Path to rfq_detail_targets.json", "Confirm read-only batch detail calls", 120,
                              {kDetailAcceptedTypes.begin(), kDetailAcceptedTypes.end()}, "plain_rfq_id", "1234567890"},
                             runRFQDetail);
}

}  // namespace sellbox::app::rfq
