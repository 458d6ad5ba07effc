// Pins the prepare worker pool: the deadline is the budget less a margin, which errors are retryable, attempts retried
// until a part checks out, at most max_parallel shards at once with carried-over jobs skipped, shards left resumable
// at the deadline and terminal when they fail again, and the outcome of delivered parts. SaprepPoolFiles is a
// WorkspaceTest that writes part bundles and collect manifests of one dataset as a collect run leaves them.
#include "storeengine/prepare/prepare.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "storeengine/shared/collect_manifest.hpp"
#include "storeengine/shared/prepare_records.hpp"
#include "storeengine/prepare/prepare_state.hpp"
#include "storeengine/plans/requirement.hpp"
#include "ctx/context.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/concurrency_gauge.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/strutil.hpp"
#include "storeengine/test_support.hpp"

namespace sellbox::storeengine {
namespace {

namespace sapofs = std::filesystem;
using SapoJobs = std::vector<LocalStoreAnalyticsPrepareJob>;
using SapoIDs = std::vector<std::string>;
using SapoOutcome = std::expected<LocalStoreAnalyticsPrepareResult, errors::Error>;

// The contains check comes first, so an error without a reason compares as an empty string instead
// of reaching into an absent key.
std::string sapoReason(const jsonstrict::Value& safe) {
  return safe.contains("reason") ? safe["reason"].get<std::string>() : std::string();
}

// A validation error, which the retry classification calls not retryable. The outcome test sees
// its reason as "invalid_parameter_value", not as the second argument given here.
errors::Error sapoTerminal() { return invalidLocalStoreAnalyticsRequirement("bad shard", "prepare_part_invalid"); }

// Ten adjoining seven-day windows with an exclusive end: job 1 is 2024-01-08 to 2024-01-15 and job
// 9 is 2024-03-04 to 2024-03-11. Each Index equals the job's position in the vector, and the tests
// lean on that when they use jobs[4] and slot 4 for the same shard.
SapoJobs sapoTenJobs() {
  SapoJobs jobs;
  for (int i = 0; i < 10; ++i) {
    const auto start = addLocalStoreAnalyticsDays(std::chrono::year{2024} / 1 / 1, 7 * i);
    jobs.push_back({"traffic_flow", formatLocalStoreAnalyticsDate(start),
                    formatLocalStoreAnalyticsDate(addLocalStoreAnalyticsDays(start, 7)), i});
  }
  return jobs;
}

// Budgets up to ten seconds are used whole, and larger ones lose five. The deadline therefore
// drops at the border: a budget of 10 gives 10, but 11 gives 6. The one-second budget of the
// deadline test below is not shortened.
TEST(SaprepPool, DeadlineIsTheBudgetLessAMarginAboveTenSeconds) {
  for (auto [budget, want] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {0, 0}, {1, 1}, {10, 10}, {11, 6}, {120, 115}, {3600, 3595}}) {
    EXPECT_EQ(localStoreAnalyticsPrepareDeadline(budget).count(), want) << budget;
  }
}

TEST(SaprepPool, RetryableErrorsAreContextEndsAndTransientRemoteFailures) {
  // These errors share one category and differ in their reason alone, so the table shows that the
  // reason decides: "rpc_error" is retryable while "auth_required" is not.
  auto remote = [](const std::string& reason) { return errors::NewAPI("remote", {errors::WithReason(reason)}); };
  struct Case {
    std::string name;
    errors::Error err;
    bool retryable;
  };
  // The retryable cases also hide the deciding error under a wrap, as the second member of a join
  // and as the cause of a validation error. A check that looked at just the outermost or first
  // error would get those rows wrong.
  const std::vector<Case> cases = {
      {"deadline", errors::WithCondition("context deadline exceeded", errors::Condition::DeadlineExceeded), true},
      {"wrapped cancel",
       errors::Wrapf("collect", errors::WithCondition("context canceled", errors::Condition::Canceled)), true},
      {"rpc", remote("rpc_error"), true},
      {"task", remote("source_task_incomplete"), true},
      {"gateway", errors::Wrapf("shard", remote("gateway_timeout")), true},
      {"joined transport", errors::Join({errors::New("first"), remote("transport_error")}), true},
      {"structured cause",
       errors::NewValidation("outer", {errors::WithReason("invalid_parameter_value"),
                                       errors::WithCause(remote("rpc_error"))}),
       true},
      {"validation", sapoTerminal(), false},
      {"plain", errors::New("disk full"), false},
      {"other remote", remote("auth_required"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(localStoreAnalyticsPrepareErrorRetryable(c.err), c.retryable) << c.name;
}

// gtest builds a new fixture object for each test, so a test may change the plan or options, as
// the deadline test does with its budget, without touching the next one.
class SaprepPoolFiles : public storetest::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    auto made = storetest::TrafficAndOrdersPlan("2024-03-11", "2024-04-01");
    // The plan must be checked before it is dereferenced, as reading an expected that holds an
    // error is undefined. A fatal failure in SetUp also keeps gtest from running the test body.
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    plan = *made;
    options = storetest::PrepareOptions();
    options.Namespace = "veltrix_store";
    // The deadline test counts on this number: of its ten jobs three start and seven never do.
    options.MaxParallel = 3;
  }

  // A part bundle holding `ids`, each with an empty rows file.
  LocalStoreAnalyticsPrepareResult Part(const std::string& dir, const SapoIDs& ids, const std::string& status = "ready") {
    LocalStoreAnalyticsPrepareResult r;
    // The status is set on the result alone and is not passed to WritePartBundle, so a "partial"
    // part is written in the same way as a "ready" one.
    r.Status = status;
    r.BundlePath = WritePartBundle(dir, ids);
    r.Datasets = ids;
    return r;
  }

  // Planner dependencies are left default-constructed, because the given runner stands in for the
  // shard work. Plan and options are read from the fixture at each call, so a test can change them
  // between two runs.
  SapoOutcome Run(const LocalStoreAnalyticsPrepareJobList& jobs, const LocalStoreAnalyticsPrepareRunInputs& inputs,
                  const LocalStoreAnalyticsPrepareJobRunner& runner, const ctx::Context& context = {}) {
    return runLocalStoreAnalyticsPrepareJobsWith(context, workspace_, options, LocalStoreAnalyticsPlannerDeps{}, plan,
                                                 jobs, inputs, runner);
  }

  // A collect manifest of one dataset as the collect run leaves it.
  void Manifest(const std::string& runDir, const std::string& file, const std::string& status,
                const std::string& dataset, const std::string& start, const std::string& endInclusive) {
    LocalStoreAnalyticsManifest m;
    m.Schema = std::string(localStoreAnalyticsManifestSchema);
    m.RunID = runDir;
    m.SyncMode = "full";
    m.Status = status;
    // The end day is inclusive here while a job's end is exclusive: the manifest of a job ending
    // 2024-01-15 must say 2024-01-14.
    m.RequestedWindow = {start, endInclusive};
    LocalStoreAnalyticsDatasetManifest d;
    d.Dataset = dataset;
    d.Status = status;
    // Requested and effective windows are kept equal, since the match against a job looks at both.
    d.RequestedWindow = m.RequestedWindow;
    d.EffectiveFetchWindow = m.RequestedWindow;
    m.Datasets.push_back(std::move(d));
    // The file name matters to the checkpoint search: "manifest.json" is found as a final
    // manifest, "manifest.partial.json" as one that is not. Writing the same run and file again
    // replaces the earlier manifest, which the checkpoint test uses to change a status.
    WriteText("out/prep/collect/" + runDir + "/" + file, jsonstrict::Encode(localStoreAnalyticsManifestJSON(m)));
  }

  LocalStoreAnalyticsDataPlan plan;
  LocalStoreAnalyticsPrepareOptions options;
};

// Retries count the attempts after the first, so 5 retries make six calls, and the error of the
// last attempt is the one returned. The plain errors used here are not retryable by the
// classification above, yet they are attempted again: this loop does not sort errors by kind.
TEST_F(SaprepPoolFiles, RetryAttemptsBackToBackUntilAPartChecksOut) {
  const ctx::Context live;
  for (auto [retries, attempts] : std::vector<std::pair<std::int64_t, int>>{{0, 1}, {5, 6}}) {
    int calls = 0;
    auto got = retryLocalStoreAnalyticsPrepareJob(live, workspace_, retries, [&](const ctx::Context&) -> SapoOutcome {
      ++calls;
      return std::unexpected(errors::New("attempt " + std::to_string(calls)));
    });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(calls, attempts);
    EXPECT_EQ(got.error().Text(), "attempt " + std::to_string(attempts));
  }

  // No bundle, then a stale part, then a good one.
  const auto good = Part("out/prep/parts/00-traffic_flow", {"traffic_flow"});
  auto stale = Part("out/prep/parts/09-traffic_flow", {"traffic_flow"});
  // The bundle file stays and one rows file it needs is gone, which is what makes the part stale.
  sapofs::remove(Abs("out/prep/parts/09-traffic_flow/canonical/traffic_flow.rows.json"));
  LocalStoreAnalyticsPrepareResult bundleless;
  // Claims to be ready but names no bundle, so a check of the status alone would accept it.
  bundleless.Status = "ready";
  // The runner hands these out in order through next. Two retries allow three attempts, just
  // enough to reach the good part in the last place.
  std::vector<LocalStoreAnalyticsPrepareResult> answers{bundleless, stale, good};
  std::size_t next = 0;
  auto got = retryLocalStoreAnalyticsPrepareJob(live, workspace_, 2,
                                                [&](const ctx::Context&) -> SapoOutcome { return answers[next++]; });
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->BundlePath, good.BundlePath);
  // Starting over with a single retry stops at the stale part, so the error must be that of the
  // second attempt and not the missing bundle of the first.
  next = 0;
  auto exhausted = retryLocalStoreAnalyticsPrepareJob(live, workspace_, 1,
                                                      [&](const ctx::Context&) -> SapoOutcome { return answers[next++]; });
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().Find()->Subreason, "prepare_part_stale");
  // One answer is enough because zero retries allow one attempt; a second attempt would index past
  // the end of the vector.
  answers = {bundleless};
  next = 0;
  auto noBundle = retryLocalStoreAnalyticsPrepareJob(live, workspace_, 0,
                                                     [&](const ctx::Context&) -> SapoOutcome { return answers[next++]; });
  ASSERT_FALSE(noBundle.has_value());
  EXPECT_EQ(noBundle.error().Find()->Message, "prepare shard did not produce a bundle");
  EXPECT_EQ(noBundle.error().Find()->Subreason, "prepare_part_bundle_missing");

