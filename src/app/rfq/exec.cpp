// Call execution of one source (chains of pages in gated batches, retries,
// fallbacks, progressive paging toward the target) and the scoped search
// that runs one or both sources and merges their outcomes.
#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <semaphore>
#include <set>
#include <thread>

#include "app/rfq/search.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::rfq {

// Turns planned calls into tool calls and folds the answers into one SourceOutcome.
// executeScopedSearch picks a source, or splits the call budget and runs both at once; each source
// then pages through its own Progressive, which holds one Chain per planned call and repeats a
// cycle of picking chains, running them as a batch and recording the results. Only the calls of a
// batch run in parallel: results are recorded after all threads have joined, so the chains,
// counters and maps need no lock. ConcurrencyGate sets the width of the next batch from how the
// earlier ones went.
ConcurrencyGate::ConcurrencyGate(std::int64_t maxWidth)
    : limit_(maxWidth > 0 ? maxWidth : 3), max_(maxWidth > 0 ? maxWidth : 3) {}

std::int64_t ConcurrencyGate::current() const {
  std::lock_guard lock(mu_);
  return limit_;
}

// Halves the width but never goes below 1, so 8 becomes 4, 2, then 1. record calls this for each
// rate-limited result, so two of them in one batch take 8 down to 2.
void ConcurrencyGate::onRateLimited() {
  std::lock_guard lock(mu_);
  okStreak_ = 0;
  if (limit_ > 1) limit_ /= 2;
}

// Widening is slower than narrowing: two clean batches buy one slot, so climbing from 4 back to 8
// takes eight. The two need not be adjacent, since only a rate limit or a step up resets the
// streak.
void ConcurrencyGate::onCleanBatch() {
  std::lock_guard lock(mu_);
  if (limit_ >= max_) return;
  if (++okStreak_ >= 2) {
    ++limit_;
    okStreak_ = 0;
  }
}

namespace {

// Makes a single attempt and reports each outcome it foresees through Status and Reason; retries
// and fallbacks are decided later in record. Once the deadline has ended the tool is not called at
// all.
CallResult runOneCall(const Deadline& deadline, const ToolCaller& call, const CallSpec& spec) {
  CallResult r;
  r.CallID = spec.CallID;
  r.Dimension = spec.Dimension;
  r.MatchLevel = spec.MatchLevel;
  r.Params = cloneParams(spec.Params);
  r.BuyerFilters = spec.BuyerFilters;
  if (deadline.ended()) {
    r.Status = "failed";
    r.Reason = "global_timeout";
    return r;
  }
  // Starting from an error makes an empty caller end as an ordinary failed call.
  std::expected<Json, errors::Error> payload = std::unexpected(errors::New("no tool caller"));
  try {
    if (call) payload = call(deadline.context, r.Params);
  } catch (const std::exception& e) {
    payload = std::unexpected(errors::New(fmt::format("system error: {}", e.what())));
  }
  if (!payload) {
    r.Status = "failed";
    r.Reason = classifyError(payload.error(), deadline.ended());
    std::tie(r.ErrorCode, r.ErrorMsg) = extractErrorDetail(payload.error());
    return r;
  }
  // The payload is kept before it is parsed, so a failure the tool reports inside its answer still
  // carries the raw data.
  r.RawData = std::move(*payload);
  r.HasRawData = true;
  ParsedResponse parsed = parseResponse(&r.RawData);
  r.Meta = parsed.meta;
  if (!parsed.error.empty()) {
    r.Status = "failed";
    // Only an explicit success of false counts as a failure here; an answer that leaves the flag
    // out is accepted.
    r.Reason = parsed.error;
  } else if (!parsed.meta.HasSuccess || parsed.meta.Success) {
    r.Status = "ok";
    r.ItemCount = static_cast<std::int64_t>(parsed.items.size());
    r.Items = std::move(parsed.items);
  } else {
    r.Status = "failed";
    r.Reason = classifyMCPError(parsed.meta);
  }
  return r;
}

}  // namespace

