// Tests of RFQ detail lookups: target binding and preparation, reply classification and unwrapping (single and
// batch), attempts under a shared budget with backoff, and the statuses of the printed result. LookupTool answers by
// a function of the params, logs calls and counts those in flight; noWait() makes every backoff return at once.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/rfq/lookup.hpp"
#include "app/rfq/test_support.hpp"

namespace sellbox::app::rfq {
namespace {

using testing::faultOf;
using testing::parse;
using namespace std::chrono_literals;

// A tool answered by a function of the parameters; calls are logged and the
// calls in flight counted.
struct LookupTool {
  // Must be set before the first call, since an empty std::function throws when invoked. It runs
  // outside the lock, so where lookups overlap it may run on several threads at once and must not
  // change captured state.
  std::function<std::expected<Json, errors::Error>(const Json&)> answer;
  // Holds a call open for a while, so that calls started together really overlap and the gauge has
  // a peak to measure.
  std::chrono::milliseconds delay{0};
  std::mutex mu;
  std::vector<Json> calls;
  strutil::ConcurrencyGauge gauge;

  // The returned caller points back at this object, so the tool must outlive whatever holds the
  // caller. Copies of it share one log and one gauge.
  ToolCaller caller() {
    return [this](const ctx::Context&, const Json& params) -> std::expected<Json, errors::Error> {
      gauge.enter();
      {
        // The lock covers just the push. Holding it through the sleep would make concurrent
        // callers wait for one another.
        std::lock_guard lock(mu);
        calls.push_back(params);
      }
      if (delay > 0ms) std::this_thread::sleep_for(delay);
      // Leaving before the answer is built keeps the gauge balanced even if the answer function
      // throws.
      gauge.leave();
      return answer(params);
    };
  }
};

// The hook still returns false once a stop is requested, so a cancelled context looks to the code
// under test like an interrupted wait, while an ordinary backoff takes no time.
ExecHooks noWait() {
  ExecHooks hooks;
  hooks.wait = [](const ctx::Context& c, std::chrono::nanoseconds) { return !c.StopToken().stop_requested(); };
  return hooks;
}

// Checks with EXPECT because gtest's ASSERT macros need a function returning void. If preparation
// fails as a whole, the failure is recorded and the caller gets an empty vector. The default list
// of accepted types has no quote types, which one of the cases below relies on.
std::vector<PreparedTarget> prepare(const std::vector<TargetEntry>& targets,
                                       const std::vector<std::string_view>& accepted = {
                                           "plain_rfq_id", "encrypted_rfq_id", "rfq_url", "external_rfq_id",
                                           "external_rfq_url"}) {
  auto prepared = prepareTargets(targets, accepted);
  EXPECT_TRUE(prepared.has_value());
  return prepared.value_or(std::vector<PreparedTarget>{});
}

// The message is the same neutral word for any code, so a reason derived from this error must come
// from the code and not from the text.
errors::Error serverCode(std::string code) {
  return errors::NewAPI("refused", {errors::WithServerDiag({"", std::move(code), "", std::nullopt})});
}

// --- targets ------------------------------------------------------------------

TEST(RFQTargets, BindingRefusesWrongShapesAndKeepsKeysCaseInsensitive) {
  // Keys match in any letter case, at the top level as well as inside a target.
  auto bound = bindTargetInput(parse(R"({"TARGETS":[{"Type":"plain_rfq_id","VALUE":"7"}],"include_contacts":true})"));
  ASSERT_TRUE(bound.has_value());
  ASSERT_EQ(bound->Targets.size(), 1u);
  EXPECT_EQ(bound->Targets[0].Value, "7");
  EXPECT_TRUE(bound->IncludeContacts);
  // Nothing is coerced: a root array, an object for targets, a number as value or target_ref and a
  // string for the flag each fail the whole binding.
  for (const char* bad : {R"([1])", R"({"targets":{}})", R"({"targets":[{"type":"plain_rfq_id","value":7}]})",
                          R"({"targets":[{"target_ref":1}]})", R"({"include_contacts":"yes"})"}) {
    EXPECT_FALSE(bindTargetInput(parse(bad)).has_value()) << bad;
  }
}

// A bad target does not fail the call. It keeps its place in the output with a reason in Invalid,
// while a duplicate reference fails the whole preparation.
TEST(RFQTargets, PreparationReasonsKeysAndReferences) {
  // Row i here belongs to entry i of the list of expected reasons below, so the two must be edited
  // together. 9223372036854775808 is one more than a signed 64-bit integer can hold, zero is
  // refused like a negative number, and a leading plus sign is accepted.
  const auto prepared = prepare({
      {"", " PLAIN_RFQ_ID ", " 0042 "},
      {"b", "plain_rfq_id", "42"},
      {"", "plain_rfq_id", "0"},
      {"", "plain_rfq_id", "9223372036854775808"},
      {"", "plain_rfq_id", "-5"},
      {"", "plain_rfq_id", "1.5"},
      {"", "quote_id", ""},
      {"", "rfq_url", "https://www.example.com/rfq/quotation/12"},
      {"", "rfq_url", "https://rfq.example.com/detail?qid_detail=1"},
      {"", "external_rfq_url", "https://www.example.com/rfq/1"},
      {"", "external_rfq_url", "ftp://www.made-in-china.com/x"},
      {"", "external_rfq_url", "https://sub.made-in-china.com/x"},
      {"", "rfq_url", "https://buyer.tradewheel.com/r/1"},
      {"", "encrypted_rfq_id", "  "},
      {"", "rfq_url", "/relative/path"},
      {"", "plain_rfq_id", "+17"},
  });
  // An empty string means the target is usable. Row 6 has both an unaccepted type and an empty
  // value and reports the type, so the type is judged before the value.
  const std::vector<std::string> want = {
      "", "", "invalid_numeric_target", "invalid_numeric_target", "invalid_numeric_target", "invalid_numeric_target",
      "unsupported_target_type", "target_url_type_mismatch", "target_url_type_mismatch", "target_url_type_mismatch",
      "invalid_target_url", "", "target_url_type_mismatch", "empty_target_value", "invalid_target_url", ""};
  ASSERT_EQ(prepared.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(prepared[i].Invalid, want[i]) << i;
  // Generated references use the one-based position among all entries, padded to four digits. The
  // second entry brings its own reference, yet the third still becomes target-0003.
  EXPECT_EQ(prepared[0].TargetRef, "target-0001");
  EXPECT_EQ(prepared[0].Type, "plain_rfq_id");
  // The value is trimmed but keeps its leading zeros; the number is normalised in the key, which
  // is what decides whether two targets are the same.
  EXPECT_EQ(prepared[0].Value, "0042");
  EXPECT_EQ(prepared[0].Key, prepared[1].Key);  // 0042 and 42 are one lookup
  EXPECT_EQ(prepared[2].TargetRef, "target-0003");
  // Rows 0, 1, 11 and 15 are valid, and the first two share a key, so three lookups remain.
  // Invalid targets are not looked up at all.
  EXPECT_EQ(dedupTargets(prepared).size(), 3u);

  // The first entry has no reference and is given target-0001, which collides with the one the
  // second entry brings. Uniqueness is therefore checked across generated and supplied references
  // alike.
  auto dup = prepareTargets({{"", "plain_rfq_id", "1"}, {"target-0001", "plain_rfq_id", "2"}}, {"plain_rfq_id"});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Find()->Subreason, "duplicate_target_ref");
  EXPECT_EQ(dup.error().Find()->Message, "duplicate target_ref \"target-0001\"");

  // With the quote list, external_rfq_id is no longer accepted, and the URL refused above as an
  // rfq_url is valid as a quote_detail_url. The form URL is refused with a reason of its own
  // although its type is on the list.
  const auto quote = prepare({{"", "quote_form_url", "https://x.example.com/f"}, {"", "external_rfq_id", "E1"},
                              {"", "quote_detail_url", "https://www.example.com/rfq/quotation/12"}},
                             {"plain_rfq_id", "encrypted_rfq_id", "rfq_url", "quote_id", "quote_detail_url",
                              "quote_form_url"});
  EXPECT_EQ(quote[0].Invalid, "quote_form_url_not_allowed");
  EXPECT_EQ(quote[1].Invalid, "unsupported_target_type");
  EXPECT_EQ(quote[2].Invalid, "");
}

TEST(RFQTargets, DomainMatchAndParameters) {
  // Letter case and the trailing dot of a fully qualified name are ignored, and a subdomain counts
  // as a match.
  EXPECT_TRUE(hostMatchesDomain("A.Made-In-China.com.", "made-in-china.com"));
  EXPECT_TRUE(hostMatchesDomain("made-in-china.com", "made-in-china.com"));
  // A plain suffix comparison would accept this host. The match has to begin at a label boundary.
  EXPECT_FALSE(hostMatchesDomain("notmade-in-china.com", "made-in-china.com"));

  const auto t = prepare({{"", "plain_rfq_id", "007"}, {"", "plain_rfq_id", "8"}, {"", "external_rfq_id", "E1"}});
  // A plain id is sent as a JSON number, so 007 becomes 7, while an external id stays a string
  // under the same parameter name.
  EXPECT_EQ(targetSingleParams(t[0]).value(), parse(R"({"rfqId":7})"));
  EXPECT_EQ(targetSingleParams(t[2]).value(), parse(R"({"rfqId":"E1"})"));
  EXPECT_EQ(targetBatchDetailParams("plain_rfq_id", {t[0], t[1]}).value(), parse(R"({"rfqIds":[7,8]})"));
  // External ids have no batch form, so asking for one is an error even with a single target.
  EXPECT_FALSE(targetBatchDetailParams("external_rfq_id", {t[2]}).has_value());
  EXPECT_EQ(targetBatchQuoteParams("plain_rfq_id", {}).error().Text(), "RFQ quote batch targets must not be empty");
  EXPECT_EQ(targetBatchQuoteParams("plain_rfq_id", {t[0], t[2]}).error().Text(),
            "RFQ quote batch targets must use one target type");
  // This has to be the normalised number and not the text 007, because the batch reply maps are
  // looked up by it.
  EXPECT_EQ(targetBatchMapKey(t[0]).value(), "7");
}

// --- classification and unwrapping ------------------------------------------------------

TEST(RFQDetailReplies, ExplicitFailuresAndClassification) {
  // An empty reason means the payload reports no explicit failure; it does not yet prove that a
  // usable detail is inside.
  const auto reason = [](const char* text) { return inspectDetailPayload(parse(text)).reason; };
  EXPECT_EQ(reason(R"({"success":false,"errorCode":4005})"), "rfq_not_found");
  EXPECT_EQ(inspectDetailPayload(parse(R"({"success":false,"errorCode":4005})")).code, "4005");
  EXPECT_EQ(reason(R"({"success":false})"), "upstream_error");
  // The failure flag is also found beneath wrappers, and in the next case inside JSON carried as
  // text. Without that, a refusal delivered in a successful envelope would pass for a detail.
  EXPECT_EQ(reason(R"({"data":{"result":{"success":false,"message":"Only One Query allowed"}}})"), "invalid");
  EXPECT_EQ(reason(R"({"content":[{"type":"text","text":"{\"success\":false,\"code\":\"NO_PERMISSION\"}"}]})"),
            "forbidden");
  EXPECT_EQ(reason(R"({"success":true,"data":{"rfqId":1}})"), "");
  // Code 4001 does not settle the reason by itself: the message decides, and one that says nothing
  // known falls back to upstream_error.
  EXPECT_EQ(classifyDetailBusinessFailure("4001", "tag no_permission"), "forbidden");
  EXPECT_EQ(classifyDetailBusinessFailure("4001", "whatever"), "upstream_error");
  // With no code, the words of the message are all there is to classify by, regardless of letter
  // case.
  EXPECT_EQ(classifyDetailBusinessFailure("", "gateway broke"), "system_error");
  EXPECT_EQ(classifyDetailBusinessFailure("", "Too Many Requests"), "rfq_rate_limited");
  EXPECT_EQ(classifyDetailBusinessFailure("TOO_MANY_REQUESTS", "slow down"), "rfq_rate_limited");
  // A code of its own: the words quoting a limit are not one.
  EXPECT_EQ(classifyDetailBusinessFailure("E7001", "恒压限流阀 is a banned word"), "upstream_error");
  // Entries of a failed map may carry just text. It can be a symbolic code or a phrase, and
  // surrounding spaces and letter case do not matter.
  EXPECT_EQ(classifyRFQDetailMapFailure("", "RFQ_NOT_FOUND"), "rfq_not_found");
  EXPECT_EQ(classifyRFQDetailMapFailure("", " EncRfqId decrypt failed "), "encrypted_rfq_id_decrypt_failed");
  // The text is split at the colon into a code and a message with the space between them removed.
  // An empty object holds neither and gives no value.
  auto text = batchFailureText(Json("4005: rfq not found"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->first, "4005");
  EXPECT_EQ(text->second, "rfq not found");
  EXPECT_FALSE(batchFailureText(Json::object()).has_value());
}

TEST(RFQDetailReplies, UnwrappingSingleAndBatch) {
  // Yields the fault name, or an empty string when a detail was extracted.
  const auto single = [](const char* text) { return faultOf(extractRFQSingleDetail(parse(text))); };
  EXPECT_EQ(single(R"({"data":{"result":{"rfqId":1,"rfqName":"x"}}})"), "");
  EXPECT_EQ(single(R"({"foo":1})"), "malformed_detail_response");
  // Two records answer a question about one RFQ, so neither is picked. An empty array or object is
  // reported differently, as an empty result.
  EXPECT_EQ(single(R"([{"rfqId":1},{"rfqId":2}])"), "malformed_detail_response");
  EXPECT_EQ(single(R"([])"), "empty_result");
  EXPECT_EQ(single(R"({})"), "empty_result");
  EXPECT_EQ(single(R"({"content":[{"type":"text","text":"{\"rfqId\":5}"}]})"), "");
  // Ten data wrappers around a valid record go past the unwrapping limit. The reason names the
  // depth, so such a reply is not mistaken for an empty or malformed one.
  Json deep = parse(R"({"rfqId":1})");
  for (int i = 0; i < 10; ++i) deep = Json{{"data", deep}};
  EXPECT_EQ(faultOf(extractRFQSingleDetail(deep)), "max_unwrap_depth");