  // An ended context starts no attempt and reports the context's end.
  std::stop_source stop;
  // The stop is requested before the call, so the context has to be looked at ahead of the first
  // attempt and not just between attempts.
  stop.request_stop();
  int calls = 0;
  auto stopped = retryLocalStoreAnalyticsPrepareJob(live.WithStopToken(stop.get_token()), workspace_, 5,
                                                    [&](const ctx::Context&) -> SapoOutcome {
                                                      ++calls;
                                                      return good;
                                                    });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(errors::Is(stopped.error(), errors::Condition::Canceled));
}

TEST_F(SaprepPoolFiles, PoolRunsAtMostMaxParallelAndSkipsCarriedOverJobs) {
  const auto jobs = sapoTenJobs();
  std::map<std::int64_t, LocalStoreAnalyticsPrepareShardState> carried;
  // Keyed by job index. Slot 4 must take its result from this shard, without the runner being
  // called for it.
  carried[4] = {"traffic_flow", {"traffic_flow"}, jobs[4].Start, jobs[4].EndExclusive, 4, "out/prep/p4/bundle.json"};
  std::mutex mu;
  std::vector<std::int64_t> order;
  // Each job is recorded before it enters the gate, so no fourth job can be
  // handed out before the first three are recorded.
  strutil::ConcurrencyGauge gauge(3);
  // The returned slots are indexed by job index, whatever order the workers finish in.
  auto slots = runLocalStoreAnalyticsPreparePool(
      ctx::Context{}, jobs, 3, carried, [&](const ctx::Context&, const LocalStoreAnalyticsPrepareJob& job) -> SapoOutcome {
        {
          // The runner is called from several workers at once, so the shared vector needs the
          // lock. It is released before the gauge and the sleep; held longer, it would let the
          // jobs through one at a time and the peak could not reach three.
          std::lock_guard lock(mu);
          order.push_back(job.Index);
        }
        gauge.enter();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a surplus worker would join meanwhile
        gauge.leave();
        // A failure must stay in its own slot: Errors[7] is set, Errors[6] is not, and the later
        // jobs 8 and 9 still run.
        if (job.Index == 7) return std::unexpected(errors::New("job 7 failed"));
        LocalStoreAnalyticsPrepareResult r;
        r.Status = "ready";
        r.BundlePath = "b" + std::to_string(job.Index);
        return r;
      });
  EXPECT_EQ(gauge.peak(), 3);
  // Ten jobs less the carried-over one. This is an ASSERT because the iterator range below needs
  // at least three entries.
  ASSERT_EQ(order.size(), 9U);
  EXPECT_EQ(std::count(order.begin(), order.end(), 4), 0);
  // Handed out in job order, each only to a free worker: the first three
  // jobs fill the three workers, the next waits for one of them.
  std::vector<std::int64_t> first(order.begin(), order.begin() + 3);
  // The first three workers record their jobs concurrently, so which jobs come first is fixed but
  // their order among themselves is not.
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::int64_t>{0, 1, 2}));
  // Job 4 counts as started although its runner was never called. Otherwise
  // localStoreAnalyticsRemainingPrepareShards would list it as work still to do.
  EXPECT_TRUE(std::all_of(slots.Started.begin(), slots.Started.end(), [](bool s) { return s; }));
  EXPECT_EQ(slots.Results[4].BundlePath, "out/prep/p4/bundle.json");
  EXPECT_EQ(slots.Results[4].Status, "ready");
  EXPECT_EQ(slots.Results[9].BundlePath, "b9");
  EXPECT_EQ(slots.Errors[7].Text(), "job 7 failed");
  EXPECT_FALSE(slots.Errors[6]);
}

