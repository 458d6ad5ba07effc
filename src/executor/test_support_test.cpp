#include "executor/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace sellbox::executor::testing {
namespace {

Invocation scriptedCall(std::string cli, nlohmann::ordered_json params) {
  ir::Product product;
  product.ID = "ulvo";
  product.Command = "ulvo";
  ir::Tool tool;
  tool.Group = "ads";
  tool.CLIName = std::move(cli);
  Invocation invocation;
  invocation.Product = product;
  invocation.Tool = tool;
  if (!params.is_null()) invocation.Params = std::move(params);
  return invocation;
}

TEST(ScriptedRunnerTest, AnswersByToolPathThenFallbackThenFails) {
  ScriptedRunner runner;
  runner.byTool["ulvo.ads.list"] = [](const Invocation& inv, std::size_t call) {
    return payloadReply(inv, {{"call", call}}, "raw");
  };
  const ctx::Context context;

  auto unscripted = runner.Run(context, scriptedCall("pause", {{"id", 1}}));
  ASSERT_FALSE(unscripted);
  EXPECT_EQ(unscripted.error().Error.Text(), "no scripted answer for ulvo.ads.pause");
  EXPECT_EQ(unscripted.error().Partial.Invocation.Tool.CLIName, "pause");

  auto listed = runner.Run(context, scriptedCall("list", nullptr));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed->Payload, (nlohmann::ordered_json{{"call", 1}}));
  EXPECT_EQ(listed->RawResponse, "raw");
  EXPECT_EQ(listed->Invocation.Tool.CLIName, "list");

  runner.fallback = [](const Invocation& inv, std::size_t) { return rawReply(inv, "fallback"); };
  auto other = runner.Run(context, scriptedCall("pause", nullptr));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->RawResponse, "fallback");
  EXPECT_FALSE(other->Payload);

  EXPECT_EQ(runner.tools(), (std::vector<std::string>{"ulvo.ads.pause", "ulvo.ads.list", "ulvo.ads.pause"}));
  // Absent params are recorded as an empty object.
  EXPECT_EQ(runner.params(), (std::vector<nlohmann::ordered_json>{{{"id", 1}}, nlohmann::ordered_json::object(),
                                                                  nlohmann::ordered_json::object()}));
  runner.clear();
  EXPECT_EQ(runner.callCount(), 0u);
  EXPECT_EQ(*runner.Run(context, scriptedCall("list", nullptr))->Payload, (nlohmann::ordered_json{{"call", 0}}));
}

}  // namespace
}  // namespace sellbox::executor::testing