// Returns one result per spec at the same index, which runBatch relies on to match results to
// chains. The vector gets its full size before any thread starts and each task writes only its own
// slot, so no lock is needed.
std::vector<CallResult> executeRFQCallsGated(const Deadline& deadline, const ToolCaller& call,
                                                const std::vector<CallSpec>& specs, ConcurrencyGate& gate) {
  std::vector<CallResult> results(specs.size());
  if (specs.empty()) return results;
  // Read once per call: a change to the gate takes effect with the next batch.
  const std::int64_t width = std::max<std::int64_t>(1, gate.current());
  // Declared outside the block that holds the threads, so it outlives them. There is a thread for
  // each spec, but only width of them are past acquire at a time.
  std::counting_semaphore<> slots(static_cast<std::ptrdiff_t>(width));
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
      tasks.emplace_back([&, i] {
        slots.acquire();
        try {
          results[i] = runOneCall(deadline, call, specs[i]);
        } catch (...) {
          results[i].CallID = specs[i].CallID;
          results[i].Status = "failed";
          results[i].Reason = "system_error";
        }
        slots.release();
      });
    }
  }  // joins every task
  return results;
}

namespace {

// Pending chains still have a page to ask for or retry. Failed means the first page was given up
// with no page total known, or was never sent for lack of budget; a later page that fails is
// skipped instead.
enum class ChainState { Pending, Done, Failed };

struct Chain {
  CallSpec spec;
  // The page to ask for next, counted from 1. attempts counts the tries at this page and is raised
  // before the batch runs, so record sees 1 after the first try.
  std::int64_t page = 1;
  std::int64_t attempts = 0;
  std::int64_t totalPage = 0;
  bool hasTotalPage = false;
  // The items the tool says match (its total), and those its pages gave so
  // far, by their exact text: a page of nothing new, or the total reached,
  // ends the chain, whatever page count the tool claims or leaves out.
  std::int64_t totalCount = 0;
  std::set<std::string> pageItems;
  ChainState state = ChainState::Pending;
  std::string lastReason;
  // Set at most once in a chain; from then on its results, later pages included, are marked with
  // the fallback and what was dropped.
  std::string fallbackType;
  std::vector<std::string> droppedParams;
  Json droppedParamValues = Json::object();
};

// Page 1 keeps the planned id and later pages get a suffix, so call A asks for page 2 as A_p02. A
// retry of a page builds the same id, which is how record finds the earlier attempt. Parameters
// are cloned so that pageNum stays out of the chain's own spec.
CallSpec pageCall(const Chain& c) {
  CallSpec s = c.spec;
  s.Page = c.page;
  s.Params = c.spec.Params.is_object() ? cloneParams(c.spec.Params) : Json::object();
  s.Params["pageNum"] = c.page;
  if (c.page > 1) s.CallID = fmt::format("{}_p{:02d}", c.spec.CallID, c.page);
  return s;
}

// With a known total of 3, leaving page 3 makes the page 4 and ends the chain. Without a total it
// stays pending until record sees an empty or repeated page or the item total.
void advance(Chain& c) {
  ++c.page;
  c.attempts = 0;
  if (c.hasTotalPage && c.totalPage < c.page) c.state = ChainState::Done;
}

// Working state of one source for one run. It keeps references to the deadline, caller, spec and
// hooks, so it must not outlive the call that made it.
struct Progressive {
  const Deadline& deadline;
  const ToolCaller& call;
  const Spec& spec;
  SearchSource source;
  const ExecHooks& hooks;
  std::int64_t cap = 20;
  std::int64_t target = 50;
  std::int64_t retryBudget = 6;
  // Calls sent so far, retries included, checked against cap; retried counts just the retries,
  // checked against retryBudget.
  std::int64_t dispatched = 0;
  std::int64_t retried = 0;
  std::int64_t counted = 0;
  ConcurrencyGate gate;
  std::vector<Chain> chains;
  // Ids in the order of their first result. byID holds the latest result for each, so a retry
  // replaces the data without moving its place.
  std::vector<std::string> order;
  std::map<std::string, CallResult> byID;
  std::set<std::string> seen;