TEST_F(SaprepPoolFiles, DeadlineLeavesShardsResumableThenRepeatFailuresAreTerminal) {
  LocalStoreAnalyticsPrepareJobList jobs{sapoTenJobs(), {"traffic_flow"}};
  // One second is short enough to be taken whole as the deadline, which keeps the test quick.
  options.TimeBudgetSeconds = 1;
  // Atomic because the pool's workers increment it at the same time.
  std::atomic<int> ran{0};
  // Three shards run until the budget stops them; the other seven never start.
  auto blocked = Run(jobs, {}, [&](const ctx::Context& c, const LocalStoreAnalyticsPrepareJob&) -> SapoOutcome {
    ++ran;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is always false and nobody notifies, so the stop token is the one thing that
    // ends this wait. If the budget did not stop the context, the test would hang here.
    cv.wait(lock, c.StopToken(), [] { return false; });
    // The context's own end is returned under a wrap, as a real collect step might do, and must
    // still be recognised as resumable.
    return std::unexpected(errors::Wrapf("collect", localStoreAnalyticsPrepareContextError(c)));
  });
  ASSERT_TRUE(blocked.has_value()) << blocked.error().Text();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(blocked->Status, "in_progress");
  EXPECT_EQ(blocked->StatePath, "out/prep/prepare-state.json");
  // The seven jobs that never started plus the three that were stopped.
  ASSERT_EQ(blocked->RemainingShards.size(), 10U);
  EXPECT_EQ(blocked->RemainingShards[0].Index, 3);  // never started first
  EXPECT_EQ(blocked->RemainingShards[7].Index, 0);  // then the stopped ones
  EXPECT_TRUE(blocked->RemainingShards[0].BundlePath.empty());
  EXPECT_EQ(blocked->RemainingShards[0].Datasets, (SapoIDs{"traffic_flow"}));
  ASSERT_EQ(blocked->Failures.size(), 3U);
  // Every failure here is resumable, so both lists agree. In the outcome test below the failures
  // are final and FailedShards stays empty.
  EXPECT_EQ(blocked->FailedShards, blocked->Failures);
  EXPECT_EQ(sapoReason(blocked->Failures[0].Error), "source_execution_failed");
  EXPECT_EQ(blocked->ResumeArgv, localStoreAnalyticsPrepareResumeArgv("out/prep/prepare-state.json", options));
  EXPECT_TRUE(blocked->BundlePath.empty());
  // Reading goes through the strict decoder, so this also shows that a written state has the
  // schema and status that a resume accepts.
  auto state = readLocalStoreAnalyticsPrepareState(Abs("out/prep/prepare-state.json"));
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  EXPECT_EQ(state->RemainingShards, blocked->RemainingShards);
  EXPECT_EQ(state->FailedShards.size(), 3U);

  // Resumed: the three fail with a deadline again and become terminal; with
  // nothing prepared the run is "failed", and writes no new state.
  sapofs::remove(Abs("out/prep/prepare-state.json"));
  options.TimeBudgetSeconds = 0;
  LocalStoreAnalyticsPrepareRunInputs resumed;
  // Shards are recognised by source, start and end, taken from the saved state. The set holds the
  // three that were stopped, and this is how the second run knows that they have failed before.
  resumed.FailedBefore = localStoreAnalyticsResumeFailedShardIdentities(*state);
  auto again = Run(jobs, resumed, [&](const ctx::Context&, const LocalStoreAnalyticsPrepareJob&) -> SapoOutcome {
    return std::unexpected(errors::WithCondition("context deadline exceeded", errors::Condition::DeadlineExceeded));
  });
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->Status, "failed");
  EXPECT_TRUE(again->Datasets.empty());
  EXPECT_EQ(again->Failures.size(), 10U);
  EXPECT_TRUE(again->RemainingShards.empty());
  EXPECT_FALSE(sapofs::exists(Abs("out/prep/prepare-state.json")));

  // A caller's interrupt works like the budget.
  std::stop_source interrupt;
  // Requested before the run begins, so not even the first three jobs may be handed out.
  interrupt.request_stop();
  auto interrupted = Run(jobs, {}, [&](const ctx::Context&, const LocalStoreAnalyticsPrepareJob&) -> SapoOutcome {
    ADD_FAILURE() << "no job may start after an interrupt";
    // ADD_FAILURE records the failure and goes on, so a value must still be returned.
    return LocalStoreAnalyticsPrepareResult{};
  }, ctx::Context{}.WithStopToken(interrupt.get_token()));
  ASSERT_TRUE(interrupted.has_value()) << interrupted.error().Text();
  EXPECT_EQ(interrupted->Status, "in_progress");
  EXPECT_EQ(interrupted->RemainingShards.size(), 10U);
}

