/*
 * Literal replies check the functions that read poll answers, and a fixture then runs the whole
 * polling step against a scripted proxy, a hand-moved clock and temporary folders. Each run of the
 * step gets a fresh flow state, so only the files on disk and the fixture's fakes carry over from
 * one run to the next. The tests use this to check resuming, outcomes and early exits without a
 * real service or real poll intervals.
 */
#include "execpipeline/optimize/optimize_poll.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>

#include "asynctask/state.hpp"
#include "errors/test_support.hpp"
#include "execpipeline/optimize/optimize_state.hpp"
#include "execpipeline/shared/proxycall.hpp"
#include "execpipeline/optimize/test_support.hpp"
#include "execpipeline/shared/test_support.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

TEST(OptimizePollReplies, ResultAndFailReasonExtraction) {
  struct Case {
    std::string reply;
    std::string result;  // dump of the result, or the error text
  };
  // The rows cover data as an object, data as JSON text, and a null data.result that falls through
  // to the top-level result. In the first row 10.50 must keep its trailing zero, which holds only
  // while numbers are decoded as exact text.
  const Case cases[] = {
      {R"({"data":{"status":1,"result":{"title":"新","id":10.50}}})", R"({"title":"新","id":10.50})"},
      {R"({"data":"{\"status\":1,\"result\":{\"a\":1}}"})", R"({"a":1})"},
      {R"({"data":{"status":1,"result":null},"result":{"b":2}})", R"({"b":2})"},
      {R"({"data":{"status":1}})", "轮询终态返回中未找到 data.result"},
      {"", "轮询终态返回为空"},
      {"[1]", "轮询终态返回不是 JSON 对象"},
  };
  for (const auto& c : cases) {
    auto got = extractOptimizeResult(c.reply);
    EXPECT_EQ(got ? jsonstrict::Encode(*got) : got.error().Text(), c.result) << c.reply;
  }
  EXPECT_EQ(optimizePollFailReason(R"({"status":-1,"failReason":"图片违规"})", "-1"), "图片违规");
  // Each key is looked up in data and then at the top before the next key is tried. The top-level
  // errorMsg is therefore found before the blank data.msg is even reached.
  EXPECT_EQ(optimizePollFailReason(R"({"data":{"msg":" "},"errorMsg":"顶层"})", "-1"), "顶层");
  EXPECT_EQ(optimizePollFailReason(R"({"data":{"status":-2}})", "-2"), "任务处理超时失败（status=-2）");
  EXPECT_EQ(optimizePollFailReason("", ""), "任务处理失败（status=），服务端未返回失败原因");

  EXPECT_EQ(normalizeOptimizePollPayload(Json{{"status", "1"}}).dump(), R"({"data":{"status":"1"}})");
  // Text under data is opened with native numbers, so 1.0 stays a double and is dumped as 1.0.
  EXPECT_EQ(normalizeOptimizePollPayload(Json{{"data", R"({"status":1.0})"}}).dump(), R"({"data":{"status":1.0}})");
  // SHA-256 of "abc" begins with ba7816bf, the eight digits that end the ID.
  EXPECT_EQ(optimizePollBatchID("42", "abc"), "optimize-42-ba7816bf");
  EXPECT_EQ(durationParam(ir::JSONValue(Json{{"d", "1m30s"}}), "d", {}), std::chrono::seconds(90));
  // A negative duration is not an error: the fallback of 7 seconds comes back instead.
  EXPECT_EQ(durationParam(ir::JSONValue(Json{{"d", "-5s"}}), "d", std::chrono::seconds(7)), std::chrono::seconds(7));
}

class OptimizePollStep : public ::testing::Test {
 protected:
  // The seams replaced here are global. The saved copies below are members, built before SetUp
  // runs, so they hold the earlier values and restore them after each test.
  void SetUp() override {
    std::string tasks = (tmp_.path() / "tasks").string();
    optimizePollBatchDir() = [tasks] { return tasks; };
    optimizePollClock().Now = [this] { return now_; };
    // Sleeping only moves now_ forward, so a ten-minute wait costs no real time. Returning false
    // stands for a wait that was interrupted.
    optimizePollClock().Sleep = [this](const ctx::Context&, std::chrono::nanoseconds d) {
      ++sleeps_;
      if (cancelOnSleep_) return false;
      now_ += d;
      return true;
    };
    CallMCPProxy() = [this](const ctx::Context&, std::string_view tool, const Json& args) -> std::expected<std::string, errors::Error> {
      calls_.push_back(std::string(tool) + " " + jsonstrict::Encode(args));
      // Once the script runs out, the answer is status 0, which is neither a success nor a failure
      // state, so polling goes on until the time-out or an interruption.
      if (replies_.empty()) return std::string(R"({"data":{"status":0}})");
      std::string r = replies_.front();
      replies_.pop_front();
      return r;
    };
  }
  struct Ran {
    bool halted = false;
    errors::Error err;
    Json output;
  };
  Ran step(Json params) {
    FlowState s;
    s.Params = ir::JSONValue(std::move(params));
    s.Values.emplace();
    auto r = stepOptimizePollUntilTerminal(ctx::Context::Background(), s);
    Ran out;
    if (!r) {
      out.halted = IsFlowHalted(r.error());
      out.err = r.error();
    }
    if (auto it = s.Values->find(std::string(kOutputKey)); it != s.Values->end()) out.output = std::any_cast<Json>(it->second);
    // No flow runner is present to run the cleanup a step leaves behind, so it is called here.
    // Otherwise a lock taken by one run could still be held when the next one starts.
    if (auto it = s.Values->find(std::string(kCleanupKey)); it != s.Values->end()) {
      std::any_cast<std::function<void()>>(it->second)();
    }
    return out;
  }
  void writeSubmit(std::string_view key) {
    ASSERT_TRUE(optimizeWriteJSON("42", "submit.json", Json{{"requestKey", key}}).has_value());
  }

