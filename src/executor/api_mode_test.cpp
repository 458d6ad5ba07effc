/*
 * Runs both call paths, the API envelope and MCP JSON-RPC, against a fake HTTP layer that picks
 * its reply by tool name, and checks the helpers that name tools and classify replies on their
 * own. A test that sends builds an Invocation, makes a client over the fake, then reads either the
 * result or the failure's error and partial result. The fake records its calls in order, so tests
 * can tell which names were tried and how often. Within one test, handlers are replaced and the
 * record is cleared between steps, so those steps depend on their order.
 */
#include "executor/api_mode.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "executor/runner_fake_test.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::executor {
namespace {

using testing::FakeHTTP;
using testing::Json;
using testing::ok;
using testing::rpcText;

// The padding around the domain name makes trimming visible: the fallback test expects
// "shop-domain" in the request body. No idempotency-key parameter is set, so a test that needs one
// has to set both Tool.IdempotencyKeyParam and the matching entry in Params.
Invocation invocation(std::string rpc, std::string cli) {
  Invocation inv;
  inv.Product.ID = "shop";
  inv.Product.DomainName = " shop-domain ";
  inv.Product.CallType = "api";
  inv.Product.Endpoint = "https://tools.example/mcp";
  inv.Tool.RPCName = std::move(rpc);
  inv.Tool.CLIName = std::move(cli);
  inv.Params = Json{{"id", 1}};
  return inv;
}

TEST(APIMode, NamesAndRequestID) {
  ir::Tool tool;
  tool.RPCName = " get_order ";
  tool.CLIName = "get-order";
  tool.IdempotencyKeyParam = "key";
  EXPECT_EQ(APIToolCallName(tool), "get_order");
  EXPECT_EQ(APIFallbackToolName(tool), "get-order");
  Json params = {{"key", "  k-1 "}};
  EXPECT_EQ(APIRequestID(&params, tool), "k-1");
  // A number under the key parameter gives no request ID; it is not turned into the text "7".
  params["key"] = 7;
  EXPECT_EQ(APIRequestID(&params, tool), "");
  EXPECT_EQ(APIRequestID(nullptr, tool), "");
  // The RPC name is still " get_order " with its blanks, so the comparison has to trim before it
  // finds the two names equal and leaves no second name to try.
  tool.CLIName = "get_order";
  EXPECT_EQ(APIFallbackToolName(tool), "");
  tool.RPCName = "";
  EXPECT_EQ(APIToolCallName(tool), "get_order");
}

// The match is a prefix test, so "tool unknown" fails although both words are there. Under
// "content" a later block counts too: the first text is "x" and the second one decides. A message
// nested below "data" and a bare array of strings are not searched.
TEST(APIMode, UnknownToolPayloads) {
  struct {
    const char* data;
    bool unknown;
  } cases[] = {
      {R"("  Unknown Tool: x")", true},     {R"({"msg":"unknown tool foo"})", true},
      {R"({"errorMsg":"UNKNOWN TOOL"})", true}, {R"({"content":[{"text":"x"},{"text":"unknown tool y"}]})", true},
      {R"({"message":"tool unknown"})", false}, {R"({"data":{"message":"unknown tool"}})", false},
      {R"(["unknown tool"])", false},
  };
  for (const auto& c : cases) {
    Json data = Json::parse(c.data);
    EXPECT_EQ(APIUnknownToolPayload(&data), c.unknown) << c.data;
  }
  EXPECT_FALSE(APIUnknownToolPayload(nullptr));
  // The blank "data" string does not count as a message, so the text comes from "message",
  // trimmed.
  Json data = Json::parse(R"({"data":"  ","message":" unknown tool: a "})");
  errors::Error e = APIUnknownToolError(&data, invocation("a", "a"));
  EXPECT_EQ(e.Self()->Message, "unknown tool: a");
  EXPECT_EQ(e.Self()->Reason, "mcp_resource_not_found");
  EXPECT_EQ(e.Self()->Subreason, "unknown_tool");
  const errors::Error bare = APIUnknownToolError(nullptr, invocation("a", "a"));
  EXPECT_EQ(bare.Self()->Message, "unknown tool");
}

TEST(APIMode, BusinessErrors) {
  Invocation inv = invocation("t", "t");
  transport::APIToolCallResult reply;
  reply.Code = 401;
  reply.Category = " Unauthorized ";
  // The server's explicit false has to stay distinct from no answer at all: Retryable is false in
  // both cases, and retryableSet tells them apart.
  reply.Retryable = false;
  reply.Message = "  token expired ";
  errors::Error e = APIBusinessError(&reply, inv);
  const errors::Structured* s = e.Self();
  EXPECT_EQ(s->Reason, "mcp_auth_failed");
  EXPECT_EQ(errors::ExitCode(e), 11);
  EXPECT_EQ(s->ServerDiag.ServerErrorCode, "401");
  EXPECT_EQ(s->ServerDiag.TechnicalDetail, "Unauthorized");
  EXPECT_FALSE(s->Retryable);
  EXPECT_TRUE(s->retryableSet);
  EXPECT_EQ(s->Message, "token expired");
  EXPECT_EQ(s->UpstreamMessage, "token expired");

  transport::APIToolCallResult bare;
  // An empty alternative message counts as none, so the error falls back to the generic text.
  bare.MessageAlt = "";
  const errors::Error upstream = APIBusinessError(&bare, inv);
  EXPECT_EQ(upstream.Self()->Message, "MCP upstream rejected the request");
  EXPECT_EQ(upstream.Self()->Reason, "mcp_upstream_rejected");
  // The category alone, with no code or message, moves the reason from mcp_upstream_rejected to
  // mcp_rate_limited.
  bare.Category = "quota";
  bare.Retryable = true;
  const errors::Error quota = APIBusinessError(&bare, inv);
  EXPECT_EQ(quota.Self()->Reason, "mcp_rate_limited");
  EXPECT_TRUE(quota.Self()->Retryable);
  const errors::Error none = APIBusinessError(nullptr, inv);
  EXPECT_EQ(none.Self()->Reason, "mcp_upstream_rejected");
}

TEST(MCPMode, BusinessErrorsInContent) {
  Invocation inv = invocation("t", "t");
  // Appends an image block whose text is a failure envelope after the given texts. Each result
  // built here therefore also checks that blocks of another type are ignored, and result({}) holds
  // nothing but that block.
  auto result = [](std::vector<std::string> texts, bool isError = false) {
    transport::ToolCallResult r;
    for (auto& t : texts) r.Content.push_back({"text", t});
    r.Content.push_back({"image", R"({"success":false})"});
    r.IsError = isError;
    return r;
  };
  // In the "errorMsg" row the first text is not JSON and must not end the search, because the
  // failure sits in the second block. In the last row no envelope exists at all, and the isError
  // flag alone turns the plain text into the failure's message.
  struct {
    const char* name;
    transport::ToolCallResult r;
    const char* message;  // nullptr: no failure
  } cases[] = {
      {"plain success", result({R"({"success":true,"data":1})"}), nullptr},
      {"only a non-text block fails", result({}), nullptr},
      {"errorMsg", result({"not json at all", R"({"success":false,"errorMsg":"shop closed","code":"E1"})"}),
       "shop closed"},
      {"isError with plain text", result({"quota exhausted for today"}, true), "quota exhausted for today"},
  };
  for (auto& c : cases) {
    errors::Error e = DetectMCPBusinessError(&c.r, inv);
    if (c.message == nullptr) {
      EXPECT_FALSE(e) << c.name << ": " << e.Text();
    } else {
      ASSERT_TRUE(e) << c.name;
      EXPECT_EQ(e.Find()->Message, c.message) << c.name;
      EXPECT_EQ(e.Find()->Reason, "mcp_upstream_rejected") << c.name;
    }
  }
  EXPECT_FALSE(DetectMCPBusinessError(nullptr, inv));
  // Numbers no double can hold pass the text check and are caught by the
  // exact decoding; an errorCode alone names the code.
  transport::ToolCallResult big = result({R"({"success":false,"n":1e400,"errorCode":"E9"})"});
  // The envelope has no message, so the generic text is used with the code after a colon, here E9.
  errors::Error e = DetectMCPBusinessError(&big, inv);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Find()->Message, "MCP upstream rejected the request: E9");
}

