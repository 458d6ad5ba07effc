/*
 * Tests the single-task fetch command through FetchRig and the batch round by calling
 * runBatchFetchRound directly, both with a scripted caller. The command tests look at the rendered
 * JSON, the recorded calls and whether p.json was written. The round tests use handlers that
 * sleep, so that calls overlap and the worker limit and the stop after a failure become visible.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "app/ulvoqmv/fetch_batch.hpp"
#include "app/ulvoqmv/flow.hpp"
#include "app/ulvoqmv/test_support.hpp"
#include "strutil/concurrency_gauge.hpp"

namespace sellbox::app::ulvoqmv {
namespace {

using testing::FlowRig;
using testing::Json;
using publish_testing::errMessage;

struct FetchRig : FlowRig {
  // Always asks for task 7 and writes to p.json in the rig's directory; extra arguments come last.
  testing::FlowRun fetch(Json reply, std::vector<std::string> extra = {}) {
    caller->reply(kRPCQueryMaterialAnalysisResult, std::move(reply));
    std::vector<std::string> args{"fetch-material-result", "--taskId", "7", "--out", path("p.json")};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
};

TEST(UlvoQMVFetch, PendingRepliesWriteNothingAndSuggestARetry) {
  struct pending {
    Json reply;
    std::vector<std::string> extra;
    int retry;
  };
  // Null, blank text, the text "{}" and an empty array all count as not ready. The first two rows
  // pass no scene and get the 20000 of the default, initial.
  for (const pending& p : std::vector<pending>{{Json(), {}, 20000},
                                               {Json("  "), {}, 20000},
                                               {Json("{}"), {"--scene", "merge"}, 10000},
                                               {Json::array(), {"--scene", "initial"}, 20000}}) {
    FetchRig rig;
    auto got = rig.fetch(p.reply, p.extra);
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.rendered, (Json{{"status", "pending_dependency"}, {"ready", false}, {"taskId", 7},
                                  {"retry_after_ms", p.retry}}));
    EXPECT_FALSE(rig.exists("p.json"));
    EXPECT_EQ(rig.caller->calls.back().second, (Json{{"taskId", 7}}));  // the scene is not sent
  }
}

TEST(UlvoQMVFetch, FinishedResultIsDecodedAndWritten) {
  FetchRig rig;
  // The reply is a JSON string holding an array. The file must contain the decoded array, and
  // itemCount is 3, its length, not 1 for a single string.
  auto got = rig.fetch(Json(R"([{"a":1},{"b":2},{"c":3}])"));
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.rendered, (Json{{"status", "done"}, {"ready", true}, {"taskId", 7},
                                {"productJsonPath", rig.path("p.json")}, {"itemCount", 3}}));
  EXPECT_EQ(rig.readJSON("p.json"), Json::parse(R"([{"a":1},{"b":2},{"c":3}])"));

  // An object counts as one item, however many keys it has.
  auto object = rig.fetch(Json{{"title", "x"}});
  ASSERT_FALSE(object.err);
  EXPECT_EQ(object.rendered["itemCount"], 1);
}

TEST(UlvoQMVFetch, RefusalsBeforeAnyCall) {
  struct Bad {
    std::vector<std::string> args;
    const char* message;
    const char* subreason;
  };
  // One rig serves all rows, so the single check after the loop proves that none of them made a
  // call.
  FetchRig rig;
  for (const Bad& b : std::vector<Bad>{
           {{"--taskId", "0", "--out", "p.json"}, "--taskId must be a positive int64", "invalid_integer"},
           {{"--out", "p.json"}, "--taskId is required", "missing_taskId"},
           {{"--taskId", "7"}, "--out is required", "missing_out"},
           {{"--taskId", "7", "--out", "p.json", "--scene", "Merge"}, "scene must be initial or merge", "invalid_scene"},
           {{"--taskId", "7", "--out", "p.json", "--scene", " merge"}, "scene must be initial or merge", "invalid_scene"},
       }) {
    std::vector<std::string> args{"fetch-material-result"};
    args.insert(args.end(), b.args.begin(), b.args.end());
    auto got = rig.run(args);
    ASSERT_TRUE(got.err) << b.message;
    EXPECT_EQ(errMessage(got.err), b.message);
    EXPECT_EQ(errors::SubreasonOf(got.err), b.subreason);
  }
  EXPECT_TRUE(rig.caller->calls.empty());

  // Here the call does happen, but its text cannot be parsed. The error differs from a pending
  // reply, and no product file may appear.
  auto broken = rig.fetch(Json("{broken"));
  ASSERT_TRUE(broken.err);
  EXPECT_EQ(errMessage(broken.err), "material analysis query failed");
  EXPECT_EQ(errors::SubreasonOf(broken.err), "material_analysis_failed");
  EXPECT_FALSE(rig.exists("p.json"));
}

// Job i gets route "r" plus i and task id i, so a handler that sees only the task id can decide
// the outcome of a known route.
std::vector<BatchFetchJob> fetchJobs(int n) {
  std::vector<BatchFetchJob> jobs;
  for (int i = 1; i <= n; ++i) {
    BatchRouteState entry;
    entry.name = "r" + std::to_string(i);
    entry.taskId = i;
    entry.status = "pending";
    jobs.push_back({entry.name, entry});
  }
  return jobs;
}

TEST(UlvoQMVFetch, RoundRunsAtMostFiveCallsAndReportsEachJobOnce) {
  FlowRig rig;
  strutil::ConcurrencyGauge twelveJobs(5), twoJobs(2);
  // The handler goes through this pointer, so one handler can serve both rounds. Switching it
  // between them is free of races because the first round has joined its workers before it
  // returns.
  strutil::ConcurrencyGauge* gauge = &twelveJobs;
  rig.caller->replies[std::string(kRPCQueryMaterialAnalysisResult)] =
      [&](const Json& params) -> std::expected<ir::JSONValue, errors::Error> {
    gauge->enter();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a surplus worker would join meanwhile
    gauge->leave();
    const std::int64_t id = params["taskId"].get<std::int64_t>();
    // Ids 4, 5 and 6 give a failed call, an unreadable reply and a pending one; the others finish.
    // One round thus covers each kind of outcome.
    if (id == 4) return std::unexpected(errors::NewAPI("down", {errors::WithSubreason("upstream_down")}));
    if (id == 5) return ir::JSONValue(Json("{nope"));
    if (id == 6) return ir::JSONValue();
    return ir::JSONValue(Json{{"task", id}});
  };
  std::map<std::string, BatchFetchOutcome> seen;
  const auto caller = std::this_thread::get_id();
  auto ok = runBatchFetchRound(rig.deps, ctx::Context(), fetchJobs(12), [&](BatchFetchOutcome& o) {
    EXPECT_EQ(std::this_thread::get_id(), caller);  // only the main flow applies outcomes
    // emplace reports false for a key already present, so a job delivered twice fails here, and
    // the size check below catches a lost one.
    EXPECT_TRUE(seen.emplace(o.job.route, o).second) << o.job.route;
    return std::expected<void, errors::Error>();
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(seen.size(), 12u);
  EXPECT_EQ(twelveJobs.peak(), 5);
  // The call's own error arrives unchanged, while the parse failure of r5 is wrapped under a new
  // subreason.
  EXPECT_EQ(errors::SubreasonOf(seen.at("r4").err), "upstream_down");
  EXPECT_TRUE(seen.at("r5").invalid);
  EXPECT_EQ(errors::SubreasonOf(seen.at("r5").err), "material_analysis_result_invalid");
  EXPECT_TRUE(seen.at("r6").pending);
  EXPECT_EQ(*seen.at("r7").result, (Json{{"task", 7}}));
  EXPECT_FALSE(seen.at("r7").pending || seen.at("r7").err);

  // Two jobs use two workers; none makes no call.
  gauge = &twoJobs;
  ASSERT_TRUE(runBatchFetchRound(rig.deps, ctx::Context(), fetchJobs(2),
                                 [](BatchFetchOutcome&) { return std::expected<void, errors::Error>(); }));
  EXPECT_EQ(twoJobs.peak(), 2);
  // The count is taken before the empty round, since the caller has already recorded the calls of
  // the two rounds above.
  const std::size_t calls = rig.caller->snapshot().size();
  ASSERT_TRUE(runBatchFetchRound(rig.deps, ctx::Context(), {},
                                 [](BatchFetchOutcome&) { return std::expected<void, errors::Error>(); }));
  EXPECT_EQ(rig.caller->snapshot().size(), calls);
}

TEST(UlvoQMVFetch, AFailedCheckpointStopsTheRound) {
  FlowRig rig;
  rig.caller->replies[std::string(kRPCQueryMaterialAnalysisResult)] =
      [](const Json&) -> std::expected<ir::JSONValue, errors::Error> {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ir::JSONValue(Json{{"a", 1}});
  };
  int applied = 0;
  // The first outcome is refused at once. Outcomes of calls still running must be dropped, so
  // apply runs exactly once.
  auto got = runBatchFetchRound(rig.deps, ctx::Context(), fetchJobs(40), [&](BatchFetchOutcome&) {
    ++applied;
    return std::expected<void, errors::Error>(std::unexpected(errors::New("cannot persist")));
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "cannot persist");
  EXPECT_EQ(applied, 1);
  // Forty jobs leave plenty unstarted when the first failure arrives. The exact number of calls
  // depends on timing, so only the upper bound is checked.
  EXPECT_LT(rig.caller->snapshot().size(), 40u);  // no job started after the failure
}

}  // namespace
}  // namespace sellbox::app::ulvoqmv
