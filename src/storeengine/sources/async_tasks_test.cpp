/*
 * Exercises the path from a status-only page to a task, and from a persisted task to its outcome,
 * without a remote source or real waiting. Page builders produce the answers, a fake invoker
 * replays them from a queue and records the requests, and the resume fixture supplies a workspace,
 * a manifest and a clock that moves only when the waiter sleeps. The tests then compare error
 * reasons, stored files, save counts and sleep lengths exactly. Each test gets a fresh fixture,
 * but within a test the clock, counters and manifest carry over from one resumption to the next.
 */
#include "storeengine/sources/async_tasks.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "storeengine/sources/source_request.hpp"
#include "ctx/context.hpp"
#include "storeengine/test_support.hpp"

namespace sellbox::storeengine {
namespace {

namespace fs = std::filesystem;
namespace chr = std::chrono;

// Two id keys and two status paths let the tests check their order, while one word per state list
// leaves "paused" unknown.
LocalStoreAnalyticsSourceAdapter saasyncAdapter() {
  LocalStoreAnalyticsSourceAdapter adapter;
  adapter.Name = "report_task";
  adapter.Role = "primary";
  adapter.CandidatePaths = {"ulvo.advisor.report-task"};
  LocalStoreAnalyticsAsyncAdapter async;
  async.TaskIDPaths = {"task_id", "taskId"};
  async.StatusPaths = {"data.status", "status"};
  async.Success = {"done"};
  async.Failed = {"failed"};
  async.Running = {"running"};
  async.PollIDParam = "taskId";
  adapter.Async = async;
  return adapter;
}

// Sets no task, so the status has to be read from the payload.
LocalStoreAnalyticsSourcePage saasyncPage(const std::string& payload) {
  LocalStoreAnalyticsSourcePage page;
  page.Raw = payload;
  page.Payload = storetest::ParseJSON(payload);
  page.CommandPath = "ulvo.advisor.report-task";
  return page;
}

TEST(SaasyncSyntheticTask, StatusDecidesBetweenDataTaskAndRefusal) {
  auto bound = newLocalStoreAnalyticsCheckpoint("report_task");
  // Only the second id key is bound, and with blanks around the value, so finding "t-9" proves
  // both the move to the next key and the trimming.
  localStoreAnalyticsCheckpointBindings(bound)["taskId"] = " t-9 ";
  auto nullBound = newLocalStoreAnalyticsCheckpoint("report_task");
  // A null binding must count as no id at all, not as an id with the text "<nil>".
  localStoreAnalyticsCheckpointBindings(nullBound)["task_id"] = nullptr;
  struct Case {
    std::string payload;
    const LocalStoreAnalyticsCheckpoint* checkpoint;
    std::string want;  // "data", "task" or the failure
  };
  // "DONE" and " Failed " show that matching ignores case and outer blanks. The payload without a
  // status ends as an unknown status, and the last one has its status only in invokeStatus, which
  // the fallback finds. Final states need no checkpoint; a running one does.
  const std::vector<Case> cases = {
      {R"({"data":{"status":"DONE"}})", nullptr, "data"},
      {R"({"status":" Failed "})", nullptr, "source_task_failed/async_terminal_failure"},
      {R"({"data":{"status":"running"}})", &bound, "task"},
      {R"({"data":{"status":"running"}})", &nullBound, "source_contract_invalid/async_task_id_missing"},
      {R"({"data":{"status":"running"}})", nullptr, "source_contract_invalid/async_task_id_missing"},
      {R"({"data":{"status":"paused"}})", &bound, "source_contract_invalid/async_status_unknown"},
      {R"({"data":{}})", &bound, "source_contract_invalid/async_status_unknown"},
      {R"({"success":true,"data":{"invokeStatus":"done"}})", nullptr, "data"},
  };
  const auto params = storetest::ParseJSON(R"({"reportId":"r1"})");
  for (const auto& c : cases) {
    auto got = localStoreAnalyticsSyntheticTask(saasyncAdapter(), params, c.checkpoint, saasyncPage(c.payload));
    // Folds the three possible results into one word or reason path, so that the table can hold
    // plain strings.
    std::string text = !got ? storetest::ReasonPath(got.error()) : (got->has_value() ? "task" : "data");
    EXPECT_EQ(text, c.want) << c.payload;
  }

  auto task = localStoreAnalyticsSyntheticTask(saasyncAdapter(), params, &bound,
                                               saasyncPage(R"({"data":{"status":"running"}})"));
  ASSERT_TRUE(task.has_value() && task->has_value());
  const auto& t = **task;
  EXPECT_EQ(t.TaskID, "t-9");
  EXPECT_EQ(t.PollPath, "ulvo.advisor.report-task");
  EXPECT_EQ(t.PollIDParam, "taskId");
  // The stored path is the first one that the adapter lists.
  EXPECT_EQ(t.StatusPath, "data.status");
  EXPECT_EQ(*t.PollParams, params);

  // Without an async block even a status of "running" is plain data.
  auto plain = saasyncAdapter();
  plain.Async.reset();
  auto none = localStoreAnalyticsSyntheticTask(plain, params, &bound, saasyncPage(R"({"status":"running"})"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // The payload has a readable status, yet the adapter is refused, because its running states have
  // no status path to go with them.
  auto undeclared = saasyncAdapter();
  undeclared.Async->StatusPaths.clear();
  auto refused = localStoreAnalyticsSyntheticTask(undeclared, params, &bound, saasyncPage(R"({"status":"running"})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(storetest::ReasonPath(refused.error()), "source_contract_invalid/async_adapter_invalid");

  const auto at = LocalStoreAnalyticsInstant{chr::seconds{1700000000}};
  auto state = newLocalStoreAnalyticsTaskState(t, at);
  EXPECT_EQ(state.TaskID, "t-9");
  EXPECT_EQ(state.Attempts, 0);
  // No hash is known at submission, so the first poll can't expect a particular schema.
  EXPECT_TRUE(state.SchemaHash.empty());
  EXPECT_EQ(state.SubmittedAt, at);
  EXPECT_EQ(state.UpdatedAt, at);
  EXPECT_EQ(*state.PollParams, params);
}

// Answers polls from a script; each answer carries the task status the
// real invoker reads at the poll's status path.
class SaasyncFakeInvoker : public LocalStoreAnalyticsSourceInvoker {
 public:
  std::expected<LocalStoreAnalyticsSourcePage, errors::Error> Invoke(
      const ctx::Context&, const LocalStoreAnalyticsSourceRequest& request) override {
    // Recorded before the script is looked at, so a call beyond the script's end shows up too.
    requests.push_back(request);
    // An unexpected extra poll gets an error, which ends the wait instead of leaving the test
    // looping.
    if (script.empty()) return std::unexpected(errors::New("no more answers"));
    auto next = std::move(script.front());
    script.pop_front();
    return next;
  }
  std::deque<std::expected<LocalStoreAnalyticsSourcePage, errors::Error>> script;
  std::vector<LocalStoreAnalyticsSourceRequest> requests;
};

// The status on the task is the one the waiter uses, so the payload can stay minimal where its
// content doesn't matter.
LocalStoreAnalyticsSourcePage saasyncPolled(const std::string& status, const std::string& payload) {
  auto page = saasyncPage(payload);
  page.Task = LocalStoreAnalyticsSourceTask{.Status = status, .SuccessStates = {"done"}};
  return page;
}

// Resumes the persisted task "t-1" against scripted answers. Sleeping just records the length and
// moves the clock, so a ten minute timeout runs out without delay.
class SaasyncResumeTest : public storetest::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    // A fatal failure in the base set-up doesn't stop this function by itself, hence the explicit
    // return.
    if (HasFatalFailure()) return;
    plan_.WaitTimeout = "10m0s";
    manifest_.WorkspaceBinding.RunDir = "runs/r1";
    LocalStoreAnalyticsDatasetManifest entry;
    entry.Dataset = "ad_performance";
    entry.Checkpoint = newLocalStoreAnalyticsCheckpoint("report_task");
    // Starts above zero so that the tests can see the numbering go on: the first poll must become
    // page 5.
    entry.Checkpoint->PageSequence = 4;
    LocalStoreAnalyticsTaskState state = storetest::RunningTask("t-1", "ulvo.advisor.report-task");
    // The blanked token stands for a secret that was not persisted; the tests check that it is
    // left out of the poll.
    state.PollParams = storetest::ParseJSON(R"({"reportId":"r1","accessToken":"[REDACTED]"})");
    entry.Checkpoint->Task = state;
    manifest_.Datasets.push_back(std::move(entry));
    // Any shape passes for this adapter of this dataset.
    dataset_.Dataset = "ad_performance";

    invoker_ = std::make_shared<SaasyncFakeInvoker>();
    deps_.SourceInvoker = invoker_;
    // The resumption stamps the manifest with this clock and the waiter measures its deadline with
    // the other; both read the same variable, so they can't drift apart.
    deps_.Now = [this] { return now_; };
    deps_.Waiter.Now = [this] { return now_; };
    deps_.Waiter.Sleep = [this](const ctx::Context&, chr::nanoseconds d) -> std::expected<void, errors::Error> {
      sleeps_.push_back(d);
      // Moving the clock here is what lets the deadline arrive; otherwise the loop would go on
      // until the script is empty.
      now_ += chr::duration_cast<chr::system_clock::duration>(d);
      return {};
    };
    // Leaves the waits unchanged so that their lengths can be compared exactly.
    deps_.Waiter.Jitter = [](chr::nanoseconds d) { return d; };
  }

  std::expected<void, errors::Error> Resume() {
    // The save only counts its calls; the tests read the manifest in memory.
    LocalStoreAnalyticsTaskRun run{&workspace_, &plan_, &manifest_,
                                   [this](const LocalStoreAnalyticsManifest&) -> std::expected<void, errors::Error> {
                                     ++saves_;
                                     return {};
                                   }};
    // The temporary adapter lives until the call returns, which is long enough for the waiter's
    // reference to its running states.
    return resumeLocalStoreAnalyticsTask(ctx::Context::Background(), run, manifest_.Datasets[0], saasyncAdapter(),
                                         dataset_, deps_);
  }
  LocalStoreAnalyticsDatasetManifest& Entry() { return manifest_.Datasets[0]; }

  LocalStoreAnalyticsExecutionPlan plan_;
  LocalStoreAnalyticsManifest manifest_;
  LocalStoreAnalyticsPlanDataset dataset_;
  std::shared_ptr<SaasyncFakeInvoker> invoker_;
  LocalStoreAnalyticsPlannerDeps deps_;
  chr::system_clock::time_point now_{chr::seconds{1700000000}};
  std::vector<chr::nanoseconds> sleeps_;
  int saves_ = 0;
};

TEST_F(SaasyncResumeTest, PollsUntilSuccessStoringEveryResponse) {
  invoker_->script.push_back(saasyncPolled("running", R"({"success":true,"data":{"status":"running"}})"));
  invoker_->script.push_back(saasyncPolled("RUNNING", R"({"success":true,"data":{"status":"RUNNING"}})"));
  invoker_->script.push_back(saasyncPolled("done", R"({"success":true,"data":{"status":"done","rows":[1]}})"));
  auto result = Resume();
  ASSERT_TRUE(result.has_value()) << result.error().Text();

  // Three polls from 4 give the pages 5, 6 and 7.
  EXPECT_EQ(Entry().Checkpoint->PageSequence, 7);
  EXPECT_EQ(Entry().Checkpoint->Task->Attempts, 3);
  EXPECT_EQ(Entry().Checkpoint->Task->Status, "done");
  ASSERT_EQ(Entry().Files.size(), 3U);
  EXPECT_EQ(Entry().Files[0].Path, "runs/r1/raw/ad_performance/000005_report_task_poll.json");
  // Both running pages are kept but not offered for import, so the source paths below name only
  // page 7.
  EXPECT_FALSE(Entry().Files[0].Importable);
  EXPECT_FALSE(Entry().Files[1].Importable);
  EXPECT_TRUE(Entry().Files[2].Importable);
  EXPECT_EQ(Entry().SourcePaths, std::vector<std::string>{"runs/r1/raw/ad_performance/000007_report_task_poll.json"});
  EXPECT_EQ(saves_, 6);  // before every poll and after every stored page
  // Three polls need only two sleeps, since success returns before the third.
  EXPECT_EQ(sleeps_, (std::vector<chr::nanoseconds>{chr::seconds{1}, chr::seconds{2}}));
  // The last save comes after the last sleep, so its stamp equals the current clock.
  EXPECT_EQ(manifest_.UpdatedAt, now_);

  ASSERT_EQ(invoker_->requests.size(), 3U);
  const auto& poll = invoker_->requests[0];
  ASSERT_TRUE(poll.Poll.has_value());
  EXPECT_EQ(poll.Poll->TaskID, "t-1");
  EXPECT_EQ(poll.Attempt, 1);
  // The blanked accessToken is gone, and the rest of the params is sent as persisted.
  EXPECT_EQ(*poll.Params, storetest::ParseJSON(R"({"reportId":"r1"})"));
  EXPECT_FALSE(poll.ExpectedSelection.has_value());
}

TEST_F(SaasyncResumeTest, InvalidWaitTimeoutFailsBeforeAnyPoll) {
  // Covers a zero duration, text that isn't a duration and an empty value, which all get the same
  // refusal.
  for (const char* timeout : {"0s", "soon", ""}) {
    plan_.WaitTimeout = timeout;
    auto result = Resume();
    ASSERT_FALSE(result.has_value()) << timeout;
    EXPECT_EQ(storetest::ReasonPath(result.error()), "resume_manifest_invalid/plan_wait_timeout_invalid");
    EXPECT_EQ(result.error().Find()->Message, "plan wait_timeout is invalid");
  }
  // The refusal comes before any hook runs, so no request is sent and the page sequence stays at
  // 4.
  EXPECT_TRUE(invoker_->requests.empty());
  EXPECT_EQ(Entry().Checkpoint->PageSequence, 4);
}

TEST_F(SaasyncResumeTest, PollPageFailingItsCheckIsStoredNotImportable) {
  // Fine as a payload of the adapter, but not the business shape of the
  // store overview.
  dataset_.Dataset = "store_overview";
  invoker_->script.push_back(saasyncPolled("done", R"({"success":true,"data":{"status":"done"}})"));
  auto result = Resume();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Find()->Reason, "source_contract_invalid") << result.error().Text();
  ASSERT_EQ(Entry().Files.size(), 1U);
  // The status is "done", but the failed check decides first, so the page is not importable and
  // adds no source path.
  EXPECT_FALSE(Entry().Files[0].Importable);
  EXPECT_TRUE(Entry().SourcePaths.empty());
  // One save before the poll and one after storing the refused page.
  EXPECT_EQ(saves_, 2);
}

TEST_F(SaasyncResumeTest, WaitOutcomes) {
  // `answers` becomes the invoker's script and `want` is the reason path of the final error.
  struct Case {
    std::string name;
    std::vector<std::expected<LocalStoreAnalyticsSourcePage, errors::Error>> answers;
    std::string want;
  };
  // The "no status" page carries neither a task nor a status in its payload. The timeout case
  // needs 24 polls to fill ten minutes, so 40 answers keep the script from running out first,
  // which would end in a failed poll call instead.
  const std::vector<Case> cases = {
      {"remote failure", {saasyncPolled("failed", R"({"success":true})")}, "source_task_failed/async_terminal_failure"},
      {"unknown status", {saasyncPolled("paused", R"({"success":true})")}, "source_contract_invalid/async_status_unknown"},
      {"no status", {saasyncPage(R"({"success":true})")}, "source_contract_invalid/async_status_missing"},
      {"poll call failed", {std::unexpected(errors::New("connection reset"))},
       "source_task_incomplete/async_poll_invocation_failed"},
      {"timeout", std::vector<std::expected<LocalStoreAnalyticsSourcePage, errors::Error>>(
                      40, saasyncPolled("running", R"({"success":true})")),
       "source_task_incomplete/async_wait_timeout"},
  };
  for (const auto& c : cases) {
    // Replaces the whole script, so no answer left from one case reaches the next.
    invoker_->script.assign(c.answers.begin(), c.answers.end());
    // The previous case leaves its last status in the shared state, so it is set back. The clock
    // isn't, which does no harm because each resumption computes a new deadline.
    Entry().Checkpoint->Task->Status = "running";
    auto result = Resume();
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(storetest::ReasonPath(result.error()), c.want) << c.name;
    // The task stays in the checkpoint for a later resumption.
    EXPECT_EQ(Entry().Checkpoint->Task->TaskID, "t-1") << c.name;
  }
  // Backoff doubles up to 30 seconds and the last sleep stops at the deadline.
  EXPECT_NE(std::find(sleeps_.begin(), sleeps_.end(), chr::nanoseconds{chr::seconds{30}}), sleeps_.end());

  // One empty field is enough to make the checkpoint unusable. Answers are still left in the
  // script, so the error comes from the check and not from a poll.
  Entry().Checkpoint->Task->PollIDParam.clear();
  auto incomplete = Resume();
  ASSERT_FALSE(incomplete.has_value());
  EXPECT_EQ(storetest::ReasonPath(incomplete.error()), "source_contract_invalid/async_checkpoint_invalid");
}

TEST_F(SaasyncResumeTest, CancelledContextStopsBeforePolling) {
  std::stop_source stop;
  // Requested before the resumption starts, so the check at the top of the waiter's first round
  // must catch it.
  stop.request_stop();
  // An empty Save is allowed; the resumption then skips the saving.
  LocalStoreAnalyticsTaskRun run{&workspace_, &plan_, &manifest_, {}};
  auto result = resumeLocalStoreAnalyticsTask(ctx::Context::Background().WithStopToken(stop.get_token()), run, Entry(),
                                              saasyncAdapter(), dataset_, deps_);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(errors::Is(result.error(), errors::Condition::Canceled));
  // Cancellation is seen before the request is built, so the invoker is never called.
  EXPECT_TRUE(invoker_->requests.empty());
}

}  // namespace
}  // namespace sellbox::storeengine