  // Declared first because root_ builds its path from it, and so destroyed last, after everything
  // that points into the folder.
  strutil::ScopedTempDir tmp_{"optimize-poll"};
  testsupport::OptimizeRootAt root_{tmp_.path() / "optimize"};
  testsupport::RestoreOnExit<std::function<std::string()>> savedBatch_{optimizePollBatchDir()};
  testsupport::RestoreOnExit<asynctask::Clock> savedClock_{optimizePollClock()};
  testsupport::RestoreOnExit<ProxyCall> savedCall_{CallMCPProxy()};
  std::chrono::steady_clock::time_point now_{};
  int sleeps_ = 0;
  bool cancelOnSleep_ = false;
  std::deque<std::string> replies_;
  std::vector<std::string> calls_;
};

TEST_F(OptimizePollStep, FinishedAtFirstPollWritesResultWithoutSleeping) {
  writeSubmit(" rk-1 ");
  // attrId is larger than a 64-bit integer can hold, so the stored digits match only if the result
  // is decoded with exact numbers and not taken from the native decode used for the status.
  replies_ = {R"({"data":{"status":"1","result":{"title":"新标题","attrId":123456789012345678901}}})"};
  auto r = step({{"productId", "42"}, {"pollInterval", "20s"}, {"waitTimeout", "10m0s"}});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(sleeps_, 0);
  ASSERT_EQ(calls_.size(), 1u);
  // The product ID goes out as a bare number, and the request key has lost the spaces it was
  // stored with.
  EXPECT_EQ(calls_[0], R"(query_product_diagnosis_optimize_result {"productId":42,"requestKey":"rk-1"})");
  auto stored = optimizeReadJSON("42", "result.json");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(jsonstrict::NumberText((*stored)["attrId"]), "123456789012345678901");
  auto batch = asynctask::LoadBatchState((tmp_.path() / "tasks").string(), optimizePollBatchID("42", "rk-1"));
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->Items[0].Status, "success");
  EXPECT_EQ(batch->Items[0].TaskID, "rk-1");

  // Once result.json exists no key is needed and nothing is polled again.
  calls_.clear();
  auto again = step({{"productId", "42"}, {"requestKey", "other"}});
  EXPECT_FALSE(again.err);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(OptimizePollStep, FailuresBecomeOutcomes) {
  struct Case {
    std::vector<std::string> replies;
    std::string status;
    Json failReason;
    std::string nextActionPart;
  };
  // The first row has no data member and is wrapped before its status is read. The third reaches
  // the success state but carries no result, so it still counts as failed. In the last, an unknown
  // state and an undecodable answer both leave the wait running until the minute is up.
  const Case cases[] = {
      {{R"({"status":-1,"failReason":"标题含违禁词"})"}, "failed", "标题含违禁词", "向用户展示失败原因"},
      {{R"({"data":{"status":-2}})"}, "failed", "任务处理超时失败（status=-2）", "提供 requestKey rk"},
      {{R"({"data":{"status":1}})"}, "failed", "轮询终态返回中未找到 data.result", "未携带 result"},
      {{R"({"data":{"status":"done"}})", "not json"}, "timeout", "poll timeout after 1m0s; batch_id=" +
                                                               optimizePollBatchID("42", "rk"),
       "轮询超时"},
  };
  for (const auto& c : cases) {
    // Every row uses the same product and key, hence the same batch ID. Without this removal a row
    // would load the batch the previous one had already ended.
    fs::remove_all(tmp_.path() / "tasks");
    replies_.assign(c.replies.begin(), c.replies.end());
    auto r = step({{"productId", "42"}, {"requestKey", "rk"}, {"pollInterval", "20s"}, {"waitTimeout", "1m"}});
    ASSERT_TRUE(r.halted) << c.status;
    EXPECT_EQ(r.output["status"], c.status);
    EXPECT_EQ(r.output["failReason"], c.failReason);
    EXPECT_NE(r.output["next_action"].get<std::string>().find(c.nextActionPart), std::string::npos)
        << r.output.dump();
    EXPECT_FALSE(fs::exists(tmp_.path() / "optimize" / "42" / "result.json"));
  }
}

