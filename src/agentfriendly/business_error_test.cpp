/*
 * Runs literal payloads and texts through the detection functions and compares the resulting error
 * with an expected message, subreason, reason, server code and retry flag. The table tests send
 * their rows through expectError, which also checks what must hold for each found error: the
 * operation, the trimmed server key and a non-empty hint. The later tests cover what depends on
 * the tool, since its name decides whether a task list can fail a call and its name or input
 * schema changes the suggested actions.
 */
#include "agentfriendly/business_error.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "jsonstrict/json.hpp"

namespace sellbox::agentfriendly {
namespace {

using Json = nlohmann::ordered_json;

// RPCName stays the same while CLIName varies, so when two rows with the same text differ in
// outcome, the CLI name is the cause.
ir::Tool toolNamed(std::string cli) {
  ir::Tool tool;
  tool.CLIName = std::move(cli);
  tool.RPCName = "rpc_name";
  return tool;
}

// The ID is blank and the key is padded. expectError wants "server-key", so the padding must be
// gone by the time the key reaches the error.
ir::Product product() {
  ir::Product p;
  p.ID = "  ";
  p.ServerKey = " server-key ";
  return p;
}

// The defaults are assertions too: a row that leaves out code expects an empty ServerErrorCode,
// and a row that leaves out retryable expects no server verdict at all, which is not the same as
// false.
struct Want {
  std::string message;
  std::string subreason;
  std::string reason;
  std::string code = "";
  std::optional<bool> retryable = std::nullopt;
};

// A want of nullopt means the call must count as successful. The label is added to each failure
// message, so a failing table row can be told from its neighbours.
void expectError(const errors::Error& err, const std::optional<Want>& want, std::string_view label) {
  SCOPED_TRACE(label);
  if (!want) {
    EXPECT_FALSE(err) << err.Text();
    return;
  }
  // A failed ASSERT returns from this helper only, not from the calling test, so a table loop
  // still goes on to its next row. Both ASSERTs must come before the field checks, which
  // dereference the pointer.
  ASSERT_TRUE(err);
  const errors::Structured* s = err.Find();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Message, want->message);
  EXPECT_EQ(s->Subreason, want->subreason);
  EXPECT_EQ(s->Reason, want->reason);
  EXPECT_EQ(s->ServerDiag.ServerErrorCode, want->code);
  EXPECT_EQ(s->ServerDiag.ServerRetryable, want->retryable);
  // The error's own Retryable flag is compared only when the row expects a server verdict; in the
  // other rows its value is left open.
  if (want->retryable) {
    EXPECT_EQ(s->Retryable, *want->retryable);
  }
  EXPECT_EQ(s->Operation, "tools/call");
  EXPECT_EQ(s->ServerKey, "server-key");
  EXPECT_FALSE(s->Hint.empty());
}

// Several rows mark the edge of a rule. The text " FALSE " counts as false but the number 0 does
// not; status "-1" is a failure but the word "failed" is not; a failure under three nested data
// objects is found and one under four is not; lists are not entered. An errorDTO whose fields are
// blank or null is no failure.
TEST(BusinessErrorTest, PayloadRules) {
  struct Case {
    const char* payload;
    std::optional<Want> want;
  } cases[] = {
      {R"({"success":false})",
       Want{"MCP upstream rejected the request", "upstream_business_failed", "mcp_upstream_rejected"}},
      {R"({"success":" FALSE ","errorMsg":"Too many requests"})",
       Want{"Too many requests", "rate_limit", "mcp_rate_limited"}},
      // A limit is read from its code or its delay; its words count only
      // when no other code is given.
      {R"({"success":false,"errorCode":"TITLE_FORBIDDEN_WORD","errorMsg":"标题含禁用词：恒压限流阀"})",
       Want{"标题含禁用词：恒压限流阀", "upstream_business_failed", "mcp_upstream_rejected", "TITLE_FORBIDDEN_WORD"}},
      {R"({"success":false,"errorCode":"TOO_MANY_REQUESTS","errorMsg":"slow down"})",
       Want{"slow down", "rate_limit", "mcp_rate_limited", "TOO_MANY_REQUESTS"}},
      {R"({"success":false,"errorMsg":"busy","retryAfterMs":3000})", Want{"busy", "rate_limit", "mcp_rate_limited"}},
      {R"({"success":0})", std::nullopt},
      {R"({"errorDTO":{"code":"","message":null},"status":1})", std::nullopt},
      {R"({"errorDTO":{"errorCode":"E1"},"errorMsg":"item missing: not found"})",
       Want{"item missing: not found", "not_found", "mcp_resource_not_found", "E1"}},
      {R"({"status":-2,"msg":"denied"})", Want{"denied", "upstream_business_failed", "mcp_upstream_rejected", "-2"}},
      {R"({"status":"-1"})",
       Want{"MCP upstream rejected the request", "upstream_business_failed", "mcp_upstream_rejected", "-1"}},
      {R"({"status":"failed"})", std::nullopt},
      {R"({"error_info":" FAIL ","message":"bad url given"})",
       Want{"bad url given", "invalid_url", "mcp_upstream_rejected"}},
      {R"({"success":true,"data":{"data":{"data":{"success":false,"message":"deep"}}}})",
       Want{"deep", "upstream_business_failed", "mcp_upstream_rejected"}},
      {R"({"data":{"data":{"data":{"data":{"success":false}}}}})", std::nullopt},
      {R"({"result":[{"success":false}]})", std::nullopt},
      {R"({"ok":"false","message":"x","retryable":"true","traceId":"t-1"})",
       Want{"x", "upstream_business_failed", "mcp_upstream_rejected", "", true}},
      // The classification table runs in order: "key" beats "token".
      {R"({"success":false,"message":"invalid api key token"})",
       Want{"invalid api key token", "invalid_material_key", "mcp_upstream_rejected"}},
      {R"({"success":false,"message":"login expired"})", Want{"login expired", "auth_failed", "mcp_auth_failed"}},
      {R"([{"success":false}])", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    // The decode result is dereferenced without a check, so a new row must hold valid JSON. The
    // raw payload doubles as the label.
    Json payload = *jsonstrict::Decode(c.payload);
    expectError(DetectBusinessError(payload, product(), toolNamed("get-thing")), c.want, c.payload);
  }
}

// The same words can end differently. Forbidden in JSON quotes is a scalar and passes, while the
// bare word is an auth failure. "record not found" means a result that is not ready for
// query-result, but a missing resource for get-thing. "task not ready" alone is no failure. Unlike
// the payload rows, failures found by wording carry a server code such as RATE_LIMIT that the text
// does not spell out.
TEST(BusinessErrorTest, TextRules) {
  struct Case {
    const char* text;
    const char* tool;
    std::optional<Want> want;
  } cases[] = {
      {"Forbidden", "get-thing", Want{"Forbidden", "auth_failed", "mcp_auth_failed", "AUTH_FAILED"}},
      {R"("Forbidden")", "get-thing", std::nullopt},
      {"record not found", "query-result",
       Want{"record not found", "async_not_ready", "mcp_upstream_rejected", "ASYNC_NOT_READY", true}},
      {"record not found", "get-thing", Want{"record not found", "not_found", "mcp_resource_not_found", "NOT_FOUND"}},
      {"not found yet, not ready", "get-thing",
       Want{"not found yet, not ready", "async_not_ready", "mcp_upstream_rejected", "ASYNC_NOT_READY", true}},
      {"接口限流", "get-thing", Want{"接口限流", "rate_limit", "mcp_rate_limited", "RATE_LIMIT", true}},
      {"daily quota used", "get-thing",
       Want{"daily quota used", "quota_or_limit", "mcp_rate_limited", "QUOTA_OR_LIMIT"}},
      {"java.lang.NullPointerException", "get-thing",
       Want{"java.lang.NullPointerException", "upstream_error", "mcp_upstream_internal_error", "UPSTREAM_ERROR", true}},
      {"task not ready", "get-thing", std::nullopt},
      {"  ", "get-thing", std::nullopt},
      {R"( {"success": false, "message": "json inside"} )", "get-thing",
       Want{"json inside", "upstream_business_failed", "mcp_upstream_rejected"}},
  };
  for (const auto& c : cases) {
    expectError(DetectBusinessErrorText(c.text, product(), toolNamed(c.tool)), c.want, c.text);
  }
}

// The payload has no failure signal outside its list, so the outcome hangs on the tool name alone.
// One finished task does not hide the failed one.
TEST(BusinessErrorTest, TaskListFailureOnlyForTaskListTools) {
  Json payload = *jsonstrict::Decode(R"({"data":{"data":{"taskList":[
      {"status":2,"output":"{\"productId\":9}"},
      {"status":-1,"errorMsg":"image too small"}]}}})");
  // The name is spelled with underscores here and with dashes in the last check, so both forms
  // must be recognised as a task list tool.
  errors::Error err = DetectBusinessError(payload, product(), toolNamed("list_task_list"));
  expectError(err, Want{"image too small", "async_task_failed", "mcp_upstream_rejected"}, "task list");
  // The failed entry has only an errorMsg, so its summary holds just "message"; the finished task
  // adds nothing to the failures.
  EXPECT_EQ(err.Find()->ServerDiag.TechnicalDetail, R"({"failures":[{"message":"image too small"}]})");
  EXPECT_TRUE(err.Find()->Actions.empty());

  // The status of -1 sits inside a list entry, and for a tool that is not a task list tool it does
  // not fail the call.
  expectError(DetectBusinessError(payload, product(), toolNamed("get-thing")), std::nullopt, "other tool");

  // A walk signal wins over the task list.
  payload["success"] = false;
  expectError(DetectBusinessError(payload, product(), toolNamed("list-task-list")),
              Want{"MCP upstream rejected the request", "upstream_business_failed", "mcp_upstream_rejected"},
              "walk first");
}