  auto list = extractRFQBatchDetails(parse(R"({"data":{"items":[{"rfqId":1},{"rfqId":2}]}})"));
  ASSERT_EQ(faultOf(list), "");
  EXPECT_EQ(list->size(), 2u);
  // A reply with no list and a list with an unrecognisable item are separate faults; one such item
  // fails the extraction rather than being skipped.
  EXPECT_EQ(faultOf(extractRFQBatchDetails(parse(R"({"data":{}})"))), "missing_detail_batch_items");
  EXPECT_EQ(faultOf(extractRFQBatchDetails(parse(R"({"items":[{"x":1}]})"))), "malformed_detail_batch_item");

  // The maps sit in a JSON string inside a content block, so they are found only if the text is
  // parsed as well.
  const Json mapsInText = Json{{"content", Json::array({Json{{"type", "text"},
                                                             {"text", R"({"successMap":{"1":{"rfqId":1}},"failedMap":{}})"}}})}};
  BatchMaps maps = extractBatchMapsAtDepth(mapsInText, 0);
  EXPECT_TRUE(maps.found);
  EXPECT_EQ(maps.reason, "");
  // A key listed as both succeeded and failed has no trustworthy result, so the maps are refused
  // instead of one side winning.
  EXPECT_EQ(extractBatchMapsAtDepth(parse(R"({"data":{"successMap":{"1":{}},"failedMap":{"1":"x"}}})"), 0).reason,
            "batch_map_key_overlap");
  EXPECT_EQ(extractBatchMapsAtDepth(parse(R"({"successMap":[]})"), 0).reason, "malformed_batch_success_map");
}