  Progressive(const Deadline& d, const ToolCaller& c, const Spec& s, SearchSource src, const ExecHooks& h,
              std::int64_t width)
      : deadline(d), call(c), spec(s), source(src), hooks(h), gate(width) {}

  std::chrono::system_clock::time_point wallNow() const {
    return hooks.wallNow ? hooks.wallNow() : std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point now() const {
    return hooks.now ? hooks.now() : std::chrono::steady_clock::now();
  }

  // Counts new items toward the target, only to decide when to stop; the returned items are
  // normalized separately afterwards. Filters run before the key is stored, so an item refused by
  // one call's buyer filter can still count through another call.
  void countItems(const CallResult& r) {
    for (const Json& raw : r.Items) {
      NormalizedItem item = source == SearchSource::Internal ? normalizeItem(raw, Json::object())
                                                             : normalizeExternalItem(raw, Json::object(), wallNow());
      if (!evaluateBuyerFilters(item.Record, r.BuyerFilters).first) continue;
      if (!resultItemPassesAttachmentFallback(item.Record, r)) continue;
      if (!seen.insert(dedupKey(item.Record)).second) continue;
      if (item.Displayable && !(spec.QualityFilter && isLowQuality(item.Record))) ++counted;
    }
  }

  // Joins a result with the earlier attempt at the same page, stores it and moves its chain on: to
  // the next page, to a reduced request, to a retry or to an end. It must run after the batch has
  // joined, because it changes shared state.
  void record(CallResult result, Chain& c) {
    if (!c.fallbackType.empty()) {
      result.FallbackType = c.fallbackType;
      result.DroppedParams = c.droppedParams;
      result.DroppedParamValues = c.droppedParamValues;
      result.Fallbacks = 1;
    }
    if (auto earlier = byID.find(result.CallID); earlier != byID.end()) {
      const CallResult& e = earlier->second;
      // The first answer to a reduced request starts its history afresh at one attempt. Otherwise
      // the history grows: a timeout, a rate limit and then a success give Attempts 3 with two
      // reasons.
      if (!result.FallbackType.empty() && e.FallbackType.empty() && !degradationForCode(e.Reason).empty()) {
        result.Attempts = 1;
        result.AttemptReasons.clear();
      } else {
        result.Attempts = e.Attempts + 1;
        result.AttemptReasons = e.AttemptReasons;
        if (e.Status != "ok" && !e.Reason.empty()) result.AttemptReasons.push_back(e.Reason);
        // An attempt that brought no payload does not wipe out the one an earlier attempt had.
        if (!result.HasRawData && e.HasRawData) {
          result.RawData = e.RawData;
          result.HasRawData = true;
        }
      }
    } else {
      result.Attempts = 1;
      order.push_back(result.CallID);
    }
    bool repeated = false;
    if (result.Status == "ok" && !result.Items.empty()) {
      std::size_t fresh = 0;
      for (const Json& item : result.Items) {
        // Sorted keys make an item equal to itself when the tool lists its members in another
        // order. One new item is enough to keep the whole page.
        fresh += c.pageItems.insert(jsonstrict::Encode(item, {.sort_keys = true})).second ? 1 : 0;
      }
      // A tool that ignores the page number answers the same page again:
      // it holds nothing new, so it is neither counted nor printed.
      if (fresh == 0) {
        repeated = true;
        result.Items.clear();
      }
    }
    // The id is read before the assignment empties result, so from here on only r may be used.
    // This also overwrites the earlier attempt, whose history was copied above.
    const CallResult& r = byID[result.CallID] = std::move(result);

    if (r.Status == "ok") {
      countItems(r);
      c.lastReason.clear();
      if (r.Meta.HasTotalPage && !c.hasTotalPage) {
        c.totalPage = r.Meta.TotalPage;
        c.hasTotalPage = true;
      }
      if (r.Meta.TotalCount > 0 && c.totalCount == 0) c.totalCount = r.Meta.TotalCount;
      // With a total of 25 and pages of 10, the third page brings the distinct items to 25 and
      // ends the chain without asking for a fourth.
      const bool allSeen = c.totalCount > 0 && static_cast<std::int64_t>(c.pageItems.size()) >= c.totalCount;
      if ((c.page == 1 && r.Meta.HasTotalPage && r.Meta.TotalPage <= 1) || r.Items.empty() || repeated || allSeen) {
        c.state = ChainState::Done;
      } else {
        advance(c);
      }
      return;
    }
    c.lastReason = r.Reason;
    if (r.Reason == "rfq_rate_limited") gate.onRateLimited();
    const std::string fallback = degradationForCode(r.Reason);
    // A fallback needs budget left for one more call and is tried once per chain. The page stays
    // the same while attempts and the reason are cleared, so the request goes out as a fresh call
    // and is not charged to the retry budget.
    if (!fallback.empty() && c.fallbackType.empty() && dispatched < cap) {
      Json reduced = c.spec.Params.is_object() ? cloneParams(c.spec.Params) : Json::object();
      std::vector<std::string> dropped;
      Json values = Json::object();
      for (const std::string& param : degradableFilterParams(fallback)) {
        if (!reduced.contains(param)) continue;
        values[param] = reduced[param];
        reduced.erase(param);
        dropped.push_back(param);
      }
      // If the request had none of the droppable parameters there is nothing to reduce, and the
      // failure falls through to the retry rules.
      if (!dropped.empty()) {
        c.spec.Params = std::move(reduced);
        c.fallbackType = fallback;
        c.droppedParams = std::move(dropped);
        c.droppedParamValues = std::move(values);
        c.attempts = 0;
        c.lastReason.clear();
        return;
      }
    }
    // Gives up on the page after three tries, on a reason that is not retryable, or when a budget
    // is spent. If none of these holds, the chain stays pending with its reason, which marks it
    // for the retry pass.
    if (!isRetryableCode(r.Reason) || c.attempts >= 3 || retried >= retryBudget || dispatched >= cap) {
      if (c.page == 1 && !c.hasTotalPage) {
        c.state = ChainState::Failed;
      } else {
        advance(c);
      }
    }
  }

  void runBatch(const std::vector<std::size_t>& picked, bool fromRetry) {
    std::vector<CallSpec> specs;
    for (std::size_t i : picked) specs.push_back(pageCall(chains[i]));
    std::vector<CallResult> results = executeRFQCallsGated(deadline, call, specs, gate);
    // Raised before the results are recorded, because record compares these counters with the
    // caps.
    dispatched += static_cast<std::int64_t>(specs.size());
    if (fromRetry) retried += static_cast<std::int64_t>(specs.size());
    bool clean = true;
    for (std::size_t k = 0; k < results.size(); ++k) {
      clean = clean && results[k].Status == "ok";
      record(std::move(results[k]), chains[picked[k]]);
    }
    if (clean) gate.onCleanBatch();
  }

  bool waitFor(std::chrono::nanoseconds d) const {
    return hooks.wait ? hooks.wait(deadline.context, d) : waitBackoff(deadline.context, d);
  }
};

}  // namespace

// Without a capped target the members keep their defaults, and the pagination writer then leaves
// them out.
void applyCappedTarget(Pagination& p, const WorkflowOptions& options) {
  if (!options.TargetCountCapped) return;
  p.RequestedTargetCount = options.RequestedTargetCount;
  p.TargetCountCapped = true;
  p.SingleQueryLimit = kSingleQueryLimit;
  p.LimitNotice = std::string(kLimitNotice);
}

std::pair<std::vector<CallResult>, Pagination> executeRFQCallsProgressiveWithNormalizer(
    const Deadline& deadline, const ToolCaller& call, const Spec& spec, SearchSource source,
    const WorkflowOptions& options, const ExecHooks& hooks) {
  Progressive run(deadline, call, spec, source, hooks, options.MaxConcurrency);
  run.cap = options.MaxCalls > 0 ? options.MaxCalls : 20;
  run.target = options.TargetCount > 0 ? options.TargetCount : 50;
  // Three tenths of the cap, rounded down: a cap of 20 allows 6 retries, and a cap below 4 allows
  // none.
  run.retryBudget = (3 * run.cap) / 10;
  for (const CallSpec& c : spec.Calls) {
    Chain fresh;
    fresh.spec = c;
    run.chains.push_back(std::move(fresh));
  }

  std::vector<std::size_t> wave;
  for (std::size_t i = 0; i < run.chains.size(); ++i) {
    // The first wave asks each chain for page 1 in plan order. With a cap of 5 and 7 calls, the
    // last two fail here unsent and leave no result.
    if (static_cast<std::int64_t>(wave.size()) < run.cap) {
      run.chains[i].attempts = 1;
      wave.push_back(i);
    } else {
      run.chains[i].state = ChainState::Failed;
      run.chains[i].lastReason = "max_calls_reached";
    }
  }
  run.runBatch(wave, false);

  bool timedOut = false;
  while (true) {
    if (run.counted >= run.target || run.dispatched >= run.cap) break;
    if (deadline.ended()) {
      timedOut = true;
      break;
    }
    // Retries come first; fresh pages are picked only in a round where no chain can be retried.
    std::vector<std::size_t> picked;
    std::chrono::nanoseconds longest{0};
    for (std::size_t i = 0; i < run.chains.size(); ++i) {
      Chain& c = run.chains[i];
      if (c.state != ChainState::Pending || !isRetryableCode(c.lastReason) || (c.attempts != 1 && c.attempts != 2) ||
          run.retried >= run.retryBudget || run.dispatched >= run.cap) {
        continue;
      }
      const auto backoff = retryBackoff(c.lastReason, c.attempts, hooks.random);
      // Skips a retry unless more than three seconds would remain after its backoff. A deadline
      // without a time point sets no such bound.
      if (deadline.at && !(run.now() + backoff + std::chrono::seconds(3) < *deadline.at)) continue;
      // The batch waits once, for the longest backoff: chains due after 1 s and 4 s both go out
      // after 4 s.
      longest = std::max(longest, backoff);
      picked.push_back(i);
      if (static_cast<std::int64_t>(picked.size()) + run.dispatched >= run.cap) break;
    }
    const bool fromRetry = !picked.empty();
    if (fromRetry) {
      if (!run.waitFor(longest)) {
        timedOut = true;
        break;
      }
    } else {
      for (std::size_t i = 0; i < run.chains.size(); ++i) {
        Chain& c = run.chains[i];
        if (c.state != ChainState::Pending) continue;
        // Leaves out a chain that is owed a retry but was passed over above. A chain that moved on
        // after a failure may still hold the old reason, but its attempts of 0 mark the page as
        // fresh.
        if (isRetryableCode(c.lastReason) && (c.attempts == 1 || c.attempts == 2)) continue;
        if (c.hasTotalPage && c.totalPage < c.page) {
          c.state = ChainState::Done;
          continue;
        }
        picked.push_back(i);
        if (static_cast<std::int64_t>(picked.size()) + run.dispatched >= run.cap) break;
      }
    }
    if (picked.empty()) break;
    const auto room = static_cast<std::size_t>(run.cap - run.dispatched);
    if (picked.size() > room) picked.resize(room);
    for (std::size_t i : picked) ++run.chains[i].attempts;
    run.runBatch(picked, fromRetry);
  }

  Pagination p;
  p.TargetCount = run.target;
  p.MaxCalls = run.cap;
  p.ActualCalls = run.dispatched;
  const bool anyFailed = std::any_of(run.chains.begin(), run.chains.end(),
                                     [](const Chain& c) { return c.state == ChainState::Failed; });
  // The order sets which reason wins when several hold: reaching the target outranks a timeout,
  // and a timeout outranks the spent call budget.
  if (run.counted >= run.target) {
    p.StoppedReason = "target_reached";
  } else if (timedOut || deadline.ended()) {
    p.StoppedReason = "global_timeout";
  } else if (run.dispatched >= run.cap) {
    p.StoppedReason = "max_calls_reached";
  } else {
    p.StoppedReason = anyFailed ? "partial_failure_exhausted" : "no_more_pages";
  }
  applyCappedTarget(p, options);
  std::vector<CallResult> results;
  for (const std::string& id : run.order) results.push_back(std::move(run.byID[id]));
  return {std::move(results), p};
}

// --- scope and sources -------------------------------------------------------------------

std::string inferSearchScope(const Spec& spec) {
  const std::string scope = strutil::Lower(strutil::Trim(spec.SearchScope));
  if (scope == "combined" || scope == "external" || scope == "internal") return scope;
  const bool internal = !spec.Calls.empty();
  const bool external = !spec.ExternalCalls.empty();
  if (internal && external) return "combined";
  if (external) return "external";
  return "internal";
}

namespace {

// Builds a result for each planned call without calling a tool, so every call still shows in the
// output. A blank id becomes rfq_synthetic_01 for the first call, by its position. Only the failed
// status sets the partial failure flag; a skipped source does not.
SourceOutcome noCallOutcome(const std::vector<CallSpec>& calls, const WorkflowOptions& options,
                               std::string status, std::string reason, std::string message, std::string stopped) {
  SourceOutcome o;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    CallResult r;
    const std::string id = strutil::Trim(calls[i].CallID);
    r.CallID = id.empty() ? fmt::format("rfq_synthetic_{:02d}", i + 1) : id;
    r.Dimension = calls[i].Dimension;
    r.MatchLevel = calls[i].MatchLevel;
    r.Status = status;
    r.Reason = reason;
    r.ErrorMsg = message;
    r.Params = calls[i].Params;
    if (status == "failed") r.Attempts = 1;
    o.results.push_back(std::move(r));
  }
  if (status == "failed" && !calls.empty()) o.validation.HasPartialFailure = true;
  o.pagination.TargetCount = options.TargetCount;
  o.pagination.MaxCalls = options.MaxCalls;
  o.pagination.StoppedReason = std::move(stopped);
  applyCappedTarget(o.pagination, options);
  return o;
}

SourceOutcome internalOnly(const Deadline& d, const Spec& spec, const ResolvedTools& tools,
                              const WorkflowOptions& options, const ExecHooks& hooks) {
  SourceOutcome o;
  auto [results, pagination] =
      executeRFQCallsProgressiveWithNormalizer(d, tools.internal, spec, SearchSource::Internal, options, hooks);
  // Must come before results is moved into the outcome below.
  auto [items, validation] = normalize(results, spec.Calls);
  o.results = std::move(results);
  o.normalized = std::move(items);
  o.validation = std::move(validation);
  o.pagination = pagination;
  return o;
}

SourceOutcome externalOnly(const Deadline& d, const Spec& spec, const ResolvedTools& tools,
                              const WorkflowOptions& options, const ExecHooks& hooks) {
  if (!tools.hasExternal) {
    return syntheticFailureOutcome(spec.ExternalCalls, "external_tool_unavailable",
                                      "external RFQ tool not found in catalog", options);
  }
  // The executor reads only Calls, so the external calls are moved into that place in a copy of
  // the spec.
  Spec external = spec;
  external.Calls = spec.ExternalCalls;
  external.ExternalCalls.clear();
  external.SearchScope.clear();
  SourceOutcome o;
  auto [results, pagination] =
      executeRFQCallsProgressiveWithNormalizer(d, tools.external, external, SearchSource::External, options, hooks);
  auto [items, validation] =
      normalizeExternal(results, hooks.wallNow ? hooks.wallNow() : std::chrono::system_clock::now());
  o.results = std::move(results);
  o.normalized = std::move(items);
  o.validation = std::move(validation);
  o.pagination = pagination;
  return o;
}

SourceOutcome mergeSources(SourceOutcome I, SourceOutcome E, const Spec& spec,
                              const WorkflowOptions& options) {
  SourceOutcome m;
  auto [items, dups] = mergeCrossSource(I.normalized, E.normalized);
  m.validation = I.validation;
  for (const auto& [reason, n] : E.validation.InvalidReasons) m.validation.InvalidReasons[reason] += n;
  m.validation.RawItemCount += E.validation.RawItemCount;
  m.validation.InvalidCount += E.validation.InvalidCount;
  m.validation.FilteredByQuality += E.validation.FilteredByQuality;
  m.validation.FilteredByBuyer += E.validation.FilteredByBuyer;
  m.validation.DuplicateCount = I.validation.DuplicateCount + E.validation.DuplicateCount + dups;
  m.validation.HasRelaxedResult = I.validation.HasRelaxedResult || E.validation.HasRelaxedResult;
  m.validation.HasPartialFailure = I.validation.HasPartialFailure || E.validation.HasPartialFailure;
  m.validation.DisplayableCount = 0;
  // Counted anew over the merged list, because adding the two sources' counts would include
  // external items dropped as duplicates.
  for (const auto& i : items) m.validation.DisplayableCount += i.Displayable ? 1 : 0;
  const std::int64_t counted = countItemsTowardTarget(items, spec.QualityFilter);
  m.normalized = std::move(items);
  m.results = std::move(I.results);
  for (auto& r : E.results) m.results.push_back(std::move(r));
  // The merged record shows the target and budget of the whole search, not the share each source
  // was given.
  m.pagination.TargetCount = options.TargetCount;
  m.pagination.MaxCalls = options.MaxCalls;
  m.pagination.ActualCalls = I.pagination.ActualCalls + E.pagination.ActualCalls;
  applyCappedTarget(m.pagination, options);
  m.pagination.StoppedReason = mergeSourceStoppedReasons(I.pagination.StoppedReason, E.pagination.StoppedReason,
                                                            counted, options.TargetCount);
  return m;
}

}  // namespace

