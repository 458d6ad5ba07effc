// Tests of RFQ search execution: the rate gate that halves on limits, page waves under the cap, retries with backoff
// within the deadline, the tag-refusal fallback, and how scopes merge their sources. ScriptedTool serves `pageSize`
// items per page up to `total`, answers its refusals first, logs each call and counts calls in flight.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/rfq/search.hpp"
#include "app/rfq/test_support.hpp"
#include "strutil/concurrency_gauge.hpp"

namespace sellbox::app::rfq {
namespace {

using testing::parse;
using namespace std::chrono_literals;

// A scripted tool: `pages` items per page up to `total`, refusals answered
// first (as the server code of a failed call), each call logged.
struct ScriptedTool {
  // With the default of 0 items a call still succeeds, but its list is empty.
  std::int64_t total = 0;
  std::int64_t pageSize = 10;
  // One entry is used up per call, in order, whatever the parameters. Once the list is empty the
  // tool answers normally, so the number of entries sets how many calls fail.
  std::vector<std::string> refusals;
  std::string refuseWhile;  // a parameter whose presence gets code 4001
  bool throws = false;
  // Guards calls and refusals, since the executor may run several calls at once. The tests read
  // calls without it, after the executor has returned.
  std::mutex mu;
  std::vector<Json> calls;
  strutil::ConcurrencyGauge gauge;
  std::chrono::milliseconds delay{0};

  // The returned function holds a pointer to this object, so the tool must outlive every call made
  // through it and must not be moved in between.
  ToolCaller caller() {
    return [this](const ctx::Context&, const Json& params) -> std::expected<Json, errors::Error> {
      // Thrown before the gauge and the log are touched, so a throwing tool records no calls. The
      // exception leaves the caller itself instead of coming back as an unexpected value.
      if (throws) throw std::runtime_error("boom");
      gauge.enter();
      // Sleeps outside the lock. Holding mu here would serialise the calls, and the gauge could
      // never see more than one in flight.
      if (delay > 0ms) std::this_thread::sleep_for(delay);
      gauge.leave();
      std::string code;
      {
        // Logging and taking a refusal share one lock, so two concurrent calls can't take the same
        // entry.
        std::lock_guard lock(mu);
        calls.push_back(params);
        if (!refusals.empty()) {
          code = refusals.front();
          refusals.erase(refusals.begin());
        }
      }
      // A scripted refusal wins over this one. Unlike the list, this condition isn't used up: it
      // holds for as long as the parameter is sent.
      if (code.empty() && !refuseWhile.empty() && params.contains(refuseWhile)) code = "4001";
      if (!code.empty()) {
        return std::unexpected(errors::NewAPI("refused", {errors::WithServerDiag({"", code, "", std::nullopt})}));
      }
      // A call without pageNum counts as page 1.
      const std::int64_t page = params.value("pageNum", 1);
      Json items = Json::array();
      // With total 35 and pageSize 10, page 4 runs from 30 up to 35 and gives 5 items. A page past
      // the total gives an empty list and still succeeds.
      for (std::int64_t n = (page - 1) * pageSize; n < std::min(total, page * pageSize); ++n) {
        // The search text prefixes the id, so t0 and t1 yield different items at the same
        // position. A call without searchText uses x.
        const std::string id = params.value("searchText", "x") + std::to_string(n);
        items.push_back(Json{{"rfqId", id}, {"rfqName", "n"}, {"rfqDetailUrl", "https://h/" + id}});
      }
      return Json{{"success", true}, {"data", Json{{"list", items}, {"totalCount", total}, {"pageSize", pageSize}}}};
    };
  }
};

Deadline openDeadline() { return Deadline{ctx::Context(), std::nullopt}; }

// Builds calls q0, q1 and so on, with search texts t0, t1 and so on. A non-empty extraParam is
// added to each call as a one-element array.
Spec specOf(int calls, const std::string& extraParam = {}) {
  Spec spec;
  for (int i = 0; i < calls; ++i) {
    CallSpec c;
    c.CallID = "q" + std::to_string(i);
    c.Params = Json{{"searchText", "t" + std::to_string(i)}};
    if (!extraParam.empty()) c.Params[extraParam] = Json::array({"hot"});
    spec.Calls.push_back(c);
  }
  return spec;
}

// Replaces real sleeping and randomness, so backoff lengths can be compared exactly and the tests
// don't wait. The hooks point back to this object, which must outlive the run.
struct RecordedWaits {
  std::vector<std::chrono::nanoseconds> waits;
  ExecHooks hooks() {
    ExecHooks h;
    h.wait = [this](const ctx::Context&, std::chrono::nanoseconds d) {
      waits.push_back(d);
      // True reports a completed wait, so the executor goes on to its next attempt.
      return true;
    };
    h.random = [](std::uint64_t bound) { return bound / 2; };  // the middle of the spread
    return h;
  }
};

// Two limits take the width from 8 to 4 to 2. Recovery then adds one for every two clean batches.
// Halving 3 rounds down to 1, which is also the floor, and a requested width of 0 becomes 3.
TEST(RFQGate, HalvesOnRateLimitsAndRecoversSlowly) {
  ConcurrencyGate gate(8);
  gate.onRateLimited();
  gate.onRateLimited();
  EXPECT_EQ(gate.current(), 2);
  gate.onCleanBatch();
  EXPECT_EQ(gate.current(), 2);
  gate.onCleanBatch();
  EXPECT_EQ(gate.current(), 3);
  gate.onCleanBatch();
  gate.onCleanBatch();
  EXPECT_EQ(gate.current(), 4);
  ConcurrencyGate three(3);
  three.onRateLimited();
  EXPECT_EQ(three.current(), 1);
  three.onRateLimited();
  EXPECT_EQ(three.current(), 1);
  EXPECT_EQ(ConcurrencyGate(0).current(), 3);
}

// Each of the 25 specs would need only one page, so the default cap of 20 is what stops the run.
// The five specs left over get no result entry.
TEST(RFQExec, FirstWaveTakesAtMostTheCap) {
  ScriptedTool tool;
  tool.total = 1;
  WorkflowOptions o;
  auto [results, p] = executeRFQCallsProgressiveWithNormalizer(openDeadline(), tool.caller(), specOf(25),
                                                               SearchSource::Internal, o);
  EXPECT_EQ(tool.calls.size(), 20u);
  EXPECT_EQ(p.ActualCalls, 20);
  EXPECT_EQ(p.StoppedReason, "max_calls_reached");
  EXPECT_EQ(results.size(), 20u);
}

TEST(RFQExec, PagesAdvanceUntilTheTotalAndStopAtTheTarget) {
  ScriptedTool tool;
  tool.total = 35;
  WorkflowOptions o;
  auto [results, p] =
      executeRFQCallsProgressiveWithNormalizer(openDeadline(), tool.caller(), specOf(1), SearchSource::Internal, o);
  // 35 items at 10 per page need four pages, the last holding 5. Later pages carry the spec's id
  // with a page suffix.
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[1].CallID, "q0_p02");
  EXPECT_EQ(results[3].ItemCount, 5);
  EXPECT_EQ(p.StoppedReason, "no_more_pages");