TEST(RFQDetailReplies, BatchMapsGiveResultsByKey) {
  // Results come back in the order of the chunk, not of the maps. Key 3 is in neither map and key
  // 4 holds a string, and both become faults of that one target without touching its neighbours.
  const auto chunk = prepare({{"a", "plain_rfq_id", "1"}, {"b", "plain_rfq_id", "2"}, {"c", "plain_rfq_id", "3"},
                              {"d", "plain_rfq_id", "4"}});
  auto results = detailResultsFromBatchMaps(chunk, parse(R"({"1":{"rfqId":1},"4":"x"})"),
                                                  parse(R"({"2":"4005: rfq not found"})"), 1);
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ((*results)[0].Status, "success");
  EXPECT_EQ((*results)[1].Status, "not_found");
  EXPECT_EQ((*results)[1].ErrorReason, "rfq_not_found");
  EXPECT_EQ((*results)[2].ErrorReason, "missing_detail_batch_key");
  EXPECT_EQ((*results)[3].ErrorReason, "malformed_detail_batch_item");
  // A key nobody asked for, here 9, fails the whole chunk, since the reply may then belong to a
  // different request. A missing key costs just its own target.
  EXPECT_EQ(faultOf(detailResultsFromBatchMaps(chunk, parse(R"({"9":{"rfqId":9}})"), Json::object(), 1)),
            "unexpected_batch_map_key");
}