// An answer without data.status says nothing of the task: a few in a row
// end the wait as an invalid upstream answer, not a wait to the time-out;
// one with a status between them starts the count again.
TEST_F(OptimizePollStep, AnswersWithoutAStatusEndTheWaitAsInvalid) {
  struct Case {
    std::vector<std::string> replies;
    std::size_t polls;
  } cases[] = {
      {{R"({"data":{}})", R"({"code":0})", R"({"data":{"status":""}})"}, 3},
      {{R"({"data":{}})", R"({"data":{"status":null}})", R"({"data":{"status":0}})", R"({"data":{}})",
        R"({"data":{}})", R"({"data":{}})"},
       6},
  };
  // In the second case the count of answers without a status runs 1, 2, 0, 1, 2, 3, so the wait
  // ends at the sixth poll.
  for (const Case& c : cases) {
    fs::remove_all(tmp_.path() / "tasks");
    calls_.clear();
    replies_.assign(c.replies.begin(), c.replies.end());
    auto r = step({{"productId", "42"}, {"requestKey", "rk"}, {"pollInterval", "20s"}, {"waitTimeout", "10m"}});
    // This ending is a plain error and not a halt with an outcome object, unlike a failed task or
    // a time-out.
    ASSERT_FALSE(r.halted) << r.output.dump();
    EXPECT_THAT(r.err, errors::HasReason("mcp_invalid_response"));
    EXPECT_EQ(r.err.Find()->Subreason, "optimize_poll_status_missing");
    EXPECT_EQ(calls_.size(), c.polls);
    EXPECT_FALSE(fs::exists(tmp_.path() / "optimize" / "42" / "result.json"));
  }
}

TEST_F(OptimizePollStep, InterruptedWaitResumesTheSameBatch) {
  writeSubmit("rk-2");
  // The first poll gets the default status 0, and the sleep after it reports an interruption. That
  // gives status timeout with a null failReason, whereas a real time-out fills the reason in.
  cancelOnSleep_ = true;
  auto first = step({{"productId", "42"}});
  ASSERT_TRUE(first.halted);
  EXPECT_EQ(first.output["status"], "timeout");
  EXPECT_TRUE(first.output["failReason"].is_null());
  EXPECT_EQ(calls_.size(), 1u);

  cancelOnSleep_ = false;
  replies_ = {R"({"data":{"status":1.0,"result":{"ok":true}}})"};  // a double status reads "1" too
  auto second = step({{"productId", "42"}});
  ASSERT_FALSE(second.err) << second.err.Text();
  auto ids = asynctask::ListBatches((tmp_.path() / "tasks").string());
  ASSERT_TRUE(ids.has_value());
  // The batch ID depends only on the product and the request key, so the second run loads the
  // saved batch and a single one is listed.
  EXPECT_EQ(*ids, std::vector<std::string>{optimizePollBatchID("42", "rk-2")});
  EXPECT_TRUE(optimizeStateFileExists("42", "result.json"));
}

TEST_F(OptimizePollStep, HaltsAndBypassesBeforePolling) {
  auto noKey = step({{"productId", "42"}});
  ASSERT_TRUE(noKey.halted);
  EXPECT_EQ(noKey.output["status"], "pending_fix");
  EXPECT_EQ(noKey.output["message"], "缺少 requestKey（状态目录无 submit.json）");

  // The leading zero makes the ID invalid, and the step halts before it looks for a key or takes
  // the lock.
  auto badId = step({{"productId", "042"}});
  ASSERT_TRUE(badId.halted);
  EXPECT_EQ(badId.output["next_step"], "请传入 --productId <商品ID>（Long 正整数）后重试 apply");

  // --result-file needs no key but still takes the lock: it waits for the
  // run holding it, then goes on.
  auto held = acquireOptimizeStateLock("42");
  ASSERT_TRUE(held.has_value());
  // Declared after held, so the thread is joined before the release function it calls is
  // destroyed.
  std::jthread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    (*held)();
  });
  const auto began = std::chrono::steady_clock::now();
  auto bypass = step({{"productId", "42"}, {"resultFile", "r.json"}});
  // The holder may start its 150 ms sleep slightly before began is read, so the bound of 100 ms
  // leaves room for that.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(100));
  EXPECT_FALSE(bypass.err) << bypass.err.Text();
  EXPECT_FALSE(bypass.halted);
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace sellbox::execpipeline