  ScriptedTool more;
  more.total = 500;
  o.TargetCount = 25;
  auto [r2, p2] = executeRFQCallsProgressiveWithNormalizer(openDeadline(), more.caller(), specOf(1), SearchSource::Internal, o);
  // Two pages give 20 items, short of 25. The third brings 30, so paging stops there although the
  // tool has 500.
  EXPECT_EQ(r2.size(), 3u);
  EXPECT_EQ(p2.StoppedReason, "target_reached");
}

TEST(RFQExec, RateLimitedFirstPageRetriesWithBackoffThenFails) {
  ScriptedTool tool;
  tool.total = 5;
  // Three refusals cover all three attempts, so the five items are never served.
  tool.refusals = {"429", "429", "429"};
  RecordedWaits waits;
  WorkflowOptions o;
  auto [results, p] = executeRFQCallsProgressiveWithNormalizer(openDeadline(), tool.caller(), specOf(1),
                                                               SearchSource::Internal, o, waits.hooks());
  EXPECT_EQ(tool.calls.size(), 3u);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Status, "failed");
  EXPECT_EQ(results[0].Attempts, 3);
  // Only the two failures that led to a retry are listed. The last one shows up in the final
  // status instead.
  EXPECT_EQ(results[0].AttemptReasons, (std::vector<std::string>{"rfq_rate_limited", "rfq_rate_limited"}));
  // The wait doubles between attempts, and nothing is waited after the third. The exact values
  // depend on the fixed random hook.
  EXPECT_EQ(waits.waits, (std::vector<std::chrono::nanoseconds>{1500ms, 3000ms}));
  EXPECT_EQ(p.StoppedReason, "partial_failure_exhausted");
}