// --- calls ---------------------------------------------------------------------------

TEST(RFQDetailCalls, BudgetAttemptsAndBackoff) {
  LookupTool tool;
  // One code is used up per call, and a third call would succeed. Ending with system_error after
  // two attempts thus shows that the attempt limit held. The answer changes this list without a
  // lock, which works because these calls run one after another.
  std::vector<std::string> codes = {"429", "500"};
  tool.answer = [&](const Json&) -> std::expected<Json, errors::Error> {
    if (!codes.empty()) {
      std::string c = codes.front();
      codes.erase(codes.begin());
      return std::unexpected(serverCode(c));
    }
    return parse(R"({"rfqId":1})");
  };
  std::vector<std::chrono::nanoseconds> waits;
  ExecHooks hooks;
  // Records the requested backoff without sleeping; returning true lets the next attempt go ahead.
  hooks.wait = [&](const ctx::Context&, std::chrono::nanoseconds d) {
    waits.push_back(d);
    return true;
  };
  hooks.random = [](std::uint64_t bound) { return bound / 2; };  // no jitter
  WorkflowCallBudget budget(60);
  CallOutcome out = invokeWorkflowToolWithMaxAttempts(ctx::Context(), tool.caller(), parse(R"({"rfqId":1})"),
                                                            budget, inspectDetailPayload, 2, hooks);
  // The second attempt fails retryably too, and being the last it ends without a wait.
  EXPECT_EQ(out.reason, "system_error");
  EXPECT_EQ(out.attempts, 2);
  ASSERT_EQ(waits.size(), 1u);
  // The midpoint of the random range leaves the base delay unchanged, which makes an exact
  // comparison possible.
  EXPECT_EQ(waits[0], 1500ms);

  // The codes are used up by now, so any call would succeed. A not_dispatched outcome with zero
  // attempts shows that the budget is asked before the tool, and the refused request does not
  // raise the used count.
  WorkflowCallBudget spent(2);
  ASSERT_TRUE(spent.Take());
  ASSERT_TRUE(spent.Take());
  out = invokeWorkflowToolWithMaxAttempts(ctx::Context(), tool.caller(), Json::object(), spent,
                                             inspectDetailPayload, 2, hooks);
  EXPECT_EQ(out.reason, "not_dispatched");
  EXPECT_EQ(out.attempts, 0);
  EXPECT_EQ(spent.Used(), 2);

  // The 60-call budget still has room, so the reason here can come only from the stop token.
  std::stop_source stopped;
  stopped.request_stop();
  out = invokeWorkflowToolWithMaxAttempts(ctx::Context().WithStopToken(stopped.get_token()), tool.caller(),
                                             Json::object(), budget, inspectDetailPayload, 2, hooks);
  EXPECT_EQ(out.reason, "global_timeout");
}

