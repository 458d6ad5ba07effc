/*
 * Checks how a tool command's answer is cut down for an agent, when that happens, how the envelope
 * is printed with its contract marker, and which error code a failed rendering gets. The tests
 * that need a command build a Tree and hand its leaf to the function under test; they steer it
 * through the fields bound to its flags. Agent mode and the contract version come from environment
 * variables, which are process-wide, so the tests that set them unset them at their end.
 */
#include "cli/tool_output.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <sstream>

#include "cli/tree.hpp"

namespace sellbox::cli {
namespace {

using json = nlohmann::ordered_json;

// The flags hold the addresses of these fields, so a Tree must stay where it was built: a copy's
// flags would still write to the first one. Assigning a field, as in t.debug = true, stands in for
// passing the flag.
struct Tree {
  cobracmd::Command root;
  // Borrowed: root owns the command once AddCommand has taken it, so this is valid only as long as
  // root is.
  cobracmd::Command* leaf = nullptr;
  std::string format = "json", jq, fields, output, compact = "auto";
  bool debug = false;
  std::ostringstream out;

  Tree() {
    root.Use = "sellbox";
    root.PersistentFlags().StringVar(&format, "format", "", "json", "");
    root.PersistentFlags().StringVar(&jq, "jq", "", "", "");
    root.PersistentFlags().StringVar(&fields, "fields", "", "", "");
    root.PersistentFlags().StringVar(&output, "output", "", "", "");
    root.PersistentFlags().BoolVar(&debug, "debug", "", false, "");
    auto owned = std::make_unique<cobracmd::Command>();
    owned->Use = "list";
    owned->Flags().StringVar(&compact, "compact-output", "", "auto", "");
    owned->Annotations[std::string(kAnnotationDynamicPath)] = "ulvo.orders.list";
    owned->Annotations[std::string(kAnnotationDynamicTool)] = "list";
    leaf = &root.AddCommand(std::move(owned));
    // What the leaf prints lands in out, where a test can parse it back.
    leaf->SetOut({&out, -1});
  }
};

// In the first case the members of data move to the top level, followed by success and what is
// left of meta: tool goes, pagination stays. An array has no member names to lift, so [1,2] stays
// under data, and a meta that held only tool disappears.
TEST(ToolOutputTest, MinimisedEnvelopeShapes) {
  Tree t;
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"success":true,"data":{"items":[1]},"meta":{"tool":"list","pagination":{"next":2}}})",
       R"({"items":[1],"success":true,"meta":{"pagination":{"next":2}}})"},
      {R"({"success":true,"data":[1,2],"meta":{"tool":"list"}})", R"({"success":true,"data":[1,2]})"},
      {R"({"success":true})", R"({"success":true})"},
      // A payload holding an envelope key with another meaning stays under data.
      {R"({"success":true,"data":{"success":"0","errorMsg":"upstream refused"},"meta":{"agent_output_contract":"v2"}})",
       R"({"success":true,"data":{"success":"0","errorMsg":"upstream refused"},"meta":{"agent_output_contract":"v2"}})"},
      // A payload's own error record lifts: success beside it is the verdict.
      {R"({"success":true,"data":{"error":{"code":3},"x":1}})", R"({"error":{"code":3},"x":1,"success":true})"},
      {R"({"success":true,"data":{"meta":5,"x":1},"meta":{"agent_output_contract":"v2"}})",
       R"({"success":true,"data":{"meta":5,"x":1},"meta":{"agent_output_contract":"v2"}})"},
      {R"({"success":true,"data":{"x":1},"meta":{"warnings":["ignored unknown flag --keywrd"],"tool":"list"}})",
       R"({"x":1,"success":true,"meta":{"warnings":["ignored unknown flag --keywrd"]}})"},
      {R"({"success":false,"error":{"reason":"x","message":"m","next_action":"retry"}})",
       R"({"success":false,"error":{"reason":"x","next_action":"retry"}})"},
      {R"({"success":false,"error":"text"})", R"({"success":false,"error":"text"})"},
      {R"({"success":true,"data":{"node_type":"group","command":"sellbox ulvo","summary":" ","children":[{"name":"a","path":"p","mutating":false,"paginated":true}]},"meta":{"source_kind":"dynamic"}})",
       R"({"command":"sellbox ulvo","children":[{"name":"a","paginated":true}],"success":true})"},
  };
  // Objects of ordered_json compare member by member in sequence, so the order of keys in want is
  // checked as well.
  for (const auto& c : cases) EXPECT_EQ(minimizeDynamicEnvelope(json::parse(c.in), *t.leaf), json::parse(c.want)) << c.in;
}