// One payload goes to two tools and the subreason comes from the message, so differences in hint
// and actions can come only from the tool.
TEST(BusinessErrorTest, HintsAndActionsFollowSubreasonAndTool) {
  Json payload = *jsonstrict::Decode(R"({"success":false,"message":"wrox key invalid"})");
  errors::Error generationErr = DetectBusinessError(payload, product(), toolNamed("ulvo-product-generate-by-material"));
  errors::Error otherErr = DetectBusinessError(payload, product(), toolNamed("get-thing"));
  // Find returns a raw pointer, so both errors are kept in named variables for as long as the
  // pointers are used.
  const errors::Structured* generation = generationErr.Find();
  const errors::Structured* other = otherErr.Find();
  ASSERT_NE(generation, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(generation->Subreason, "invalid_material_key");
  EXPECT_EQ(generation->Actions.size(), 2u);
  EXPECT_TRUE(other->Actions.empty());
  EXPECT_NE(generation->Hint, other->Hint);
}

// The message comes out trimmed even though the text arrives with blanks on both sides.
TEST(BusinessErrorTest, ToolFlaggedErrorIsRejection) {
  errors::Error err = ToolResultError("  upstream said no ", product(), toolNamed("get-thing"));
  expectError(err, Want{"upstream said no", "upstream_business_failed", "mcp_upstream_rejected"}, "isError");
  // Pins the exit code for an upstream rejection, so a changed mapping shows up here.
  EXPECT_EQ(errors::ExitCode(err), 11);
}

TEST(BusinessErrorTest, AQuotaRefusalAsksForFewerItemsOnlyOfAToolThatTakesACount) {
  const Json payload = *jsonstrict::Decode(R"({"success":false,"message":"daily quota used"})");
  ir::Tool counted = toolNamed("get-thing");
  // The schema has to be set before its Properties can be reached through the arrow on the next
  // line. toolNamed leaves it unset, which is the state of the second tool.
  counted.InputSchema = ir::Schema{};
  counted.InputSchema->Properties["totalCount"].Type = "integer";
  const errors::Error with = DetectBusinessError(payload, product(), counted);
  const errors::Error without = DetectBusinessError(payload, product(), toolNamed("get-thing"));
  ASSERT_TRUE(with.Find() && without.Find());
  // Both lists must have entries: front() on an empty one is undefined, and the loop at the end
  // would pass without checking anything.
  ASSERT_FALSE(with.Find()->Actions.empty() || without.Find()->Actions.empty());
  // With a count parameter the first action must name the flag with its dashes; without one, the
  // bare name may not appear in any action either.
  EXPECT_NE(with.Find()->Actions.front().find("--totalCount"), std::string::npos);
  for (const auto& action : without.Find()->Actions) EXPECT_EQ(action.find("totalCount"), std::string::npos) << action;
}

}  // namespace
}  // namespace sellbox::agentfriendly