TEST(RFQDetailCalls, BudgetGrantsNoMoreThanItsLimitUnderContention) {
  WorkflowCallBudget budget(60);
  std::atomic<int> granted{0};
  std::vector<std::jthread> threads;
  // Eight threads of 50 tries make 400 requests for 60 grants. A check separated from its
  // increment could let more through.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) granted += budget.Take() ? 1 : 0;
    });
  }
  // Destroying a jthread joins it, so this waits for all the threads before the totals are read.
  threads.clear();
  EXPECT_EQ(granted.load(), 60);
  EXPECT_EQ(budget.Used(), 60);
}

TEST(RFQDetailCalls, SingleLookupRetriesAMalformedReplyOnce) {
  LookupTool tool;
  // The call itself succeeds but its payload is no detail. That fault is found after the call, so
  // this covers a retry path other than the one for returned errors.
  tool.answer = [](const Json&) -> std::expected<Json, errors::Error> { return parse(R"({"foo":1})"); };
  WorkflowCallBudget budget(60);
  const auto t = prepare({{"a", "plain_rfq_id", "5"}});
  SingleLookup found = runSingleRFQDetail(ctx::Context(), tool.caller(), t[0], budget, noWait());
  EXPECT_EQ(found.result.Status, "unresolved");
  EXPECT_EQ(found.result.ErrorReason, "malformed_detail_response");
  EXPECT_TRUE(found.result.ErrorRetryable);
  EXPECT_EQ(found.result.Attempts, 2);
  EXPECT_EQ(tool.calls.size(), 2u);
}

