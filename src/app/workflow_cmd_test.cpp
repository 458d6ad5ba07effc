/*
 * Tests the workflow runner and the shape of its command groups without any real upstream. A
 * scripted runner answers each call by looking at its parameters, and a catalog with a single tool
 * gives the steps something to match. That lets a test choose which step fails just by the
 * parameters it passes to the step.
 */
#include "app/workflow_cmd.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/root.hpp"
#include "cobracmd/command.hpp"
#include "ctx/context.hpp"
#include "executor/result.hpp"
#include "executor/test_support.hpp"
#include "ir/test_support.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::workflow_cmd_test {

using JV = jsonstrict::Value;
using ::testing::ElementsAre;

// Fails every call whose params carry "fail"; any other gets {"ok": true}.
executor::RunResult failOnFlag(const executor::Invocation& invocation, std::size_t) {
  // Only the presence of the key matters, not its value. The reason and the retryable mark set
  // here are what the failure record is expected to carry.
  if (executor::testing::paramsOf(invocation).contains("fail")) {
    return executor::testing::failure(invocation, errors::NewAPI("upstream said no",
                                                                 {errors::WithReason("mcp_upstream_rejected"),
                                                                  errors::WithRetryable(true)}));
  }
  return executor::testing::payloadReply(invocation, JV{{"ok", true}});
}

// The tool's group and CLI name form the end of the path "ulvo.ads.list" that the steps use, so
// renaming either one means changing step() too.
ir::Catalog listCatalog() {
  ir::Tool tool;
  tool.CLIName = "list";
  tool.RPCName = "list_ads";
  tool.Group = "ads";
  return ir::testing::ulvoCatalog({tool});
}

// Every step calls the same command, so the parameters alone decide whether it succeeds.
BatchStep step(std::string name, JV params) { return BatchStep{std::move(name), "ulvo.ads.list", std::move(params)}; }

TEST(WorkflowRunSpec, StopsAtARunnerFailureWithAPlainFailureRecord) {
  executor::testing::ScriptedRunner runner(failOnFlag);
  auto result = runWorkflowSpec(ctx::Context(), listCatalog(), &runner,
                                {step("one", JV::object()), step("two", {{"fail", 1}}), step("three", JV::object())},
                                {});
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  // The third step never reaches the runner.
  EXPECT_EQ(runner.callCount(), 2u);
  // Total counts the unreached step as well, so it is larger than succeeded and failed together,
  // and only two results exist.
  EXPECT_EQ(result->Summary.Total, 3);
  EXPECT_EQ(result->Summary.Succeeded, 1);
  EXPECT_EQ(result->Summary.Failed, 1);
  ASSERT_EQ(result->Results.size(), 2u);
  EXPECT_TRUE(result->Results[0].Success);
  EXPECT_FALSE(result->Results[1].Success);
  // A failed step keeps its place in the results but carries no output.
  EXPECT_FALSE(result->Results[1].Output);
  ASSERT_EQ(result->Failed.size(), 1u);
  // As batch call's, the record carries the error's reason and retryable
  // mark: a write whose outcome is unknown must read as one.
  EXPECT_EQ(batchResultJSON(*result)["failed"],
            JV::parse(R"([{"name": "two", "path": "ulvo.ads.list", "reason": "upstream said no",
                           "error_reason": "mcp_upstream_rejected", "retryable": true}])"));
}

TEST(WorkflowRunSpec, NoStepsIsAnError) {
  executor::testing::ScriptedRunner runner(failOnFlag);
  auto result = runWorkflowSpec(ctx::Context(), listCatalog(), &runner, {}, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "workflow spec must contain at least one step");
  // Guards the two lines below, which dereference the pointer.
  ASSERT_NE(result.error().Find(), nullptr);
  EXPECT_EQ(result.error().Find()->Reason, "invalid_parameter_value");
  EXPECT_TRUE(result.error().Find()->Hint.empty());
}

TEST(WorkflowGroup, AttachesOnlyTheChildrenOfThisBuild) {
  GlobalFlags flags;
  // A null store and a null runner are enough here, because the test only lists the commands and
  // runs none.
  auto group = newWorkflowCommand(nullptr, flags, nullptr);
  std::vector<std::string> names;
  for (cobracmd::Command* child : group->Commands()) names.push_back(child->Name());
  // The expected order is by name, not by attachment: `run` is first in the child table but comes
  // after `rfq` here.
  EXPECT_THAT(names, ElementsAre("analysis-brief", "business-data", "chat-analysis", "competitor-analysis",
                                 "hot-product", "jungle-scout", "local-store-analytics", "logistics", "market",
                                 "product-edit", "product-publish", "render-report", "rfq", "run", "wexo-product",
                                 "wexo-product-find", "xlsx"));
  // Built directly, which checks that the group has children and is therefore not nullptr.
  auto brief = newAnalysisBriefWorkflowCommand(WorkflowGroupInputs{nullptr, &flags, nullptr, {}});
  ASSERT_NE(brief, nullptr);
  names.clear();
  for (cobracmd::Command* child : brief->Commands()) names.push_back(child->Name());
  EXPECT_THAT(names, ElementsAre("collect-default-report-data", "export-detail", "fetch-all-data", "format-brief",
                                 "format-followup", "get-date", "prepare-context"));
}

}  // namespace sellbox::app::workflow_cmd_test
