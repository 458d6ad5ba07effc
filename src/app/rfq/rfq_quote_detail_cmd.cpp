// `rfq quote-detail`: the seller's quotes for the targets of a target file,
// one single call or batch chunks of 10 of one type with at most 3 in
// flight, one retry call per chunk for its retryable items, all under one
// deadline and a budget of 15 calls.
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

constexpr std::string_view kQuoteAcceptedTypes[] = {"plain_rfq_id", "encrypted_rfq_id", "rfq_url",
                                                    "quote_id",     "quote_detail_url", "quote_form_url"};
// The order in which types are sent. quoteDetailChunksByType walks this list, so a type that is
// not in it forms no chunk.
constexpr std::string_view kQuoteDispatchOrder[] = {"plain_rfq_id", "encrypted_rfq_id", "rfq_url", "quote_id",
                                                    "quote_detail_url"};

bool quoteStops(std::string_view reason) { return isDetailStopReason(reason); }

bool anyQuoteStops(const std::vector<DetailItemResult>& results) {
  for (const DetailItemResult& r : results) {
    if (quoteStops(r.ErrorReason)) return true;
  }
  return false;
}

}  // namespace

// Targets are collected type by type, in their given order, and then cut, so a chunk never mixes
// types. runQuoteDetailChunk needs that, because it takes the first target's type for the whole
// chunk. With chunks of 10, 23 plain_rfq_id and 4 quote_id targets give sizes 10, 10, 3 and 4.
std::vector<std::vector<PreparedTarget>> quoteDetailChunksByType(const std::vector<PreparedTarget>& dispatch) {
  std::vector<std::vector<PreparedTarget>> chunks;
  for (std::string_view type : kQuoteDispatchOrder) {
    std::vector<PreparedTarget> group;
    for (const PreparedTarget& t : dispatch) {
      if (t.Type == type) group.push_back(t);
    }
    for (std::size_t at = 0; at < group.size(); at += kQuoteChunkSize) {
      // Keeps the last slice inside the group: at 20 of 23 the end is 23, not 30.
      const auto end = std::min(at + kQuoteChunkSize, group.size());
      chunks.emplace_back(group.begin() + static_cast<std::ptrdiff_t>(at),
                          group.begin() + static_cast<std::ptrdiff_t>(end));
    }
  }
  return chunks;
}