SourceOutcome externalSkippedOutcome(const std::vector<CallSpec>& calls, const WorkflowOptions& options) {
  return noCallOutcome(calls, options, "skipped", "external_skipped_insufficient_budget",
                       fmt::format("total budget {} insufficient to split across sources; searched internal only",
                                   options.MaxCalls),
                       "budget_insufficient");
}

SourceOutcome syntheticFailureOutcome(const std::vector<CallSpec>& calls, std::string_view reason,
                                            std::string_view message, const WorkflowOptions& options) {
  return noCallOutcome(calls, options, "failed", std::string(reason), std::string(message), "partial_failure_exhausted");
}

// Two sources may meet the target only together: 30 and 25 items against 50 turn no_more_pages
// into target_reached. A timeout or partial failure is kept even then.
std::string mergeSourceStoppedReasons(std::string_view a, std::string_view b, std::int64_t counted,
                                         std::int64_t target) {
  std::string merged = mergeStoppedReasons({std::string(a), std::string(b)});
  if (merged != "global_timeout" && merged != "partial_failure_exhausted" && target > 0 && counted >= target) {
    return "target_reached";
  }
  return merged;
}

namespace {
std::string identityToken(const std::string& text) {
  return strutil::Lower(strutil::Trim(collapseWhitespace(text)));
}
}  // namespace