TEST(RFQDetailCalls, AmbiguousChunkIsRecoveredThreeAtATime) {
  LookupTool tool;
  tool.delay = 30ms;
  // Seven lookups with a delay must reach a peak of exactly three: a lower peak would mean they
  // ran one by one, a higher one that the bound was broken.
  tool.gauge.setGate(3);
  tool.answer = [](const Json& params) -> std::expected<Json, errors::Error> {
    const std::int64_t id = params.value("rfqId", 0);
    // Id 4 sits at index 3. Its not_found result must stay in that slot and must not keep 5, 6 and
    // 7 from being looked up.
    if (id == 4) return std::unexpected(serverCode("4005"));
    return Json{{"success", true}, {"data", Json{{"rfqId", id}, {"rfqName", "n"}}}};
  };
  std::vector<TargetEntry> targets;
  for (int i = 1; i <= 7; ++i) targets.push_back({"", "plain_rfq_id", std::to_string(i)});
  const auto chunk = prepare(targets);
  WorkflowCallBudget budget(60);
  const auto recovered = recoverAmbiguousDetailChunk(ctx::Context(), tool.caller(), chunk, budget, noWait());
  ASSERT_EQ(recovered.size(), 7u);
  EXPECT_EQ(tool.gauge.peak(), 3);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(recovered[i].Result.Status, i == 3 ? "not_found" : "success") << i;
    if (i != 3) {
      EXPECT_EQ(recovered[i].Result.Detail.value("rfqId", 0), static_cast<std::int64_t>(i + 1));
    }
  }

  // A stop reason starts no further lookup; the rest are never dispatched.
  LookupTool company;
  company.answer = [](const Json&) -> std::expected<Json, errors::Error> { return std::unexpected(serverCode("4004")); };
  WorkflowCallBudget fresh(60);
  const auto stopped = recoverAmbiguousDetailChunk(ctx::Context(), company.caller(), chunk, fresh, noWait());
  // The first three lookups go out together, so three calls are made although the first reply
  // already gives a reason to stop. The result still has a slot for each of the seven targets.
  EXPECT_EQ(company.calls.size(), 3u);
  EXPECT_EQ(stopped[0].Result.ErrorReason, "company_not_found");
  EXPECT_EQ(stopped[6].Result.ErrorReason, "not_dispatched");
}