// Sends one chunk and, if the reply left retryable items, a second call for just those. `chunk`
// must hold at least one target, all of one type. Results line up with the targets by index on
// every path; the retry below and the caller's mapping to keys both depend on that. The budget is
// shared with the chunks running alongside.
QuoteDetailChunkResult runQuoteDetailChunk(const ctx::Context& context, const ToolCaller& batch,
                                                 const std::vector<PreparedTarget>& chunk,
                                                 WorkflowCallBudget& budget, bool includeContacts,
                                                 const ExecHooks& hooks) {
  QuoteDetailChunkResult out;
  out.Targets = chunk;
  const auto invalidAll = [](const std::vector<PreparedTarget>& targets) {
    std::vector<DetailItemResult> results;
    for (const PreparedTarget& t : targets) {
      results.push_back(failedResult(t.TargetRef, "invalid", "invalid_numeric_target"));
    }
    return results;
  };
  auto params = targetBatchQuoteParams(chunk.front().Type, chunk);
  // Without parameters there is nothing to send: every target is marked invalid before a call is
  // made, and this path does not raise StopDispatch.
  if (!params) {
    out.Results = invalidAll(chunk);
    return out;
  }
  const CallOutcome first =
      invokeWorkflowToolWithMaxAttempts(context, batch, *params, budget, inspectQuotePayload, 2, hooks);
  // Stored before the outcome is judged, so the payload of a failed call can be kept as well.
  out.Raw = first.payload;
  out.HasRaw = first.hasPayload;
  if (!first.reason.empty()) {
    for (const PreparedTarget& t : chunk) {
      out.Results.push_back(resultFromOutcome(t.TargetRef, first.reason, first.attempts));
    }
    out.StopDispatch = quoteStops(first.reason);
    return out;
  }
  QuoteBatchReading read = quoteResultsFromBatchPayload(chunk, first.payload, first.attempts, includeContacts);
  // A failure to read the payload as a whole applies to every target. Unlike a failed call, it
  // does not stop the chunks that follow.
  if (!read.failure.empty()) {
    for (const PreparedTarget& t : chunk) {
      out.Results.push_back(failedResult(t.TargetRef, "unresolved", read.failure, {.attempts = first.attempts}));
    }
    return out;
  }
  out.Results = std::move(read.results);
  out.ContainsContacts = read.containsContacts;
  out.StopDispatch = anyQuoteStops(out.Results);
  // The first invocation may use up two attempts by itself. After one attempt there is room for
  // another call; after two, or once an item carries a stop reason, the failed items stand as they
  // are.
  if (out.StopDispatch || first.attempts >= 2) return out;

  // Items the reply left failed for a passing reason get one more call.
  std::vector<std::size_t> retry;
  for (std::size_t i = 0; i < out.Results.size(); ++i) {
    if (out.Results[i].HasError && out.Results[i].ErrorRetryable) retry.push_back(i);
  }
  if (retry.empty()) return out;
  // One wait serves all the retried items. The first item's reason sets its length unless some
  // item was rate limited, which takes precedence: with a rate limit only on the third item, the
  // delay is still the one for rfq_rate_limited.
  std::string backoffReason = out.Results[retry.front()].ErrorReason;
  for (std::size_t i : retry) {
    if (out.Results[i].ErrorReason == "rfq_rate_limited") backoffReason = "rfq_rate_limited";
  }
  const auto delay = retryBackoff(backoffReason, first.attempts, hooks.random);
  const bool waited = hooks.wait ? hooks.wait(context, delay) : waitBackoff(context, delay);
  // The wait did not run its course, so there is no second call. Only the items due for a retry
  // turn into global_timeout; the others keep their answer from the first reply.
  if (!waited) {
    for (std::size_t i : retry) {
      out.Results[i] =
          failedResult(chunk[i].TargetRef, "unresolved", "global_timeout", {.attempts = first.attempts});
    }
    out.StopDispatch = true;
    return out;
  }
  // `again` follows the order of `retry`, so entry k of the second reply belongs to slot retry[k].
  // With retry = {2, 5}, again[1] is chunk[5] and its result goes back to out.Results[5].
  std::vector<PreparedTarget> again;
  for (std::size_t i : retry) again.push_back(chunk[i]);
  auto retryParams = targetBatchQuoteParams(again.front().Type, again);
  if (!retryParams) {
    std::vector<DetailItemResult> invalid = invalidAll(again);
    for (std::size_t k = 0; k < retry.size(); ++k) out.Results[retry[k]] = invalid[k];
    return out;
  }
  const CallOutcome second =
      invokeWorkflowToolWithMaxAttempts(context, batch, *retryParams, budget, inspectQuotePayload, 1, hooks);
  // Raw changes shape here: one payload as received after a single call, an array of both once the
  // second call has brought one too.
  if (second.hasPayload) {
    out.Raw = Json::array({first.payload, second.payload});
    out.HasRaw = true;
  }
  // Retried items report the attempts of both calls, such as 1 + 1 = 2. Items settled by the first
  // reply keep the result built with its count.
  const std::int64_t attempts = first.attempts + second.attempts;
  if (!second.reason.empty()) {
    for (std::size_t i : retry) out.Results[i] = resultFromOutcome(chunk[i].TargetRef, second.reason, attempts);
    out.StopDispatch = quoteStops(second.reason);
    return out;
  }
  QuoteBatchReading reread = quoteResultsFromBatchPayload(again, second.payload, attempts, includeContacts);
  if (!reread.failure.empty()) {
    for (std::size_t i : retry) {
      out.Results[i] = failedResult(chunk[i].TargetRef, "unresolved", reread.failure, {.attempts = attempts});
    }
    return out;
  }
  for (std::size_t k = 0; k < retry.size(); ++k) out.Results[retry[k]] = std::move(reread.results[k]);
  out.StopDispatch = anyQuoteStops(reread.results);
  out.ContainsContacts = out.ContainsContacts || reread.containsContacts;
  return out;
}

