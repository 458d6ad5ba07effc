/*
 * Checks the path lookup, the duration texts and the polling loop that drives a batch to its end.
 * The loop tests run on a fake clock and scripted answers: a sleep just moves the time forward, so
 * waits of seconds or minutes take none, and the counts of polls and sleeps are exact. The fixture
 * saves its batch in a temporary directory, and several tests load it back to see what a later
 * resume would find. Its state, call counts, clock and recorded renderer calls are shared by the
 * helpers and the test body, so a test that polls twice has to reset what it counts.
 */
#include "asynctask/poller.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "asynctask/jsonpath.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::asynctask {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(JSONPath, Extract) {
  // The members "a[" and "k.e" hold separator characters, so no path can reach them: "k.e" is read
  // as member e of k and finds nothing.
  Json doc = Json::parse(R"({"data":{"taskId":"t1","list":[{"status":"DONE"},{"status":null}],"nil":null},
                            "a":[10,20],"a[":{"x":1},"k.e":5})");
  struct {
    const char* path;
    const char* want;  // dump of the value; nullptr for not found
  } cases[] = {
      {"data.taskId", "\"t1\""},
      {" $.data.list[0].status ", "\"DONE\""},
      {"$.data.list[1].status", nullptr},  // null member
      {"data.nil", nullptr},
      {"a[1]", "20"},
      {"a.[0]", "10"},
      {"a[+1]", "20"},
      {"a[-1]", nullptr},
      {"a[x]", nullptr},
      {"a[2]", nullptr},
      {"a[1", "[10,20]"},  // unclosed index dropped
      {"data..taskId.", "\"t1\""},
      {"k.e", nullptr},
      {"missing", nullptr},
      {"data.taskId.more", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const Json* got = Extract(doc, c.path);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.path;
    } else {
      ASSERT_NE(got, nullptr) << c.path;
      EXPECT_EQ(got->dump(), c.want) << c.path;
    }
  }
  // Comparing addresses shows that the whole-value paths return the caller's own document and not
  // a copy.
  EXPECT_EQ(Extract(doc, "$"), &doc);
  EXPECT_EQ(Extract(doc, "$."), &doc);
  // A null document gives nullptr even for "$", because null counts as naming nothing.
  EXPECT_EQ(Extract(Json(), "$"), nullptr);
  EXPECT_EQ(Extract(Json::parse("[[1,2]]"), "[0][1]")->dump(), "2");
}

TEST(JSONPath, SegmentsOrWhyAPathNamesNoStatus) {
  EXPECT_EQ(PathSegments(" $.data.list[0].status "), (std::vector<std::string>{"data", "list", "[0]", "status"}));
  EXPECT_EQ(PathSegments("status"), (std::vector<std::string>{"status"}));
  // These cover each reason for refusal: no segment left, a bracket left open, and an index that
  // is text, negative or empty. Extract would still read "a[1" as "a"; the check is stricter.
  for (const char* bad : {"$", "$.", ".", "", "a[1", "a[x]", "a[-1]", "a[]"}) {
    EXPECT_FALSE(PathSegments(bad).has_value()) << bad;
  }
}

// 1e-7 rounds to "0.000000" at six decimals and so ends as "0". The 24-digit literal does not fit
// in 64 bits, so it must come through as text with its digits intact.
TEST(JSONPath, AsString) {
  struct {
    Json v;
    const char* want;
  } cases[] = {{Json(" x "), "x"},   {Json(-42), "-42"},   {Json(3.0), "3"},         {Json(0.25), "0.25"},
               {Json(1e-7), "0"},    {Json(true), "true"}, {Json(nullptr), ""},      {Json::object(), ""},
               {Json::array(), ""}};
  for (const auto& c : cases) EXPECT_EQ(AsString(c.v), c.want) << c.v.dump();
  EXPECT_EQ(AsString(jsonstrict::MakeNumberLiteral("123456789012345678901234")), "123456789012345678901234");
  EXPECT_EQ(AsString((*jsonstrict::Decode(R"({"id":42})"))["id"]), "42");
}