TEST(RFQDetailCalls, RunStopsInternalLookupsButStillLooksUpExternalOnes) {
  LookupTool single, batch, external;
  single.answer = [](const Json&) -> std::expected<Json, errors::Error> { return std::unexpected(serverCode("4004")); };
  batch.answer = [](const Json&) -> std::expected<Json, errors::Error> { return parse(R"({"items":[]})"); };
  external.answer = [](const Json&) -> std::expected<Json, errors::Error> {
    return parse(R"({"success":true,"data":{"rfqId":"ID12_P3","rfqTitle":"Steel pipes","sourcePlatform":"mic"}})");
  };
  // The order is single, batch, external; the three callers have the same type, so the compiler
  // would not notice a swap.
  DetailTools tools{single.caller(), batch.caller(), external.caller()};
  WorkflowCallBudget budget(60);
  DetailRun run;
  // The run keeps plain pointers, so the tools and the budget must outlive the lookups.
  run.tools = &tools;
  run.budget = &budget;
  run.hooks = noWait();
  // The checks below index this list by input position, which works because the four targets are
  // distinct and deduplication keeps their order.
  const auto kept = dedupTargets(prepare({{"a", "plain_rfq_id", "1"}, {"b", "encrypted_rfq_id", "x"},
                                             {"c", "encrypted_rfq_id", "y"}, {"d", "external_rfq_id", "E1"}}));
  const ResultsByKey results = runDetailLookups(ctx::Context(), run, kept);
  // The lone plain id goes through the single tool, and its company_not_found ends the internal
  // lookups before the two encrypted ids are sent as a batch. The external lookup does not depend
  // on that and still runs.
  EXPECT_EQ(results.at(kept[0].Key).ErrorReason, "company_not_found");
  EXPECT_FALSE(results.contains(kept[1].Key));  // never dispatched
  EXPECT_TRUE(batch.calls.empty());
  const DetailItemResult& ext = results.at(kept[3].Key);
  EXPECT_EQ(ext.Status, "success");
  EXPECT_FALSE(ext.Detail.contains("rfqId"));  // a placeholder id is dropped
  EXPECT_EQ(ext.Detail.value("title", ""), "Steel pipes");
  // The external reply is reshaped: rfqTitle becomes title, and the platform name is put in upper
  // case.
  EXPECT_EQ(ext.Detail.value("source_platform", ""), "MIC");

  // Expansion fills the gap for a target whose key has no result, so the caller gets an entry for
  // it all the same.
  const auto items = expandTargetResults(prepare({{"a", "plain_rfq_id", "1"}, {"b", "encrypted_rfq_id", "x"},
                                                     {"c", "encrypted_rfq_id", "y"}, {"d", "external_rfq_id", "E1"}}),
                                            &results);
  EXPECT_EQ(items[1].ErrorReason, "not_dispatched");
  EXPECT_EQ(items[1].Status, "unresolved");
}

TEST(RFQDetailCalls, ExternalDetailIncompleteOrMalformed) {
  // The id and the URL template are placeholders. Once they are discarded too little is left,
  // which is a different fault from the last case, where success is claimed without a data object.
  EXPECT_EQ(faultOf(extractExternalDetail(parse(R"({"rfqId":"ID1_P2","sourcePlatform":"MIC"})"))),
            "rfq_detail_incomplete");
  EXPECT_EQ(faultOf(extractExternalDetail(parse(R"({"rfqUrl":"{rfqDetailUrl}"})"))), "rfq_detail_incomplete");
  EXPECT_EQ(faultOf(extractExternalDetail(parse(R"({"success":true,"rfqId":"R1"})"))), "malformed_detail_response");
}