std::vector<QuoteDetailChunkResult> runQuoteDetailChunks(const ctx::Context& context, const ToolCaller& batch,
                                                               const std::vector<std::vector<PreparedTarget>>& chunks,
                                                               WorkflowCallBudget& budget, bool includeContacts,
                                                               const ExecHooks& hooks) {
  // Sized before the first chunk starts: each task assigns only its own slot, and the vector must
  // not grow while chunks are in flight.
  std::vector<QuoteDetailChunkResult> slots(chunks.size());
  const std::vector<bool> started = runInOrderBounded(
      chunks.size(), kQuoteChunksInFlight,
      [&](std::size_t i) { slots[i] = runQuoteDetailChunk(context, batch, chunks[i], budget, includeContacts, hooks); },
      [&](std::size_t i) { return slots[i].StopDispatch; });
  // A chunk held back by an earlier stop has an empty slot. Giving each of its targets a
  // not_dispatched result keeps the rule of one result per target, so the caller needs no special
  // case.
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (started[i]) continue;
    QuoteDetailChunkResult& slot = slots[i];
    slot.Targets = chunks[i];
    for (const PreparedTarget& t : chunks[i]) {
      slot.Results.push_back(failedResult(t.TargetRef, "unresolved", "not_dispatched"));
    }
    slot.StopDispatch = true;
  }
  return slots;
}

// A good call is only half of a success: the detail must also be extracted from the payload, and a
// failure there replaces the result while keeping the attempt count. The raw payload is filled in
// before either check, so it is available for failures too.
SingleQuoteLookup runSingleQuoteDetail(const ctx::Context& context, const ToolCaller& single,
                                             const PreparedTarget& target, WorkflowCallBudget& budget,
                                             bool includeContacts, const ExecHooks& hooks) {
  SingleQuoteLookup out;
  auto params = targetSingleParams(target);
  if (!params) {
    out.result = failedResult(target.TargetRef, "invalid", "invalid_numeric_target");
    return out;
  }
  const CallOutcome outcome =
      invokeWorkflowToolWithMaxAttempts(context, single, *params, budget, inspectQuotePayload, 2, hooks);
  out.raw = outcome.payload;
  out.hasRaw = outcome.hasPayload;
  out.result = resultFromOutcome(target.TargetRef, outcome.reason, outcome.attempts);
  if (out.result.Status != "success") return out;
  auto detail = extractQuoteSingleDetail(outcome.payload);
  if (!detail) {
    const std::string& reason = detail.error().reason;
    out.result = failedResult(target.TargetRef, statusForReason(reason), reason, {.attempts = outcome.attempts});
    return out;
  }
  auto [prepared, contacts] = prepareQuoteDetail(*detail, includeContacts);
  out.result.Detail = std::move(prepared);
  out.containsContacts = contacts;
  return out;
}