TEST_F(SaprepPoolFiles, OutcomeCombinesDeliveredPartsAndReportsEveryGap) {
  // Jobs name source datasets while the second list names the datasets selected by the user of the
  // run. No part below holds trade_order_items, which creates the third gap.
  LocalStoreAnalyticsPrepareJobList jobs{{{"traffic_flow", "2024-01-01", "2024-01-08", 0},
                                          {"traffic_flow", "2024-01-08", "2024-01-15", 1},
                                          {"traffic_flow", "2024-01-15", "2024-01-22", 2},
                                          {"trade_orders", "2024-01-01", "2024-03-11", 3}},
                                         {"trade_order_items", "trade_orders", "traffic_flow"}};
  const auto part0 = Part("out/prep/parts/00-traffic_flow", {"traffic_flow"});
  const auto part2 = Part("out/prep/parts/02-traffic_flow", {"traffic_flow"}, "partial");
  const auto part3 = Part("out/prep/parts/03-trade_orders", {"trade_orders"});
  LocalStoreAnalyticsPrepareRunInputs inputs;
  // Already available without a job, so it must appear in the result's datasets though no part
  // delivers it.
  inputs.ReadyIDs = {"store_overview"};
  auto got = Run(jobs, inputs, [&](const ctx::Context&, const LocalStoreAnalyticsPrepareJob& job) -> SapoOutcome {
    switch (job.Index) {
      case 0: return part0;
      case 2: return part2;
      case 3: return part3;
      // Only job 1 lands here, the middle one of the three traffic weeks.
      default: return std::unexpected(sapoTerminal());
    }
  });
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Status, "partial");
  EXPECT_EQ(got->BundlePath, "out/prep/bundle.json");
  EXPECT_TRUE(sapofs::exists(Abs("out/prep/bundle.json")));
  // traffic_flow is listed although one of its weeks failed and another is partial; the gaps show
  // in the status and the failures instead.
  EXPECT_EQ(got->Datasets, (SapoIDs{"store_overview", "trade_orders", "traffic_flow"}));
  // In job order: week 1 failed, week 2 is partial, and job 3 delivered its orders without the
  // order items.
  ASSERT_EQ(got->Failures.size(), 3U);
  EXPECT_EQ(got->Failures[0].Start, "2024-01-08");
  EXPECT_EQ(got->Failures[0].Datasets, (SapoIDs{"traffic_flow"}));
  EXPECT_EQ(sapoReason(got->Failures[0].Error), "invalid_parameter_value");
  // A partial shard counts but is reported, with nothing missing.
  EXPECT_EQ(got->Failures[1].Start, "2024-01-15");
  EXPECT_TRUE(got->Failures[1].Datasets.empty());
  EXPECT_EQ(sapoReason(got->Failures[1].Error), "source_completeness_invalid");
  EXPECT_EQ(got->Failures[1].Error["subreason"], "prepared_dataset_coverage_incomplete");
  EXPECT_EQ(got->Failures[2].Datasets, (SapoIDs{"trade_order_items"}));
  // None of these gaps would be closed by resuming, so no shard is offered for it and no state
  // file is written.
  EXPECT_TRUE(got->FailedShards.empty());
  EXPECT_FALSE(sapofs::exists(Abs("out/prep/prepare-state.json")));

  // A part that went stale after its shard finished is a failure too.
  sapofs::remove(Abs("out/prep/parts/03-trade_orders/canonical/trade_orders.rows.json"));
  // The one job in this list keeps Index 3, so an index can be larger than the list is long. The
  // runner still reports the part as ready; its missing rows file has to be noticed afterwards.
  auto stale = Run({{jobs.Jobs[3]}, jobs.SelectedIDs}, {},
                   [&](const ctx::Context&, const LocalStoreAnalyticsPrepareJob&) -> SapoOutcome { return part3; });
  ASSERT_TRUE(stale.has_value()) << stale.error().Text();
  EXPECT_EQ(stale->Status, "failed");
  ASSERT_EQ(stale->Failures.size(), 1U);
  EXPECT_EQ(stale->Failures[0].Error["subreason"], "prepare_part_stale");
}

