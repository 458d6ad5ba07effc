/*
 * Checks the hint object for literal payloads and tool names, as a whole where the exact shape
 * matters and by single fields elsewhere. hintsOf does the parsing and the call with a default
 * product, so the outcome depends on payload and tool alone. The tests go through the branches in
 * turn: no hints, inference, task id, task list and declared metadata.
 */
#include "agentfriendly/hints.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agentfriendly/test_support.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::agentfriendly {
namespace {

using Json = nlohmann::ordered_json;

using testing::parse;

ir::Tool cliTool(std::string cli) {
  ir::Tool tool;
  tool.CLIName = std::move(cli);
  return tool;
}

// An absent result becomes the JSON text "absent", which cannot be mistaken for real hints because
// those are objects, possibly empty ones.
Json hintsOf(std::string_view payload, const ir::Tool& tool) {
  ir::JSONValue hints = SuccessHints(parse(payload), ir::Product{}, tool);
  return hints ? *hints : Json("absent");
}

TEST(SuccessHintsTest, NoHintsForNonObjects) {
  for (const char* payload : {"[1]", "\"text\"", "{}"})
    EXPECT_EQ(hintsOf(payload, cliTool("x")), "absent") << payload;
  // An object with nothing recognisable in it gives empty hints, not absent ones.
  EXPECT_EQ(hintsOf(R"({"a":1})", cliTool("x")), Json::object());
}

TEST(SuccessHintsTest, Inference) {
  // All three keys match the prefix when case is ignored. CATEGORY_KEY_A sorts first, and its
  // value is a text, so the expected item_count of 2 also shows that the text was decoded.
  Json category = hintsOf(R"({"model":{"CATEGORY_KEY_B":[9],"category_key_1":[8],"CATEGORY_KEY_A":"[1, 2]"}})",
                          cliTool("ulvo-product-infer-category"));
  EXPECT_EQ(category, parse(R"({
    "normalized": true, "result_type": "category_inference", "category_key": "CATEGORY_KEY_A",
    "item_count": 2, "materials": [1, 2],
    "workflow_state": {"resource": "ulvo_product_publish", "phase": "infer_category",
                       "status": "ready_for_next_step", "produces": ["category_key"]},
    "next_actions": ["Use meta.agent_friendly.category_key as --material for infer-prop."]})"));

  // Covers the other variants at once: the model under data, a key in small letters and a tool
  // name with an underscore.
  Json property = hintsOf(R"({"data":{"model":{"property_key_x":[{"p":1}]}}})", cliTool("infer_prop"));
  EXPECT_EQ(property["property_key"], "property_key_x");
  EXPECT_EQ(property["products"], parse(R"([{"p":1}])"));
  EXPECT_EQ(property["workflow_state"]["requires"], parse(R"(["category_key"])"));

  // A model value that is not a list falls through to the later hints, and
  // inference never mixes with declared workflow metadata.
  ir::Tool declared = cliTool("infer-category");
  declared.Workflow.Phase = " declared ";
  EXPECT_EQ(hintsOf(R"({"model":{"CATEGORY_KEY_A":{"x":1}}})", declared),
            parse(R"({"normalized":true,"workflow_state":{"phase":"declared"}})"));
}

TEST(SuccessHintsTest, TaskIDKeepsRawValue) {
  // The id is above the signed 64-bit maximum of 9223372036854775807, and a double could not hold
  // all its digits. Comparing the encoded text shows that none were lost.
  Json hints = hintsOf(R"({"data":{"data":{"taskId":12345678901234567890}}})", cliTool("start-generate"));
  EXPECT_EQ(hints["result_type"], "async_task");
  EXPECT_EQ(jsonstrict::Encode(hints["task_id"]), "12345678901234567890");
  EXPECT_EQ(hints["workflow_state"]["status"], "running");
}

TEST(SuccessHintsTest, TaskListStatus) {
  struct Case {
    const char* statuses;
    const char* want;
  } cases[] = {
      {R"([{"status":2,"output":{"productId":"p1"}}])", "succeeded"},
      {R"([{"status":-1},{"status":1}])", "running"},
      {R"([{"status":-1,"errorMsg":"bad"},{"status":2}])", "failed"},
  };
  // The second row has one failed and one unfinished task and must still be "running"; a failure
  // decides the status only when nothing runs any more.
  for (const auto& c : cases) {
    Json hints = hintsOf(std::string(R"({"data":{"data":{"taskId":"t1","taskList":)") + c.statuses + "}}}",
                         cliTool("list-task-list"));
    SCOPED_TRACE(c.statuses);
    EXPECT_EQ(hints["result_type"], "async_task_status");
    EXPECT_EQ(hints["task_id"], "t1");
    EXPECT_EQ(hints["workflow_state"]["status"], c.want);
    EXPECT_EQ(hints["workflow_state"]["phase"], "poll_generation");
    // The payload also has a task id, whose step writes its own next action first. A size of 1
    // shows that the list status replaced it instead of adding to it.
    EXPECT_EQ(hints["next_actions"].size(), 1u);
  }
  // Here the list sits at the top of the payload, and the summary has no "completed" because the
  // reply gives no such count.
  Json done = hintsOf(R"({"taskList":[{"status":2,"output":{"productId":"p1"}}]})", cliTool("list-task-list"));
  EXPECT_EQ(done["products"][0]["product_id"], "p1");
  EXPECT_EQ(done["summary"], parse(R"({"total":1,"succeeded":1,"failed":0,"running":0})"));
  EXPECT_FALSE(done.contains("failures"));
  Json failed = hintsOf(R"({"taskList":[{"status":-1,"errorMsg":"bad"}]})", cliTool("list-task-list"));
  EXPECT_EQ(failed["failures"], parse(R"([{"message":"bad"}])"));
}

// The blank RetryStrategy is dropped, Resource is trimmed and EffectTarget does not appear in the
// hints, so the exact comparison would catch an extra key.
TEST(SuccessHintsTest, WorkflowMetadataOnly) {
  ir::Tool tool = cliTool("get-report");
  tool.Workflow.Resource = " report ";
  tool.Workflow.Requires = {"a"};
  tool.Workflow.RetryStrategy = "  ";
  tool.Workflow.EffectTarget = "ignored";
  tool.Workflow.NextActions = {"do x"};
  EXPECT_EQ(
      hintsOf(R"({"a":1})", tool),
      parse(R"({"normalized":true,"workflow_state":{"resource":"report","requires":["a"],"next_actions":["do x"]}})"));
}

}  // namespace
}  // namespace sellbox::agentfriendly