namespace {

std::expected<void, errors::Error> runRFQQuoteDetail(cobracmd::Command& cmd, const BatchCatalogLoader& load,
                                                     const DetailWorkflowOptions& options) {
  // The predicate looks at the kept targets: two or more need --yes, a lone target does not.
  const LookupKind kind{std::vector<std::string_view>(std::begin(kQuoteAcceptedTypes), std::end(kQuoteAcceptedTypes)),
                           "rfq_quote_detail_result.json",
                           [](const std::vector<PreparedTarget>& kept) { return kept.size() >= 2; },
                           "confirmation_required: RFQ batch quote detail requires --yes"};
  SELLBOX_ASSIGN_OR_RETURN(LookupStart start, startLookup(cmd, options, kind));
  const std::vector<PreparedTarget>& dispatch = start.kept;
  DetailEmitRequest& emit = start.emit;
  // With no target left the result is emitted at once, before the catalog is loaded, so this path
  // calls no tool.
  if (dispatch.empty()) return emitDetailWorkflowResult(cmd, emit);

  const ctx::Context context = cli::CommandContext();
  SELLBOX_ASSIGN_OR_RETURN(LoadedCatalog catalog, load(context));
  // Looked up for batch runs as well, so a catalog without the single tool ends both kinds of run
  // here.
  std::optional<ToolCaller> single = findCatalogTool(catalog, kQuoteDetailTool);
  if (!single) return std::unexpected(missingDetailToolError(kQuoteDetailTool));
  std::optional<ToolCaller> batch;
  if (dispatch.size() >= 2) {
    batch = findCatalogTool(catalog, kQuoteDetailBatchTool);
    if (!batch) return std::unexpected(missingDetailToolError(kQuoteDetailBatchTool));
  }
  // A limit of zero or less becomes 60 seconds. The clock starts after the catalog has been
  // loaded, so loading does not use up time meant for the calls.
  const std::int64_t seconds = options.MaxTotalSeconds > 0 ? options.MaxTotalSeconds : 60;
  ctx::TimeLimit deadline(context, std::chrono::seconds(seconds));
  WorkflowCallBudget budget(kQuoteCallBudget);
  const bool includeContacts = start.loaded.input.IncludeContacts;
  ResultsByKey results;
  bool contacts = false;
  if (dispatch.size() == 1) {
    SingleQuoteLookup found =
        runSingleQuoteDetail(deadline.context(), *single, dispatch.front(), budget, includeContacts);
    contacts = found.containsContacts;
    if (options.KeepRaw && found.hasRaw && !found.raw.is_null()) {
      writeSecureRaw(options.RunRoot, "quote_single", 1, found.raw);
    }
    results[dispatch.front().Key] = std::move(found.result);
  } else {
    const auto chunks = quoteDetailChunksByType(dispatch);
    std::vector<QuoteDetailChunkResult> done =
        runQuoteDetailChunks(deadline.context(), *batch, chunks, budget, includeContacts);
    // Raw payloads are written once all chunks have ended, in dispatch order. The number rises
    // only for a chunk that has one, so the sequence has no gaps.
    std::int64_t seq = 0;
    for (QuoteDetailChunkResult& chunk : done) {
      if (options.KeepRaw && chunk.HasRaw && !chunk.Raw.is_null()) {
        writeSecureRaw(options.RunRoot, "quote_batch", ++seq, chunk.Raw);
      }
      // Results are filed under the target's key, where expandTargetResults looks them up for the
      // final items. The double bound keeps the index inside both lists.
      for (std::size_t i = 0; i < chunk.Targets.size() && i < chunk.Results.size(); ++i) {
        results[chunk.Targets[i].Key] = std::move(chunk.Results[i]);
      }
      contacts = contacts || chunk.ContainsContacts;
    }
  }
  emit.items = expandTargetResults(start.prepared, &results);
  emit.callsUsed = budget.Used();
  emit.contactsIncluded = contacts;
  if (contacts) emit.complianceNotice = std::string(kContactNotice);
  return emitDetailWorkflowResult(cmd, emit);
}

}  // namespace

std::unique_ptr<cobracmd::Command> newRFQQuoteDetailCommand(const WorkflowGroupInputs& inputs) {
  return newRFQLookupCommand(inputs,
                             {"quote-detail", "Query single or batch RFQ quote details with per-item status",
                              "Path to rfq_quote_detail_targets.json", "Confirm read-only batch quote-detail calls",
                              60, {"plain_rfq_id", "encrypted_rfq_id", "rfq_url", "quote_id", "quote_detail_url"},
                              "quote_id", "9876543210"},
                             runRFQQuoteDetail);
}

}  // namespace sellbox::app::rfq