TEST(RFQExec, TagRefusalFallsBackOnceWithoutTheTags) {
  ScriptedTool tool;
  tool.total = 5;
  tool.refuseWhile = "mixRfqTags";
  WorkflowOptions o;
  auto [results, p] = executeRFQCallsProgressiveWithNormalizer(openDeadline(), tool.caller(), specOf(1, "mixRfqTags"),
                                                               SearchSource::Internal, o);
  ASSERT_EQ(tool.calls.size(), 2u);
  EXPECT_FALSE(tool.calls[1].contains("mixRfqTags"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Status, "ok");
  EXPECT_EQ(results[0].Fallbacks, 1);
  // The call without tags isn't counted as another attempt, but it does use up the call budget,
  // hence ActualCalls of 2 below.
  EXPECT_EQ(results[0].Attempts, 1);
  EXPECT_EQ(results[0].FallbackType, "tag_permission_4001");
  EXPECT_EQ(results[0].DroppedParams, std::vector<std::string>{"mixRfqTags"});
  EXPECT_EQ(results[0].DroppedParamValues["mixRfqTags"], Json::array({"hot"}));
  EXPECT_EQ(p.ActualCalls, 2);

  // A second refusal on the reduced call gets no second fallback.
  ScriptedTool twice;
  // These refusals ignore the parameters, so the reduced call fails as well.
  twice.refusals = {"4001", "4001"};
  auto [r2, p2] = executeRFQCallsProgressiveWithNormalizer(openDeadline(), twice.caller(), specOf(1, "mixRfqTags"),
                                                           SearchSource::Internal, o);
  EXPECT_EQ(twice.calls.size(), 2u);
  EXPECT_EQ(r2[0].Status, "failed");
  EXPECT_EQ(p2.StoppedReason, "partial_failure_exhausted");
}

TEST(RFQExec, NonRetryableLaterPageIsSkipped) {
  ScriptedTool tool;
  tool.total = 1000;
  tool.pageSize = 10;
  WorkflowOptions o;
  o.MaxCalls = 4;
  // Set high enough that four pages of 10 can't reach it, leaving MaxCalls as the limit.
  o.TargetCount = 200;
  // Page 3 is refused with a code that is not retried.
  auto caller = [&, inner = tool.caller()](const ctx::Context& c, const Json& params) -> std::expected<Json, errors::Error> {
    if (params.value("pageNum", 1) == 3) {
      // Uses the tool's own mutex because other pages may be logging through inner at the same
      // time. The lock ends with this block, and inner takes it only outside.
      std::lock_guard lock(tool.mu);
      tool.calls.push_back(params);
      return std::unexpected(errors::NewAPI("x", {errors::WithServerDiag({"", "4000", "", std::nullopt})}));
    }
    return inner(c, params);
  };
  Spec spec = specOf(1);
  auto [results, p] = executeRFQCallsProgressiveWithNormalizer(openDeadline(), caller, spec, SearchSource::Internal, o);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[2].Reason, "param_invalid");
  // The failed page 3 keeps its place in the results, and page 4 is still fetched.
  EXPECT_EQ(results[3].CallID, "q0_p04");
  EXPECT_EQ(results[3].Status, "ok");
}

// The single refusal means a second call would succeed, so one logged call proves that no retry
// was made. With about 2s left, the executor gives up without even starting a wait.
TEST(RFQExec, RetriesNeedRoomBeforeTheDeadline) {
  ScriptedTool tool;
  tool.refusals = {"500"};
  tool.total = 5;
  RecordedWaits waits;
  Deadline near{ctx::Context(), std::chrono::steady_clock::now() + 2s};
  WorkflowOptions o;
  auto [results, p] =
      executeRFQCallsProgressiveWithNormalizer(near, tool.caller(), specOf(1), SearchSource::Internal, o, waits.hooks());
  EXPECT_EQ(tool.calls.size(), 1u);
  EXPECT_TRUE(waits.waits.empty());
  EXPECT_EQ(results[0].Reason, "system_error");
}

// Both the stop token and the time limit have already ended. Each spec still gets a result entry,
// though the tool is never reached.
TEST(RFQExec, EndedDeadlineMakesNoCall) {
  ScriptedTool tool;
  std::stop_source stopped;
  stopped.request_stop();
  Deadline ended{ctx::Context().WithStopToken(stopped.get_token()), std::chrono::steady_clock::now()};
  WorkflowOptions o;
  auto [results, p] = executeRFQCallsProgressiveWithNormalizer(ended, tool.caller(), specOf(2), SearchSource::Internal, o);
  EXPECT_TRUE(tool.calls.empty());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Reason, "global_timeout");
  EXPECT_EQ(p.StoppedReason, "global_timeout");
}