TEST_F(SaprepPoolFiles, CheckpointSearchFindsTheNewestRunOfTheSameShard) {
  const LocalStoreAnalyticsPrepareJob job{"traffic_flow", "2024-01-08", "2024-01-15", 7};
  // No manifest has been written yet. Finding nothing is a normal answer with an empty path, not
  // an error.
  auto none = findLocalStoreAnalyticsPrepareCheckpoint(workspace_, "out/prep/collect", job);
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_TRUE(none->AbsolutePath.empty());

  // Run names begin with a timestamp, so name order is age order. The first run matches the job
  // and is final, the second matches and is newer but pending, and the third is newer still but
  // covers another week.
  Manifest("lsa_20240101T000000Z_00000001", "manifest.json", "ready", "traffic_flow", "2024-01-08", "2024-01-14");
  Manifest("lsa_20240102T000000Z_00000002", "manifest.partial.json", "pending", "traffic_flow", "2024-01-08",
           "2024-01-14");
  Manifest("lsa_20240103T000000Z_00000003", "manifest.json", "ready", "traffic_flow", "2024-01-01", "2024-01-07");
  // The newest run is unreadable. It must cost a warning, not the whole search, which goes on to
  // older runs.
  WriteText("out/prep/collect/lsa_20240104T000000Z_00000004/manifest.json", "{not json");
  // A plain file among the run directories, with a name that sorts last. It is ignored without a
  // warning, as the count of one below shows.
  WriteText("out/prep/collect/zzz_not_a_run", "file");

  std::vector<std::string> warnings;
  // The warnings argument is optional; the other searches in this test leave it out.
  auto pending = findLocalStoreAnalyticsPrepareCheckpoint(workspace_, "out/prep/collect", job, &warnings);
  ASSERT_TRUE(pending.has_value()) << pending.error().Text();
  EXPECT_EQ(pending->RelativePath, "out/prep/collect/lsa_20240102T000000Z_00000002/manifest.partial.json");
  EXPECT_FALSE(pending->Final);
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_TRUE(strutil::Contains(warnings[0], "lsa_20240104T000000Z_00000004/manifest.json")) << warnings[0];

  // A partial manifest that is no longer pending is passed over.
  Manifest("lsa_20240102T000000Z_00000002", "manifest.partial.json", "partial", "traffic_flow", "2024-01-08",
           "2024-01-14");
  // With the second run out of the question, the search falls back to the older final manifest.
  auto ready = findLocalStoreAnalyticsPrepareCheckpoint(workspace_, "out/prep/collect", job);
  ASSERT_TRUE(ready.has_value()) << ready.error().Text();
  EXPECT_EQ(ready->RelativePath, "out/prep/collect/lsa_20240101T000000Z_00000001/manifest.json");
  EXPECT_TRUE(ready->Final);
  EXPECT_EQ(ready->AbsolutePath, (sapofs::path(workspace_.Root) / ready->RelativePath).string());

  // A path that exists but is not a directory is an error, unlike a directory in which nothing is
  // found.
  WriteText("out/plain-file", "x");
  auto notDir = findLocalStoreAnalyticsPrepareCheckpoint(workspace_, "out/plain-file", job);
  ASSERT_FALSE(notDir.has_value());
  EXPECT_TRUE(strutil::StartsWith(notDir.error().Text(), "read prepare collect directory: ")) << notDir.error().Text();
}