TEST(ToolOutputTest, MinimiseOnlyForAnAgentReadingPlainJSON) {
  ::setenv("SELLBOX_AGENT_MODE", "1", 1);
  const json value{{"success", true}};
  Tree t;
  // The one accepted combination; each check below departs from it in a single condition.
  EXPECT_TRUE(shouldMinimizeDynamicEnvelope(*t.leaf, value, output::Format::JSON, ""));
  EXPECT_FALSE(shouldMinimizeDynamicEnvelope(*t.leaf, value, output::Format::Table, ""));
  EXPECT_FALSE(shouldMinimizeDynamicEnvelope(*t.leaf, value, output::Format::JSON, "out.json"));
  // An envelope has to be an object; an array is left as it is.
  EXPECT_FALSE(shouldMinimizeDynamicEnvelope(*t.leaf, json::array(), output::Format::JSON, ""));
  // Upper case on purpose: the flag's value is matched without regard to case.
  t.compact = "OFF";
  EXPECT_FALSE(shouldMinimizeDynamicEnvelope(*t.leaf, value, output::Format::JSON, ""));
  // Put back so that the next refusal can come only from debug.
  t.compact = "auto";
  t.debug = true;
  EXPECT_FALSE(shouldMinimizeDynamicEnvelope(*t.leaf, value, output::Format::JSON, ""));
  ::setenv("SELLBOX_AGENT_MODE", "0", 1);
  t.debug = false;
  EXPECT_FALSE(shouldMinimizeDynamicEnvelope(*t.leaf, value, output::Format::JSON, ""));
  ::unsetenv("SELLBOX_AGENT_MODE");
}

TEST(ToolOutputTest, RendersEnvelopeWithContractMarker) {
  ::setenv("SELLBOX_AGENT_MODE", "0", 1);
  ::unsetenv("SELLBOX_AGENT_OUTPUT_CONTRACT");
  Tree t;
  // The id is above the signed 64-bit maximum, 9223372036854775807, and fits only an unsigned
  // integer. It differs from the envelope's id of 1, which shows that the printed text comes from
  // the callback's envelope.
  auto [record, err] = renderToolOutput(
      *t.leaf, json{{"id", 12345678901234567890u}},
      [] { return json{{"success", true}, {"data", {{"id", 1}}}, {"meta", {{"tool", "list"}}}}; }, std::nullopt,
      std::nullopt);
  // Stops the test here on a failure, since parsing an empty output below would throw.
  ASSERT_FALSE(err) << err.Text();
  // The callback gives success first, yet data, meta and success are expected in alphabetical
  // order, and the marker joins tool inside meta.
  EXPECT_EQ(json::parse(t.out.str()),
            (json{{"data", {{"id", 1}}}, {"meta", {{"agent_output_contract", "v2"}, {"tool", "list"}}}, {"success", true}}));
  EXPECT_TRUE(record.ContractMarkerEmitted);
  EXPECT_GT(record.EnvelopeBytes, 0);

  // Under contract v1 nothing is added.
  ::setenv("SELLBOX_AGENT_OUTPUT_CONTRACT", "v1", 1);
  // A fresh Tree, because t.out already holds one document and two in a row would not parse as
  // one.
  Tree v1;
  (void)renderToolOutput(*v1.leaf, json::object(), [] { return json{{"success", true}, {"meta", json::object()}}; },
                         std::nullopt, std::nullopt);
  EXPECT_EQ(json::parse(v1.out.str()), (json{{"meta", json::object()}, {"success", true}}));
  ::unsetenv("SELLBOX_AGENT_OUTPUT_CONTRACT");
  ::unsetenv("SELLBOX_AGENT_MODE");
}

TEST(ToolOutputTest, ExecutionBlockAndErrorCodes) {
  auto submitted = agentcontract::NewSubmittedExecution("task-1", "batch-1", "get_task");
  ASSERT_TRUE(submitted.has_value());
  const agentcontract::Execution execution = *submitted;
  json fresh{{"meta", json::object()}};
  // The first call creates agent_friendly inside the empty meta and reports the change; the next
  // call relies on the block it leaves behind.
  EXPECT_TRUE(applyDynamicExecution(&fresh, agentcontract::V2, execution));
  EXPECT_TRUE(fresh["meta"]["agent_friendly"].contains("execution"));
  EXPECT_FALSE(applyDynamicExecution(&fresh, agentcontract::V2, execution));  // already present
  EXPECT_FALSE(applyDynamicExecution(&fresh, agentcontract::V2, std::nullopt));

  // No error gives an empty code, a reason is used with its surrounding spaces trimmed, and an
  // error without a reason falls back to render_failed.
  struct Case {
    errors::Error err;
    std::string want;
  } cases[] = {
      {errors::Error{}, ""},
      {errors::NewValidation("x", {errors::WithReason(" jq_eval_error ")}), "jq_eval_error"},
      // Words alone name no reason.
      {errors::New("PARSE JQ EXPRESSION: bad"), "render_failed"},
      {errors::New("create output file: denied"), "render_failed"},
      {errors::New("boom"), "render_failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(dynamicOutputErrorCode(c.err), c.want) << c.err.Text();
}

}  // namespace
}  // namespace sellbox::cli