// Peak must equal 3 exactly: a higher value means the gate leaks, a lower one that the batch
// doesn't use its width. Results follow the order of the specs, not the order of completion.
TEST(RFQExec, GatedBatchHoldsTheWidth) {
  ScriptedTool tool;
  tool.delay = 20ms;  // a surplus call would join meanwhile
  tool.gauge.setGate(3);
  ConcurrencyGate gate(3);
  std::vector<CallSpec> specs(9);
  for (std::size_t i = 0; i < specs.size(); ++i) specs[i].CallID = "c" + std::to_string(i);
  auto results = executeRFQCallsGated(openDeadline(), tool.caller(), specs, gate);
  EXPECT_EQ(results.size(), 9u);
  EXPECT_EQ(results[8].CallID, "c8");
  EXPECT_EQ(tool.gauge.peak(), 3);
}

// An explicit scope is trimmed and lower-cased. Without one, the scope follows from which call
// lists are filled.
TEST(RFQScope, InferenceAndCombinedSplit) {
  Spec spec = specOf(1);
  spec.SearchScope = " EXTERNAL ";
  EXPECT_EQ(inferSearchScope(spec), "external");
  spec.SearchScope.clear();
  EXPECT_EQ(inferSearchScope(spec), "internal");
  CallSpec x;
  x.CallID = "x1";
  x.Params = Json{{"keywords", {"a"}}};
  spec.ExternalCalls = {x};
  EXPECT_EQ(inferSearchScope(spec), "combined");

  ScriptedTool internal;
  internal.total = 1000;
  ScriptedTool external;
  external.total = 1000;
  ResolvedTools tools{internal.caller(), true, external.caller(), true};
  WorkflowOptions o;
  o.TargetCount = 200;
  SourceOutcome out = executeScopedSearch(openDeadline(), spec, "combined", tools, o);
  // The cap of 20 is split 12 to 8. Both tools have far more items than their share can fetch, so
  // the budget alone decides the counts.
  EXPECT_EQ(internal.calls.size(), 12u);
  EXPECT_EQ(external.calls.size(), 8u);
  EXPECT_EQ(out.pagination.ActualCalls, 20);
  EXPECT_EQ(out.pagination.MaxCalls, 20);

  // One call can't be shared between two sources. Internal takes it, and external is reported as a
  // skipped entry rather than left out.
  o.MaxCalls = 1;
  ScriptedTool one;
  one.total = 3;
  ResolvedTools single{one.caller(), true, external.caller(), true};
  out = executeScopedSearch(openDeadline(), spec, "combined", single, o);
  ASSERT_EQ(out.results.size(), 2u);
  EXPECT_EQ(out.results[1].Status, "skipped");
  EXPECT_EQ(out.results[1].ErrorMsg, "total budget 1 insufficient to split across sources; searched internal only");
  // The internal reason stands: budget_insufficient ranks 0.
  EXPECT_EQ(out.pagination.StoppedReason, "max_calls_reached");
}

// The exception from the external tool must not escape the search or cost the internal source its
// three items.
TEST(RFQScope, FaultInOneSourceBecomesItsFailure) {
  Spec spec = specOf(1);
  CallSpec x;
  x.CallID = "x1";
  spec.ExternalCalls = {x};
  ScriptedTool internal;
  internal.total = 3;
  ScriptedTool external;
  external.throws = true;
  ResolvedTools tools{internal.caller(), true, external.caller(), true};
  WorkflowOptions o;
  SourceOutcome out = executeScopedSearch(openDeadline(), spec, "combined", tools, o);
  ASSERT_EQ(out.results.size(), 2u);
  EXPECT_EQ(out.results[0].Status, "ok");
  EXPECT_EQ(out.results[1].Status, "failed");
  EXPECT_EQ(out.validation.DisplayableCount, 3);

  // The external tool is an empty function marked unavailable, so it must not be invoked. The
  // spec's internal calls aren't run in its place: the only result is the external failure.
  ResolvedTools noExternal{internal.caller(), true, {}, false};
  out = executeScopedSearch(openDeadline(), spec, "external", noExternal, o);
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].Reason, "external_tool_unavailable");
  EXPECT_EQ(out.pagination.StoppedReason, "partial_failure_exhausted");
}

// With 50 of 50 items the target outranks the cap, but not a global timeout. With 1 of 50 the
// target plays no part, and the reason of higher rank stands.
TEST(RFQScope, MergedStopReason) {
  EXPECT_EQ(mergeSourceStoppedReasons("max_calls_reached", "no_more_pages", 50, 50), "target_reached");
  EXPECT_EQ(mergeSourceStoppedReasons("global_timeout", "no_more_pages", 50, 50), "global_timeout");
  EXPECT_EQ(mergeSourceStoppedReasons("no_more_pages", "budget_insufficient", 1, 50), "no_more_pages");
}

}  // namespace
}  // namespace sellbox::app::rfq