TEST(APIMode, FallbackToCLINameAndSuccessMeta) {
  auto http = std::make_shared<FakeHTTP>();
  // This reply succeeds and only its data says the tool is unknown, which is enough to start the
  // second call under the CLI name.
  http->byTool["get_order"] = [](const FakeHTTP::Call&) {
    return ok(Json{{"success", true}, {"data", "unknown tool get_order"}});
  };
  http->byTool["get-order"] = [](const FakeHTTP::Call&) {
    // The body is written as raw text because the 23-digit n fits no 64-bit integer. The metadata
    // fields are awkward too: the trace ID is padded and has to be trimmed, and the empty
    // "requestId" has to give way to "request_id".
    return transport::HTTPResponse{200, {}, R"({"success":true,"data":{"n":12345678901234567890123},"traceId":" tr ",
                                              "requestId":"","request_id":"rq-2"})", ""};
  };
  auto client = testing::clientFor(http);
  Invocation inv = invocation("get_order", "get-order");
  auto r = ExecuteAPICall({}, *client, inv, {});
  ASSERT_TRUE(r.has_value()) << r.error().Error.Text();
  EXPECT_EQ(http->tools(), (std::vector<std::string>{"get_order", "get-order"}));
  EXPECT_EQ((*http->calls[0].body)["params"]["domainName"], "shop-domain");
  EXPECT_EQ(r->RemoteMeta->dump(), R"({"trace_id":"tr","request_id":"rq-2"})");
  // All 23 digits must come back; a decoder that went through a double would round them.
  EXPECT_EQ(jsonstrict::Encode(*r->Payload), R"({"n":12345678901234567890123})");
  // The raw request is that of the second call, the one that produced the payload, not that of the
  // rejected first name.
  EXPECT_EQ(r->RawRequest, http->calls[1].request.body);
  EXPECT_EQ(r->Diagnostics.Mode, "live");
}

