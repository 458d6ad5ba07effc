#include "app/chatanalysis/shared/executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "executor/result.hpp"
#include "executor/runner.hpp"
#include "executor/test_support.hpp"
#include "ir/model.hpp"
#include "ir/test_support.hpp"

namespace sellbox::app::chatanalysis::executor_test {
namespace {

using EJ = jsonstrict::Value;

constexpr std::string_view kExecTestRaw = R"({"data":{"rows":[1,2]}})";

// Answers every call with {"rows": [...]}; params carrying "fail" fail it.
std::shared_ptr<executor::testing::ScriptedRunner> execTestRunner() {
  return std::make_shared<executor::testing::ScriptedRunner>(
      [](const executor::Invocation& invocation, std::size_t) -> executor::RunResult {
        if (executor::testing::paramsOf(invocation).contains("fail")) {
          return executor::testing::failure(invocation, errors::New("upstream down"));
        }
        return executor::testing::payloadReply(invocation, EJ{{"rows", EJ::array({1, 2})}}, std::string(kExecTestRaw));
      });
}

ir::Catalog execTestCatalog() {
  // The seed catalog types the account id as an integer; fetches send text.
  return ir::testing::ulvoCatalog(
      {ir::testing::objectTool("qk", "query-recent-conversation", "query_recent_conversation",
                               {{"selfZelId", "integer"}, {"fail", "boolean"}})},
      "Ulvo");
}

TEST(ChatExecutorTest, RunToolCountsSuccessfulCalls) {
  const ir::Catalog catalog = execTestCatalog();
  auto runner = execTestRunner();
  WorkflowMetrics metrics;
  Executor exec{ctx::Context(), nullptr, &catalog, runner, &metrics};

  auto payload = exec.runTool("ulvo.qk.query-recent-conversation", EJ{{"selfZelId", "2200001"}});
  ASSERT_TRUE(payload.has_value()) << payload.error().Text();
  const std::vector<EJ> seen = runner->params();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].value("selfZelId", EJ()), EJ("2200001"));

  EXPECT_FALSE(exec.runTool("ulvo.qk.query-recent-conversation", EJ{{"fail", true}}).has_value());
  auto missing = exec.runTool("ulvo.qk.nothing", EJ::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("not found"), std::string::npos);

  const auto snap = metrics.snapshot();
  EXPECT_EQ(snap.mcpCallCount, 1);
  ASSERT_EQ(snap.steps.size(), 1u);
  EXPECT_EQ(snap.steps[0].commandPath, "ulvo.qk.query-recent-conversation");
  EXPECT_EQ(snap.steps[0].product, "Ulvo");
  EXPECT_EQ(snap.steps[0].tool, "query-recent-conversation");
  const auto rawSize = static_cast<std::int64_t>(kExecTestRaw.size());
  EXPECT_EQ(snap.steps[0].rawResponseBytes, rawSize);
  EXPECT_EQ(snap.mcpRawResponseBytes, rawSize);
  EXPECT_GT(snap.mcpPayloadBytes, 0);
  EXPECT_EQ(snap.mcpPayloadBytes, snap.steps[0].payloadBytes);

  // Without metrics nothing is counted, and the call still works.
  Executor uncounted{std::nullopt, nullptr, &catalog, runner, nullptr};
  EXPECT_TRUE(uncounted.runTool("ulvo qk query-recent-conversation", EJ::object()).has_value());
}

TEST(ChatExecutorTest, ParallelCopiesShareOneRecord) {
  const ir::Catalog catalog = execTestCatalog();
  auto runner = execTestRunner();
  WorkflowMetrics metrics;
  const Executor exec{ctx::Context(), nullptr, &catalog, runner, &metrics};
  constexpr int kThreads = 8;
  constexpr int kCalls = 25;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([copy = exec, &failures] {
        for (int i = 0; i < kCalls; ++i) {
          if (!copy.runTool("ulvo.qk.query-recent-conversation", EJ::object())) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  const auto snap = metrics.snapshot();
  EXPECT_EQ(snap.mcpCallCount, kThreads * kCalls);
  EXPECT_EQ(snap.steps.size(), static_cast<std::size_t>(kThreads * kCalls));
  EXPECT_EQ(snap.mcpRawResponseBytes, static_cast<std::int64_t>(kExecTestRaw.size()) * kThreads * kCalls);
}

}  // namespace
}  // namespace sellbox::app::chatanalysis::executor_test