TEST(SaprepPool, ManifestMatchesOnlyAFullRunOfTheSameSourceAndDays) {
  const LocalStoreAnalyticsPrepareJob job{"traffic_flow", "2024-01-08", "2024-01-15", 3};
  // Each case below edits a fresh copy, so a rejected manifest differs from the matching one in a
  // single point.
  auto base = [] {
    LocalStoreAnalyticsManifest m;
    m.Schema = std::string(localStoreAnalyticsManifestSchema);
    m.SyncMode = "full";
    m.RequestedWindow = {std::string("2024-01-08"), "2024-01-14"};
    LocalStoreAnalyticsDatasetManifest d;
    d.Dataset = "traffic_flow";
    d.EffectiveFetchWindow = m.RequestedWindow;
    m.Datasets.push_back(d);
    return m;
  };
  EXPECT_TRUE(localStoreAnalyticsPrepareManifestMatchesJob(job, base()));
  auto otherIndex = job;
  // The index is no part of the match, so a shard that is numbered differently in a later run
  // still finds its checkpoint.
  otherIndex.Index = 40;
  EXPECT_TRUE(localStoreAnalyticsPrepareManifestMatchesJob(otherIndex, base()));
  auto badEnd = job;
  // A date that cannot be read gives no match instead of an error.
  badEnd.EndExclusive = "2024-01-xx";
  EXPECT_FALSE(localStoreAnalyticsPrepareManifestMatchesJob(badEnd, base()));

  using Edit = std::function<void(LocalStoreAnalyticsManifest&)>;
  // The "effective end exclusive" case uses 2024-01-15, the very text of the job's EndExclusive.
  // It must fail because manifests hold the last day itself, here 2024-01-14.
  for (const auto& [name, edit] : std::vector<std::pair<std::string, Edit>>{
           {"schema", [](auto& m) { m.Schema = "local-store-analytics-manifest/v2"; }},
           {"incremental", [](auto& m) { m.SyncMode = "incremental"; }},
           {"two datasets", [](auto& m) { m.Datasets.push_back(m.Datasets.front()); }},
           {"other source", [](auto& m) { m.Datasets.front().Dataset = "traffic_channel"; }},
           {"effective start", [](auto& m) { m.Datasets.front().EffectiveFetchWindow.StartDate = "2024-01-07"; }},
           {"effective end exclusive", [](auto& m) { m.Datasets.front().EffectiveFetchWindow.EndDate = "2024-01-15"; }},
           {"requested start absent", [](auto& m) { m.RequestedWindow.StartDate.reset(); }},
           {"requested end", [](auto& m) { m.RequestedWindow.EndDate = "2024-01-13"; }},
       }) {
    auto m = base();
    edit(m);
    EXPECT_FALSE(localStoreAnalyticsPrepareManifestMatchesJob(job, m)) << name;
  }
}

}  // namespace
}  // namespace sellbox::storeengine