TEST(APIMode, FailuresKeepRawExchange) {
  auto http = std::make_shared<FakeHTTP>();
  Invocation inv = invocation("get_order", "get-order");
  auto client = testing::clientFor(http);

  // Both names unknown with success true: the second reply's message.
  http->byTool["get_order"] = [](const FakeHTTP::Call&) { return ok(Json{{"success", false}, {"data", "unknown tool a"}}); };
  // The first name answers success false this time, yet its unknown-tool data still leads to this
  // second call.
  http->byTool["get-order"] = [](const FakeHTTP::Call&) {
    return ok(Json{{"success", true}, {"data", {{"msg", "unknown tool b"}}}});
  };
  auto r = ExecuteAPICall({}, *client, inv, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Error.Find()->Message, "unknown tool b");
  EXPECT_FALSE(r.error().Partial.RawResponse.empty());
  // The partial result keeps the raw response for diagnosis but no payload, so a caller cannot
  // take the refused reply's data for a result.
  EXPECT_FALSE(r.error().Partial.Payload.has_value());

  // The second reply fails: a business error from its category.
  http->byTool["get-order"] = [](const FakeHTTP::Call&) {
    return ok(Json{{"success", false}, {"category", "not_found"}, {"data", "unknown tool b"}});
  };
  r = ExecuteAPICall({}, *client, inv, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Error.Find()->Reason, "mcp_resource_not_found");
  // The data still says "unknown tool b", but with success false on the second reply the category
  // decides. The empty subreason shows that the unknown-tool error was not used, although both
  // paths give the same reason.
  EXPECT_TRUE(r.error().Error.Find()->Subreason.empty());

  // Same names: one call only.
  http->calls.clear();
  // The padded CLI name equals the RPC name once trimmed, so there is no fallback name.
  Invocation same = invocation("get_order", " get_order ");
  http->byTool["get_order"] = [](const FakeHTTP::Call&) { return ok(Json{{"success", true}, {"data", "unknown tool"}}); };
  r = ExecuteAPICall({}, *client, same, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Error.Find()->Subreason, "unknown_tool");
  // The two earlier runs made two calls each; the record was cleared after them, so this counts
  // the last run alone.
  EXPECT_EQ(http->calls.size(), 1u);

  // A transport failure is wrapped and carries only the invocation.
  http->byTool["get_order"] = [](const FakeHTTP::Call& c) {
    return transport::HTTPResponse{403, {}, "denied", c.request.url};
  };
  r = ExecuteAPICall({}, *client, same, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Error.Find()->Reason, "mcp_auth_failed");
  EXPECT_TRUE(r.error().Partial.RawRequest.empty());
}

TEST(CallOptions, WritesAreRetriedOnlyWithAnIdempotencyKey) {
  auto http = std::make_shared<FakeHTTP>();
  // Each request gets a 503, so the number of recorded calls shows directly how often the
  // transport repeated it.
  http->fallback = [](const FakeHTTP::Call& c) { return transport::HTTPResponse{503, {}, "busy", c.request.url}; };
  auto client = testing::clientFor(http);
  Invocation write = invocation("delete_order", "delete-order");
  write.Product.CallType = "mcp";
  auto r = ExecuteMCPCall({}, *client, write, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Error.Find()->Reason, "mcp_upstream_internal_error");
  // A 503 does not prove that the delete had no effect. Without a key a second send could apply it
  // twice, so the transport must stop after one call.
  EXPECT_EQ(http->calls.size(), 1u);

  http->calls.clear();
  write.Tool.IdempotencyKeyParam = "requestKey";
  // The parameter name on the tool and its value in Params work together: the value "rk-1" allows
  // the repeats and also travels as the Idempotency-Key header.
  write.Params = Json{{"requestKey", "rk-1"}};
  (void)ExecuteMCPCall({}, *client, write, {});
  // Three calls are the first attempt and two retries.
  EXPECT_EQ(http->calls.size(), 3u);
  EXPECT_EQ(transport::HeaderValue(http->calls[0].request.headers, "Idempotency-Key"), "rk-1");

  http->calls.clear();
  Invocation read = invocation("get_order", "get-order");
  (void)ExecuteMCPCall({}, *client, read, {});
  // A call that changes nothing gets the same three attempts with no key set.
  EXPECT_EQ(http->calls.size(), 3u);
}

}  // namespace
}  // namespace sellbox::executor