// --- results -------------------------------------------------------------------------------

TEST(RFQDetailResults, StatusesExpansionAndPrintedPayload) {
  EXPECT_EQ(statusForReason(""), "success");
  EXPECT_EQ(statusForReason("missing_search_condition"), "invalid");
  EXPECT_EQ(statusForReason("no_permission"), "forbidden");
  EXPECT_EQ(statusForReason("empty_result"), "not_found");
  EXPECT_EQ(statusForReason("global_timeout"), "unresolved");
  EXPECT_TRUE(resultFromOutcome("a", "upstream_timeout", 2).ErrorRetryable);

  // The first two targets share the key for 1 and the third never gets a lookup, so one stored
  // result has to serve three output items.
  const auto prepared = prepare({{"a", "plain_rfq_id", "1"}, {"b", "plain_rfq_id", "01"}, {"c", "rfq_url", "nope"}});
  ResultsByKey results;
  DetailItemResult found = resultFromOutcome("a", "", 1);
  found.Detail = parse(R"({"z":1,"a":{"y":1,"b":2}})");
  results[prepared[0].Key] = found;
  DetailEmitRequest request;
  request.fileName = "rfq_detail_result.json";
  request.items = expandTargetResults(prepared, &results);
  request.callsUsed = 1;
  ASSERT_EQ(request.items.size(), 3u);
  // The stored result carries reference a; expansion replaces it with that of the target being
  // filled.
  EXPECT_EQ(request.items[1].TargetRef, "b");
  EXPECT_EQ(request.items[1].Status, "success");
  EXPECT_EQ(request.items[2].ErrorReason, "invalid_target_url");

  const Json file = detailWorkflowPayload(request, PayloadFor::File);
  EXPECT_EQ(file["items_mode"], "file_only");
  EXPECT_EQ(file["result_file"], "rfq_detail_result.json");
  EXPECT_EQ(file["items"][0]["target"], parse(R"({"type":"plain_rfq_id","value":"1"})"));
  // Keys come out sorted at both levels although the input had z before a, so equal details print
  // identically.
  EXPECT_EQ(file["items"][0]["detail"].dump(), R"({"a":{"b":2,"y":1},"z":1})");
  // The summary counts targets and not lookups: one call produced two successes, and with the
  // invalid target that makes the three requested.
  EXPECT_EQ(file["summary"], parse(R"({"requested":3,"success":2,"recovered":0,"not_found":0,"invalid":1,
                                       "forbidden":0,"unresolved":0})"));
  // An invalid target does not make the run incomplete; its outcome is final, and nothing here is
  // left unresolved.
  EXPECT_TRUE(file["complete"].get<bool>());
  const Json printed = detailWorkflowPayload(request, PayloadFor::Stdout);
  EXPECT_EQ(printed["items_mode"], "inline");
  EXPECT_FALSE(printed["items"][0].contains("target"));
  // Three items exceed a limit of two, so the list is left out altogether rather than cut short.
  request.inlineLimit = 2;
  EXPECT_FALSE(detailWorkflowPayload(request, PayloadFor::Stdout).contains("items"));
  // The limit now has room for all three items, so file_only can come only from the contacts flag,
  // which keeps contact data out of the printed output.
  request.inlineLimit = 10;
  request.contactsIncluded = true;
  EXPECT_EQ(detailWorkflowPayload(request, PayloadFor::Stdout)["items_mode"], "file_only");
  // The root already ends in a slash, and joining it with the file name must not add a second one.
  request.runRoot = "out/";
  EXPECT_EQ(detailWorkflowPayload(request, PayloadFor::Stdout)["result_file"], "out/rfq_detail_result.json");
}

}  // namespace
}  // namespace sellbox::app::rfq
