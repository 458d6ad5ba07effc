/*
 * These tests cover quote details: reading batch and single replies back onto their targets,
 * splitting targets into chunks, and running the chunks with retries, a concurrency limit and an
 * early stop. Targets go through the same preparation and dedup steps that the chunking needs. A
 * fake batch tool stands in for the service and answers from the ids in each request, and the wait
 * hook returns at once, so a backoff can be checked without being waited for.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "app/rfq/lookup.hpp"
#include "app/rfq/test_support.hpp"

namespace sellbox::app::rfq {
namespace {

using testing::faultOf;
using testing::parse;
using namespace std::chrono_literals;

const std::vector<std::string_view> kQuoteTypes = {"plain_rfq_id", "encrypted_rfq_id", "rfq_url",
                                                   "quote_id",     "quote_detail_url", "quote_form_url"};

// The call to value() throws if the targets are refused, so a mistake in a test's own targets ends
// that test instead of giving an empty list.
std::vector<PreparedTarget> quoteTargets(const std::vector<TargetEntry>& targets) {
  return prepareTargets(targets, kQuoteTypes).value();
}

// Replaces waiting and randomness. A wait is recorded if a list is given and reports false once a
// stop was requested, and random returns half of its bound, so a backoff with jitter has one exact
// length. The list has no lock, so pass one just for runs that wait on a single thread.
ExecHooks quoteNoWait(std::vector<std::chrono::nanoseconds>* waits = nullptr) {
  ExecHooks hooks;
  hooks.wait = [waits](const ctx::Context& c, std::chrono::nanoseconds d) {
    if (waits != nullptr) waits->push_back(d);
    return !c.StopToken().stop_requested();
  };
  hooks.random = [](std::uint64_t bound) { return bound / 2; };
  return hooks;
}

// Builds one list item with an envelope: the echoed id under query and the fields under data.
// Doubled braces are literal ones for fmt. The text in extra lands inside data after the last
// field, so it has to begin with a comma.
Json quoteItem(std::int64_t id, const char* extra = "") {
  return parse(fmt::format(R"({{"success":true,"query":{{"quoteId":{}}},"data":{{"unitPrice":"3.5",
      "buyerEmail":"b@example.com","buyerPhone":"","errorMsg":"x"{}}}}})",
                           id, extra));
}

// In the list form each item echoes the id it answers, and that echo decides whether the target
// may take it. Target 0012 matches the echo 12, so leading zeros do not count.
TEST(RFQQuoteReplies, ListFormMatchesEchoesPerTarget) {
  const auto targets = quoteTargets({{"a", "quote_id", "0012"}, {"b", "quote_id", "13"}, {"c", "quote_id", "14"}});
  Json items = Json::array({quoteItem(12), quoteItem(99), parse(R"({"quoteId":14,"unitPrice":1})")});
  QuoteBatchReading read = quoteResultsFromBatchPayload(targets, Json{{"data", Json{{"list", items}}}}, 1, false);
  ASSERT_EQ(read.failure, "");
  EXPECT_EQ(read.results[0].Status, "success");
  // With the last argument false the contact fields are taken out and containsContacts stays
  // false. With true, further down, the email is kept and the flag is set. errorMsg is removed
  // even from a successful detail.
  EXPECT_FALSE(read.results[0].Detail.contains("buyerEmail"));
  EXPECT_FALSE(read.results[0].Detail.contains("errorMsg"));
  EXPECT_FALSE(read.containsContacts);
  // The second item echoes 99 where 13 was asked for, and the third has its id and price at the
  // top level without an envelope. Each spoils its own target and leaves the first one a success.
  EXPECT_EQ(read.results[1].ErrorReason, "target_echo_mismatch");
  EXPECT_EQ(read.results[2].ErrorReason, "malformed_quote_item_envelope");

  items.erase(items.size() - 1);
  // Two items for three targets fail the whole batch, since the answers can no longer be assigned
  // one to one. Here the items are passed as a bare array, without data and list around them.
  EXPECT_EQ(quoteResultsFromBatchPayload(targets, items, 1, false).failure, "batch_cardinality_mismatch");
  EXPECT_EQ(quoteResultsFromBatchPayload(targets, parse(R"({"success":false,"errorCode":"E9"})"), 1, false).failure,
            "E9");
  EXPECT_EQ(quoteResultsFromBatchPayload(targets, parse(R"({"foo":1})"), 1, false).failure,
            "missing_quote_batch_items");

  read = quoteResultsFromBatchPayload({targets[0]}, Json::array({quoteItem(12)}), 1, true);
  EXPECT_EQ(read.results[0].Detail.value("buyerEmail", ""), "b@example.com");
  EXPECT_TRUE(read.containsContacts);
}

// In the map form the id is the key, so no order or count has to agree. The targets 1 and 01 both
// read the key 1 and must get the same detail.
TEST(RFQQuoteReplies, MapFormAndSingleReplies) {
  const auto targets = quoteTargets({{"a", "quote_id", "1"}, {"b", "quote_id", "01"}, {"c", "quote_id", "2"},
                                     {"d", "quote_id", "3"}, {"e", "quote_id", "4"}});
  const Json reply = parse(R"({"successMap":{"1":{"unitPrice":2},"4":{"nothing":1}},
                               "failedMap":{"2":"4005: rfq not found","3":{"x":1}}})");
  QuoteBatchReading read = quoteResultsFromBatchPayload(targets, reply, 1, false);
  ASSERT_EQ(read.failure, "");
  EXPECT_EQ(read.results[0].Status, "success");
  EXPECT_EQ(read.results[1].Detail, read.results[0].Detail);
  // The failure text starts with a code, and 4005 makes the target not_found instead of failed. A
  // failure that is no text, as for 3, or a success with no known field, as for 4, counts as
  // malformed.
  EXPECT_EQ(read.results[2].Status, "not_found");
  EXPECT_EQ(read.results[2].ErrorReason, "rfq_not_found");
  EXPECT_EQ(read.results[3].ErrorReason, "malformed_quote_batch_failure");
  EXPECT_EQ(read.results[4].ErrorReason, "malformed_quote_detail_response");
  const auto missing = quoteTargets({{"a", "quote_id", "1"}, {"z", "quote_id", "7"}});
  EXPECT_EQ(quoteResultsFromBatchPayload(missing, parse(R"({"successMap":{"1":{"port":"x"}}})"), 1, false)
                .results[1]
                .ErrorReason,
            "missing_quote_batch_key");

  // The detail is taken out of its nested quote object, and the success flag inside it is removed,
  // so what remains is quote fields alone.
  EXPECT_EQ(extractQuoteSingleDetail(parse(R"({"data":{"quote":{"port":"Ningbo","success":true}}})")).value(),
            parse(R"({"port":"Ningbo"})"));
  EXPECT_EQ(faultOf(extractQuoteSingleDetail(parse(R"({"data":[1]})"))), "malformed_quote_detail_response");
  EXPECT_EQ(faultOf(extractQuoteSingleDetail(parse(R"({"success":false,"code":"QUOTATION_NOT_FOUND"})"))),
            "not_found");
}

// Eleven quote ids and one URL give three chunks, because types are not mixed and a chunk holds at
// most ten. The URL is added last but dispatched first, and the eleventh id is alone in the last
// chunk.
TEST(RFQQuoteDetail, ChunksByTypeInDispatchOrder) {
  std::vector<TargetEntry> targets;
  for (int i = 1; i <= 11; ++i) targets.push_back({"", "quote_id", std::to_string(i)});
  targets.push_back({"", "rfq_url", "https://www.example.com/rfq/1"});
  const auto chunks = quoteDetailChunksByType(dedupTargets(quoteTargets(targets)));
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 1u);
  EXPECT_EQ(chunks[0][0].Type, "rfq_url");
  EXPECT_EQ(chunks[1].size(), 10u);
  EXPECT_EQ(chunks[2].size(), 1u);
  EXPECT_EQ(chunks[2][0].Value, "11");
}

// A batch tool that answers every quote id it is asked for, after a delay,
// rate-limiting the ids in `limited` on their first request.
struct QuoteBatchTool {
  std::chrono::milliseconds delay{0};
  std::set<std::int64_t> limited;
  std::set<std::int64_t> stopOn;
  std::mutex mu;
  std::vector<Json> calls;
  strutil::ConcurrencyGauge gauge;

  // The function points back to this object, which has to stay alive and in place while chunks run
  // on other threads. The sleep lies before the lock, since holding mu through it would make the
  // calls run one after another. The lock then guards calls and limited, while stopOn must not be
  // changed during a run.
  ToolCaller caller() {
    return [this](const ctx::Context&, const Json& params) -> std::expected<Json, errors::Error> {
      gauge.enter();
      bool stops = false;
      for (const Json& id : params["quoteIds"]) stops = stops || stopOn.contains(id.get<std::int64_t>());
      if (delay > 0ms && !stops) std::this_thread::sleep_for(delay);  // a stop answers first
      gauge.leave();
      Json success = Json::object();
      Json failed = Json::object();
      std::lock_guard lock(mu);
      calls.push_back(params);
      for (const Json& id : params["quoteIds"]) {
        const std::int64_t n = id.get<std::int64_t>();
        if (stopOn.contains(n)) {
          // The request was recorded before this return, so a call that ends in a stop still
          // counts in calls.
          return std::unexpected(errors::NewAPI("x", {errors::WithServerDiag({"", "4004", "", std::nullopt})}));
        }
        // erase returns 1 the first time and 0 afterwards, so an id is rate-limited once and
        // succeeds on its next request.
        if (limited.erase(n) > 0) {
          failed[std::to_string(n)] = "429: too many requests";
        } else {
          success[std::to_string(n)] = Json{{"unitPrice", n}};
        }
      }
      return Json{{"successMap", success}, {"failedMap", failed}};
    };
  }
};

// The first request asks for 1, 2 and 3 and the second for 2 and 3 alone. Both limited items share
// one wait, their attempt count becomes 2 while item 1 stays at 1, and Raw turns into an array
// with the two replies.
TEST(RFQQuoteDetail, ChunkRetriesRetryableItemsOnceAfterTheirBackoff) {
  QuoteBatchTool tool;
  tool.limited = {2, 3};
  const auto chunk = quoteTargets({{"", "quote_id", "1"}, {"", "quote_id", "2"}, {"", "quote_id", "3"}});
  std::vector<std::chrono::nanoseconds> waits;
  WorkflowCallBudget budget(15);
  QuoteDetailChunkResult done =
      runQuoteDetailChunk(ctx::Context(), tool.caller(), chunk, budget, false, quoteNoWait(&waits));
  ASSERT_EQ(tool.calls.size(), 2u);
  EXPECT_EQ(tool.calls[1], parse(R"({"quoteIds":[2,3]})"));
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0], 1500ms);
  EXPECT_EQ(done.Results[0].Attempts, 1);
  EXPECT_EQ(done.Results[1].Status, "success");
  EXPECT_EQ(done.Results[1].Attempts, 2);
  ASSERT_TRUE(done.Raw.is_array());
  EXPECT_EQ(done.Raw.size(), 2u);
}

// Fifty ids make five chunks of ten. The first run checks that three calls overlap and no more.
// The second checks that a stop in chunk 0 keeps the last two chunks from being sent.
TEST(RFQQuoteDetail, ChunksRunThreeAtATimeAndAStopEndsTheDispatch) {
  std::vector<TargetEntry> targets;
  for (int i = 1; i <= 50; ++i) targets.push_back({"", "quote_id", std::to_string(i)});
  const auto chunks = quoteDetailChunksByType(dedupTargets(quoteTargets(targets)));
  ASSERT_EQ(chunks.size(), 5u);
  QuoteBatchTool tool;
  tool.delay = 40ms;
  tool.gauge.setGate(3);
  WorkflowCallBudget budget(15);
  auto done = runQuoteDetailChunks(ctx::Context(), tool.caller(), chunks, budget, false, quoteNoWait());
  EXPECT_EQ(tool.gauge.peak(), 3);
  EXPECT_EQ(tool.calls.size(), 5u);
  for (const auto& chunk : done) EXPECT_EQ(chunk.Results[9].Status, "success");

  QuoteBatchTool stopping;
  stopping.stopOn = {1};
  // The delay must be long against the thread start: the stopping call answers at once while the
  // other two still sleep, so neither can finish and take another chunk before the stop is seen.
  stopping.delay = 200ms;
  // A new budget, so that the five calls of the first run do not count against the second.
  WorkflowCallBudget fresh(15);
  done = runQuoteDetailChunks(ctx::Context(), stopping.caller(), chunks, fresh, false, quoteNoWait());
  EXPECT_EQ(stopping.calls.size(), 3u);  // the two in flight finish, nothing more starts
  EXPECT_EQ(done[0].Results[0].ErrorReason, "company_not_found");
  // A chunk that was not sent still has a result for each of its targets, so the output covers all
  // of them.
  EXPECT_EQ(done[4].Results[0].ErrorReason, "not_dispatched");
  EXPECT_TRUE(done[4].StopDispatch);
}

}  // namespace
}  // namespace sellbox::app::rfq