// Parts add up, so "1m30s" is 60 + 30 = 90 s and "1.5h" is 5400 s. A bare "5" has no unit and is
// refused, and zero or negative values give nullopt so that callers fall back to a default.
TEST(Durations, ParseAndFormat) {
  struct {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {{"5s", 5s},         {" 1m30s ", 90s}, {"1.5h", 5400s}, {"300ms", 300ms}, {"2us", 2us},
               {"0", std::nullopt}, {"0s", std::nullopt}, {"-5s", std::nullopt}, {"", std::nullopt},
               {"5", std::nullopt}, {"abc", std::nullopt}, {"5x", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
  EXPECT_EQ(FormatDuration(30min), "30m0s");
  // 3600 s is 60 whole minutes and no seconds; once hours appear the zero minutes and seconds are
  // still written, hence "1h0m0s".
  EXPECT_EQ(FormatDuration(3600s), "1h0m0s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(250ms), "250ms");
  EXPECT_EQ(FormatDuration(0s), "0s");
}

TEST(TasksFailed, TextAndDetection) {
  errors::Error e = NewTasksFailedError({"b-1", 2, 1, 5});
  // The leading count is the sum of both kinds of failure, 2 + 1 = 3, while the brackets repeat
  // only the submit failures.
  EXPECT_EQ(e.Text(), "3 task(s) failed in batch b-1 (1 submit_failed, total 5)");
  EXPECT_TRUE(IsTasksFailed(errors::Wrapf("wait", e)));
  EXPECT_FALSE(IsTasksFailed(errors::New("other")));
}

// A fake clock: Sleep advances time instantly and counts the waits.
struct FakeTime {
  std::chrono::steady_clock::time_point now{};
  int sleeps = 0;
  // Both functions capture this object, so it must outlive the Clock it hands out. Because Now is
  // set, PollUntilTerminal starts no watchdog thread and the deadline is judged by this time
  // alone.
  Clock clock() {
    return Clock{[this] { return now; },
                 [this](const ctx::Context& c, std::chrono::nanoseconds d) {
                   ++sleeps;
                   now += d;
                   // False stands for a wait cut short by the context, which the loop reports as a
                   // cancellation.
                   return !c.StopToken().stop_requested();
                 }};
  }
};

struct RecordingRenderer : Renderer {
  // Ticks and finals go into one list, so tests can check their order as well as their number.
  std::vector<std::pair<bool, Summary>> calls;  // (final, summary)
  void Final(const Summary& s, std::chrono::nanoseconds) override { calls.emplace_back(true, s); }
  void Tick(const Summary& s, std::chrono::nanoseconds) override { calls.emplace_back(false, s); }
};

class Poller : public ::testing::Test {
  strutil::ScopedTempDir tempDir_{"poller-test"};

 protected:
  // Some tests call this again to get a fresh batch of two pending tasks. It resets neither calls_
  // nor time_, so those tests clear the counts themselves; the clock may run on, since each wait
  // measures from its own start.
  void SetUp() override {
    dir_ = (tempDir_.path() / "tasks").string();  // made by the poller
    ir::AsyncSpec spec;
    spec.StatusPath = "data.status";
    // The padding and capitals are deliberate input: states are compared trimmed and without
    // regard to case, so an answer of "done" has to match.
    spec.SuccessStates = {"  DONE "};
    spec.FailureStates = {"error"};
    state_ = NewBatchState(dir_, "b-2026-01-02-0000000000000001", "p", "submit", {Json::object(), Json::object()},
                           spec);
    state_.Items[0].TaskID = "t0";
    state_.Items[1].TaskID = "t1";
  }

  // Each task answers its scripted statuses in turn, then repeats the last.
  PollFunc scripted(std::map<std::string, std::vector<std::string>> script) {
    return [this, script = std::move(script)](const ctx::Context&, const std::string& id)
               -> std::expected<Json, errors::Error> {
      // The count goes up before the answer is chosen, so a poll that fails is counted too.
      int n = calls_[id]++;
      // A task id without a script makes at() throw, so an unexpected poll cannot go unnoticed.
      const auto& seq = script.at(id);
      const std::string& s = seq[std::min<std::size_t>(n, seq.size() - 1)];
      // The script entry "!" stands for a failed poll, which leaves the task pending for the next
      // pass.
      if (s == "!") return std::unexpected(errors::New("poll failed"));
      return Json{{"data", {{"status", s}}}};
    };
  }

  std::string dir_;
  BatchState state_;
  std::map<std::string, int> calls_;
  FakeTime time_;
  RecordingRenderer renderer_;
};

TEST_F(Poller, PollsUntilEveryTaskIsTerminal) {
  // The passes run at 0, 2 and 4 s. The second ends t0, and t1 fails, then is queued, then is done
  // on the third: two sleeps between three passes.
  auto r = PollUntilTerminal({}, state_, scripted({{"t0", {"running", "done"}}, {"t1", {"!", "queued", "DONE"}}}), 2s,
                             0s, &renderer_, time_.clock());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(calls_["t0"], 2);  // not polled again once terminal
  EXPECT_EQ(calls_["t1"], 3);
  EXPECT_EQ(time_.sleeps, 2);
  EXPECT_EQ(state_.Items[1].LastSeenStatus, "DONE");
  ASSERT_EQ(renderer_.calls.size(), 4u);  // three ticks and the final
  EXPECT_FALSE(renderer_.calls[0].first);
  EXPECT_TRUE(renderer_.calls.back().first);
  EXPECT_EQ(renderer_.calls.back().second.Succeeded, 2);
  auto saved = LoadBatchState(dir_, state_.BatchID);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->Items[0].Status, "success");
}

TEST_F(Poller, FailedTasksEndWithTasksFailedError) {
  // This item never got a task id, so it is not polled, yet it must still make the batch end as
  // failed.
  TaskItem submitFailed;
  submitFailed.LocalIdx = 2;
  submitFailed.Status = "submit_failed";
  state_.Items.push_back(submitFailed);
  auto r = PollUntilTerminal({}, state_, scripted({{"t0", {"ERROR"}}, {"t1", {"done"}}}), 1s, 0s, &renderer_,
                             time_.clock());
  ASSERT_FALSE(r.has_value());
  const auto* failed = errors::As<TasksFailedError>(r.error());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->Failed, 1);
  EXPECT_EQ(failed->SubmitFailed, 1);
  // The item's error keeps the status as the service wrote it, not the "error" spelling of the
  // spec.
  EXPECT_EQ(state_.Items[0].Error, "ERROR");
}

TEST_F(Poller, TimeOutKeepsPendingStateForResume) {
  // An unreadable interval is no error: ParseDuration gives nullopt and the 5 s default applies.
  state_.Spec.DefaultInterval = "not-a-duration";  // 5 s
  state_.Spec.DefaultTimeout = "12s";
  auto r = PollUntilTerminal({}, state_, scripted({{"t0", {"running"}}, {"t1", {"unknown-state"}}}), 0s, 0s,
                             &renderer_, time_.clock());
  ASSERT_FALSE(r.has_value());
  // After the pass at 10 s the next tick would be 15 s, but the sleep is cut to the 12 s deadline,
  // and the time-out is checked there before another pass can start.
  EXPECT_EQ(r.error().Text(), "poll timeout after 12s; batch_id=" + state_.BatchID);
  ASSERT_NE(r.error().Find(), nullptr);
  EXPECT_EQ(r.error().Find()->Reason, "timeout");
  EXPECT_EQ(calls_["t0"], 3);  // at 0 s, 5 s, 10 s; the 15 s tick is past the deadline
  EXPECT_TRUE(renderer_.calls.back().first);
  EXPECT_EQ(renderer_.calls.back().second.Pending, 2);
  EXPECT_EQ(LoadBatchState(dir_, state_.BatchID)->Items[1].LastSeenStatus, "unknown-state");
}

// With the still-running words given, a status none of the states names
// ends the wait after the pass that saw it: the pass's other tasks are still
// polled and saved, the task stays pending, and the error names the status.
TEST_F(Poller, AStatusNoStateNamesEndsTheWaitAtOnce) {
  // The first pass sees two running words. The second sees "1" for t0 and still goes on to t1, so
  // both counts are 2 after a single sleep.
  auto r = PollUntilTerminal({}, state_, scripted({{"t0", {"RUNNING", "1"}}, {"t1", {"queued", "done"}}}), 1s, 0s,
                             &renderer_, time_.clock(), BuiltinRunningStates());
  ASSERT_FALSE(r.has_value());
  const UnknownTaskStatusError* unknown = FindUnknownTaskStatus(r.error());
  ASSERT_NE(unknown, nullptr) << r.error().Text();
  EXPECT_EQ((std::pair{unknown->TaskID, unknown->Status}), (std::pair<std::string, std::string>{"t0", "1"}));
  EXPECT_EQ(unknown->SuccessStates, (ir::StringList{"  DONE "}));
  EXPECT_EQ(calls_["t0"], 2);
  EXPECT_EQ(calls_["t1"], 2);
  EXPECT_EQ(time_.sleeps, 1);
  const auto saved = LoadBatchState(dir_, state_.BatchID);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((std::pair{saved->Items[0].Status, saved->Items[0].LastSeenStatus}),
            (std::pair<std::string, std::string>{"pending", "1"}));
  EXPECT_EQ(saved->Items[1].Status, "success");
  EXPECT_TRUE(renderer_.calls.back().first);
  EXPECT_NE(r.error().Text().find("answered status \"1\""), std::string::npos) << r.error().Text();

  // Given no words, the same status is polled until the time-out, as before.
  SetUp();
  // Scripts are indexed by these counts, so they must start from zero again for the second wait.
  calls_.clear();
  state_.Spec.DefaultTimeout = "3s";
  r = PollUntilTerminal({}, state_, scripted({{"t0", {"1"}}, {"t1", {"1"}}}), 1s, 0s, nullptr, time_.clock());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(FindUnknownTaskStatus(r.error()), nullptr);
  EXPECT_EQ(r.error().Find()->Reason, "timeout");
}

// With the status required, an answer without its status field reads
// nothing however often it is polled: the wait ends after the pass that saw
// it, unreadable (12), the task still pending; the pass's other task is
// polled and saved.
TEST_F(Poller, AnAnswerWithoutItsStatusEndsTheWaitAtOnce) {
  // Three shapes of a missing status: no member, a null member, and no parent object. Extract
  // answers nullptr for each, so the poller treats them alike.
  for (const Json& answer : {Json{{"data", Json::object()}}, Json{{"data", {{"status", nullptr}}}}, Json::object()}) {
    SetUp();
    calls_.clear();
    const PollFunc poll = [&](const ctx::Context&, const std::string& id) -> std::expected<Json, errors::Error> {
      ++calls_[id];
      return id == "t0" ? answer : Json{{"data", {{"status", "done"}}}};
    };
    // No running states are passed, so only the last argument, statusRequired, can end this wait
    // early.
    auto r = PollUntilTerminal({}, state_, poll, 1s, 30min, nullptr, time_.clock(), std::nullopt, true);
    ASSERT_FALSE(r.has_value()) << answer.dump();
    EXPECT_EQ(errors::ExitCode(r.error()), 12) << r.error().Text();
    EXPECT_EQ(r.error().Find()->Reason, "mcp_invalid_response");
    EXPECT_EQ(r.error().Find()->Subreason, "task_status_missing");
    EXPECT_NE(r.error().Text().find("\"t0\""), std::string::npos) << r.error().Text();
    EXPECT_EQ(calls_["t0"], 1) << answer.dump();
    // The clock is not reset between rounds, so zero here means that no round so far has slept.
    EXPECT_EQ(time_.sleeps, 0);
    const auto saved = LoadBatchState(dir_, state_.BatchID);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->Items[0].Status, "pending");
    EXPECT_EQ(saved->Items[1].Status, "success");
  }
}

// The sleep is cut from 10 s to the 3 s that remain, and the wait ends there with no second poll.
TEST_F(Poller, IntervalLongerThanTimeOut) {
  auto r = PollUntilTerminal({}, state_, scripted({{"t0", {"running"}}, {"t1", {"running"}}}), 10s, 3s, nullptr,
                             time_.clock());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(calls_["t0"], 1);
  EXPECT_EQ(time_.sleeps, 1);
}

TEST_F(Poller, CancellationReturnsTheContextError) {
  std::stop_source stop;
  ctx::Context c = ctx::Context().WithStopToken(stop.get_token());
  PollFunc poll = [&](const ctx::Context&, const std::string&) -> std::expected<Json, errors::Error> {
    // The stop arrives in the middle of a pass. The loop sees it before its first sleep and, as no
    // deadline has passed, returns the context error rather than a time-out.
    stop.request_stop();
    return Json{{"data", {{"status", "running"}}}};
  };
  auto r = PollUntilTerminal(c, state_, poll, 1s, 0s, &renderer_, time_.clock());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), errors::Condition::Canceled));
  EXPECT_TRUE(renderer_.calls.back().first);
}

TEST_F(Poller, NothingToPollEndsAtOnce) {
  // Without a task id the item stays pending but cannot be polled, so the batch has nothing to ask
  // about.
  state_.Items[0].TaskID.clear();
  state_.Items[1].Status = "success";
  auto r = PollUntilTerminal({}, state_, scripted({}), 1s, 0s, &renderer_, time_.clock());
  // The result depends on failures alone: one item still counts as pending, yet the wait ends
  // without an error.
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(renderer_.calls.size(), 1u);
  EXPECT_TRUE(renderer_.calls[0].first);
  EXPECT_EQ(renderer_.calls[0].second.Pending, 1);
  EXPECT_FALSE(fs::exists(dir_));  // no pass polled, so nothing was saved
}

}  // namespace
}  // namespace sellbox::asynctask