// Buyer and country make the key, as in "acme ltd|us". Without a buyer name the key is empty,
// which the merge reads as no identity, so such items are never dropped.
std::string buyerIdentityKey(const Json& record) {
  const std::string buyer = identityToken(anyString(member(record, "buyerName")));
  if (buyer.empty()) return {};
  return buyer + "|" + identityToken(anyString(member(record, "countryName")));
}

// Keeps the internal list whole and in order, then appends external items whose key is new. With
// internal A and external A, B, B, the result is A, B and two duplicates.
std::pair<std::vector<NormalizedItem>, std::int64_t> mergeCrossSource(
    const std::vector<NormalizedItem>& internal, const std::vector<NormalizedItem>& external) {
  std::vector<NormalizedItem> out = internal;
  std::set<std::string> seen;
  for (const auto& i : internal) {
    if (std::string key = buyerIdentityKey(i.Record); !key.empty()) seen.insert(key);
  }
  std::int64_t dups = 0;
  for (const auto& e : external) {
    const std::string key = buyerIdentityKey(e.Record);
    if (!key.empty() && !seen.insert(key).second) {
      ++dups;
      continue;
    }
    out.push_back(e);
  }
  return {std::move(out), dups};
}

SourceOutcome executeScopedSearch(const Deadline& deadline, const Spec& spec, std::string_view scope,
                                        const ResolvedTools& tools, const WorkflowOptions& options,
                                        const ExecHooks& hooks) {
  if (scope == "external") return externalOnly(deadline, spec, tools, options, hooks);
  if (scope != "combined") return internalOnly(deadline, spec, tools, options, hooks);

  if (!tools.hasExternal) {
    return mergeSources(internalOnly(deadline, spec, tools, options, hooks),
                        syntheticFailureOutcome(spec.ExternalCalls, "external_tool_unavailable",
                                                   "external RFQ tool not found in catalog", options),
                        spec, options);
  }
  // Internal gets 60 percent, rounded down but at least 1: 20 splits into 12 and 8, 3 into 1 and
  // 2. A budget of 1 goes to internal alone and the external calls are reported as skipped.
  const std::int64_t n = options.MaxCalls;
  std::int64_t internalShare = 0;
  std::int64_t externalShare = 0;
  if (n == 1) {
    internalShare = 1;
  } else if (n > 1) {
    internalShare = std::min(std::max<std::int64_t>(1, 60 * n / 100), n - 1);
    externalShare = n - internalShare;
  }
  if (externalShare <= 0) {
    return mergeSources(internalOnly(deadline, spec, tools, options, hooks),
                        externalSkippedOutcome(spec.ExternalCalls, options), spec, options);
  }
  // Only the call budget is split; each source still pages toward the full target. Both run at
  // once, so the hooks may be called from two threads.
  WorkflowOptions internalOptions = options;
  internalOptions.MaxCalls = internalShare;
  WorkflowOptions externalOptions = options;
  externalOptions.MaxCalls = externalShare;
  // A fault escaping one source becomes that source's failure; the other
  // source's outcome stands.
  auto guarded = [&](SearchSource source) -> SourceOutcome {
    const bool internal = source == SearchSource::Internal;
    try {
      return internal ? internalOnly(deadline, spec, tools, internalOptions, hooks)
                      : externalOnly(deadline, spec, tools, externalOptions, hooks);
    } catch (const std::exception& e) {
      return syntheticFailureOutcome(internal ? spec.Calls : spec.ExternalCalls, "system_error",
                                        fmt::format("{} search panicked: {}", internal ? "internal" : "external", e.what()),
                                        internal ? internalOptions : externalOptions);
    } catch (...) {
      return syntheticFailureOutcome(internal ? spec.Calls : spec.ExternalCalls, "system_error",
                                        fmt::format("{} search panicked: unknown fault", internal ? "internal" : "external"),
                                        internal ? internalOptions : externalOptions);
    }
  };
  SourceOutcome externalOutcome;
  {
    std::jthread externalTask([&] { externalOutcome = guarded(SearchSource::External); });
    SourceOutcome internalOutcome = guarded(SearchSource::Internal);
    // The join has to come before externalOutcome is read; the destructor of the thread would join
    // only after the merge.
    externalTask.join();
    return mergeSources(std::move(internalOutcome), std::move(externalOutcome), spec, options);
  }
}

}  // namespace sellbox::app::rfq
