// Pins the gateway runner: proxy replies mapped to reasons, retries and address moves, request bytes, exact
// large numbers, local answers that send nothing, cancellation, the seed route's stale mark and probe, and a
// write leaving only under its claimed ticket. RunnerTest runs against a FakeGateway at two addresses.
#include "backend/kestrel/calls/runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "backend/kestrel/testing_fakes.hpp"
#include "errors/error.hpp"
#include "executor/write_outcome.hpp"
#include "jsonstrict/json.hpp"
#include "writeclaim/test_support.hpp"
#include "backend/kestrel/test_support.hpp"

namespace sellbox::backend::kestrel {
namespace {

using testing::FakeAuth;
using testing::FakeGateway;
using Json = nlohmann::ordered_json;
using Reply = FakeGateway::Reply;
using namespace std::chrono_literals;

using testing::kFirst;
using testing::kSecond;

// Idempotent and Sensitive stay at their defaults, so a test that needs them sets them itself. The
// group gives command paths such as "ulvo.order.list-orders".
ir::Tool orderTool(std::string cli, std::string rpc) {
  ir::Tool t;
  t.CLIName = std::move(cli);
  t.RPCName = std::move(rpc);
  t.Group = "order";
  return t;
}

// Every call gets the same product; a test that needs another domain changes it afterwards.
executor::Invocation invocationOf(ir::Tool t, Json params = Json::object()) {
  executor::Invocation inv;
  inv.Product.ID = "ulvo";
  inv.Product.DomainName = "veltrix__ulvo-order-server";
  inv.Tool = std::move(t);
  inv.Params = std::move(params);
  return inv;
}

// Apart from their names the two tools are alike, so it is the names that make this one a read and
// the next one a write.
executor::Invocation readCall() { return invocationOf(orderTool("list-orders", "list_orders")); }
executor::Invocation writeCall() { return invocationOf(orderTool("update-price", "update_price")); }

// A call as the door sends it: a write under the ticket of the request the
// runner builds for it, a read as it is.
executor::RunResult send(Runner& runner, executor::Invocation inv) {
  if (!executor::IsRemoteWrite(inv.Tool, inv.Params)) return runner.Run(ctx::Context(), std::move(inv));
  // The request is built from the invocation before it is moved into RunWrite, and the ticket
  // claims that request. RunWrite refuses a ticket whose tool or arguments differ, so both have to
  // come from the same `inv`.
  const executor::Request request = runner.RequestOf(ctx::Context(), inv);
  auto ticket = writeclaim::testing::ClaimedForTest(
      executor::OutgoingOf(inv.Tool, request, writeclaim::NameRequest(inv.Tool.RPCName, *request.Arguments)));
  return runner.RunWrite(ctx::Context(), std::move(inv), std::move(ticket));
}

// Gives an empty record for a success or for an error without structure, so a failed expectation
// prints a mismatch instead of reading through null. Otherwise the reference points into `result`,
// which must outlive it.
const errors::Structured& record(const executor::RunResult& result) {
  static const errors::Structured none;
  if (result) return none;
  const errors::Structured* s = result.error().Error.Find();
  return s ? *s : none;
}

// A clean environment: no trace context and an empty HOME, so calls carry
// no trace unless a test sets one.
class RunnerTest : public testing::HomeDirTest {
 protected:

  std::shared_ptr<Runner> runner(std::shared_ptr<transport::HTTPClient> client = nullptr,
                                 std::shared_ptr<auth::AuthSource> credentials = nullptr) {
    // Null arguments fall back to the fixture's fakes as they are at this moment, so a test that
    // replaces `gateway` must do so before calling this. The short pause keeps tests with several
    // attempts quick.
    return newRunnerWithURLs({kFirst, kSecond}, credentials ? credentials : auth, 0ms,
                             {WithHTTPClient(client ? client : gateway), WithAttemptPause(1ms)});
  }
  // With the same reply at both addresses, the number of requests shows how often the runner sent,
  // whichever address it chose.
  void serveBoth(const Reply& reply) {
    gateway->Serve(kFirst, {reply});
    gateway->Serve(kSecond, {reply});
  }

  // A test that counts requests case by case puts a new fake here, since the list of requests
  // grows over the life of one gateway.
  std::shared_ptr<FakeGateway> gateway = std::make_shared<FakeGateway>();
  std::shared_ptr<FakeAuth> auth = std::make_shared<FakeAuth>();
};

// Runs each reply once as a read and once as a write, because the two differ in what may be sent
// again. With two addresses, a refused read is sent 4 times and a refused write 2 times, while a
// time-out gives 4 for the read and 1 for the write: the gateway may already have carried the
// write out.
TEST_F(RunnerTest, ProxyRepliesMapToReasonsRetriesAndAddressMoves) {
  constexpr const char* kRetryHint = "longer --timeout";
  constexpr const char* kUnknownHint = "completion is unknown";
  struct Case {
    const char* name;
    Reply reply;
    const char* reason;  // "" for success
    int exitCode;
    bool retryableRead;
    bool retryableWrite;  // only a call that never reached a gateway
    std::size_t sentRead;   // both addresses serve the same reply
    std::size_t sentWrite;
    const char* hintRead = nullptr;
    const char* hintWrite = nullptr;
  } cases[] = {
      {"success", {200, R"({"success":true,"data":{"items":[1]}})"}, "", 0, false, false, 1, 1},
      {"no data", {200, R"({"success":true})"}, "empty_tool_result", 10, true, false, 1, 1, "Retry the command",
       kUnknownHint},
      {"null data", {200, R"({"success":true,"data":null})"}, "empty_tool_result", 10, true, false, 1, 1},
      {"undecodable body", {200, "<html>oops"}, "decode_envelope_error", 12, false, false, 2, 1},
      {"envelope failure", {200, R"({"success":false,"error":{"code":"E1"}})"}, "gateway_error", 12, false, false, 1, 1},
      {"envelope upstream time-out", {200, R"({"success":false,"error":"upstream timeout after 30s"})"},
       "upstream_timeout", 10, true, false, 2, 1, kRetryHint, kUnknownHint},
      {"5xx upstream time-out", {502, "java.net.SocketTimeoutException: ReadTimeoutException"}, "upstream_timeout",
       10, true, false, 2, 1},
      {"business failure", {200, R"({"success":true,"data":{"status":-2,"msg":"denied"}})"},
       "mcp_upstream_rejected", 11, false, false, 1, 1},
      // The reply's own "retryable" survives the unwrapped envelope, the
      // gateway's failure and a tool result's text item alike.
      {"retryable business envelope", {200, R"({"success":true,"data":{"success":false,"errorMsg":"busy","retryable":true}})"},
       "mcp_upstream_rejected", 11, true, true, 1, 1},
      {"retryable envelope failure", {200, R"({"success":false,"error":{"code":"E1","retryable":true}})"},
       "gateway_error", 12, true, true, 1, 1},
      {"retryable text result",
       {200, R"({"success":true,"data":{"content":[{"type":"text","text":"{\"success\":false,\"msg\":\"busy\",\"retryable\":\"true\"}"}]}})"},
       "mcp_upstream_rejected", 11, true, true, 1, 1},
      {"retryable structured result",
       {200, R"({"success":true,"data":{"structuredContent":{"success":false,"msg":"busy","retryable":true}}})"},
       "mcp_upstream_rejected", 11, true, true, 1, 1},
      {"retryable service reply in the result",
       {200, R"({"success":true,"data":{"success":false,"msg":"busy","data":{"x":1},"retryable":true}})"},
       "mcp_upstream_rejected", 11, true, true, 1, 1},
      {"tool result flagged as error",
       {200, R"({"success":true,"data":{"isError":true,"content":[{"type":"text","text":"bad input"}]}})"},
       "mcp_upstream_rejected", 11, false, false, 1, 1},
      {"401", {401, "no"}, "gateway_auth_rejected", 20, false, false, 1, 1},
      {"403", {403, "no"}, "gateway_auth_rejected", 20, false, false, 1, 1},
      {"503", {503, "busy"}, "gateway_http_error", 13, true, false, 2, 1},
      {"404", {404, "missing"}, "gateway_http_error", 13, false, false, 1, 1},
      {"refused", {0, "", transport::NetOp::kDial}, "gateway_unreachable", 13, true, true, 4, 2},
      // A read the link lost is sent again as it was; a write never.
      {"reset", {0, "", transport::NetOp::kReset}, "gateway_transport_error", 13, true, false, 4, 1},
      {"no reply", {0, "", transport::NetOp::kNoReply}, "gateway_transport_error", 13, true, false, 4, 1},
      {"client time-out", {0, "", transport::NetOp::kTimeout}, "gateway_timeout", 10, true, false, 4, 1, kRetryHint,
       kUnknownHint},
  };
  for (const auto& c : cases) {
    for (const bool mutating : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (mutating ? " (mutating)" : " (read-only)"));
      // Starts the request count at zero for this reply and this kind of call.
      gateway = std::make_shared<FakeGateway>();
      serveBoth(c.reply);
      // Goes through send so that the write has its ticket; without one it would fail before the
      // reply under test was served.
      auto result = send(*runner(), mutating ? writeCall() : readCall());
      EXPECT_EQ(gateway->requests.size(), mutating ? c.sentWrite : c.sentRead);
      if (std::string_view(c.reason).empty()) {
        ASSERT_TRUE(result) << result.error().Error.Text();
        EXPECT_EQ(result->Diagnostics.Mode, "live");
        EXPECT_EQ(result->Diagnostics.Mutating, mutating);
        // The raw response is the whole envelope as received, even though the payload is only its
        // data.
        EXPECT_EQ(result->RawResponse, c.reply.body);
        continue;
      }
      ASSERT_FALSE(result);
      EXPECT_EQ(record(result).Reason, c.reason);
      EXPECT_EQ(errors::ExitCode(result.error().Error), c.exitCode);
      // The same reply can be retryable for a read and not for a write. "no data" is such a case:
      // repeating the read is harmless, but the write may have taken effect.
      EXPECT_EQ(record(result).Retryable, mutating ? c.retryableWrite : c.retryableRead);
      // A row without a hint leaves the pointer null, and the check is skipped.
      if (const char* hint = mutating ? c.hintWrite : c.hintRead) {
        EXPECT_NE(record(result).Hint.find(hint), std::string::npos) << record(result).Hint;
      }
      // A failure still names the call it belongs to, so a caller can report it without keeping
      // its own copy.
      EXPECT_EQ(result.error().Partial.Invocation.Tool.RPCName, mutating ? "update_price" : "list_orders");
    }
  }
}

// Fixes the exact bytes and headers of a read, then the result fields taken from the same
// exchange. The body is compared as text, since key order and escaping are part of the format.
TEST_F(RunnerTest, RequestFormatAndRawResult) {
  serveBoth({200, R"({"success":true,"data":{"ok":true}})"});
  auto result = runner()->Run(ctx::Context(), invocationOf(orderTool("list-orders", "list_orders"), {{"q", "<a&b>"}}));
  ASSERT_TRUE(result);
  ASSERT_EQ(gateway->requests.size(), 1u);
  const auto& request = gateway->requests.front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, std::string(kFirst) + "/mcp/proxy");
  EXPECT_EQ(transport::HeaderValue(request.headers, "Content-Type"), "application/json");
  EXPECT_EQ(transport::HeaderValue(request.headers, "Accept"), "application/json");
  EXPECT_FALSE(transport::HeaderValue(request.headers, "Authorization").empty());
  EXPECT_FALSE(request.redirect_policy);
  // Sorted keys, HTML-escaped text, and no trace key without a trace.
  EXPECT_EQ(request.body, R"({"arguments":{"q":"\u003ca\u0026b\u003e"},"name":"list_orders"})");
  // The caller is shown the same bytes that went to the gateway.
  EXPECT_EQ(result->RawRequest, request.body);
  // The payload is the envelope's data member, without the "success" wrapper.
  EXPECT_EQ(*result->Payload, Json({{"ok", true}}));
  EXPECT_EQ(result->Diagnostics.Endpoint, std::string(kFirst) + "/mcp/proxy");
  EXPECT_EQ(result->Diagnostics.Path, "ulvo.order.list-orders");
  EXPECT_EQ(result->Diagnostics.Command, "sellbox ulvo order list-orders");
  EXPECT_EQ(result->Diagnostics.SourceKind, "kestrel-gateway");

  // Set only after the first call, whose exact body shows that no trace key appears without a
  // context. A new runner then picks the variable up.
  setenv("TARVO_TRACE_CONTEXT", R"({"agentId":"agent-1","traceId":"t-1"})", 1);
  ASSERT_TRUE(runner()->Run(ctx::Context(), readCall()));
  // Decoded here because only the trace member matters; the byte format was checked above.
  auto body = jsonstrict::Decode(gateway->requests.back().body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["trace"], Json({{"agentId", "agent-1"}, {"traceId", "t-1"}}));
}

TEST_F(RunnerTest, LargeIdentifiersStayExact) {
  // Above 2^53 (and one above 2^64) where a double would lose digits.
  serveBoth({200, R"({"success":true,"data":{"tradeList":[{"id":9007199254740993,"masterId":18446744073709551617}],)"
                  R"("productId":12345678901234567891}})"});
  ir::Tool tradeList = orderTool("list-trade-list-mcp", "list_trade_list_mcp");
  tradeList.Group = "trade";
  auto result = runner()->Run(
      ctx::Context(),
      invocationOf(tradeList, {{"fieldName_0", {{"tradeId", 9007199254740993LL}, {"tradeIds", {9007199254740993LL, "x"}}}}}));
  ASSERT_TRUE(result) << result.error().Error.Text();
  auto sent = jsonstrict::Decode(gateway->requests.front().body);
  ASSERT_TRUE(sent);
  // The argument was given as a number and leaves as a string, so a receiver that reads numbers as
  // doubles cannot round it.
  EXPECT_EQ((*sent)["arguments"]["fieldName_0"]["tradeId"], "9007199254740993");
  // Ids inside a list are converted one by one, and an entry that is already text stays as it was.
  EXPECT_EQ((*sent)["arguments"]["fieldName_0"]["tradeIds"], Json({"9007199254740993", "x"}));
  const Json& trade = (*result->Payload)["tradeList"][0];
  // The reply's ids become strings as well, including the one beyond 64 bits on the next line.
  EXPECT_EQ(trade["id"], "9007199254740993");
  EXPECT_EQ(trade["masterId"], "18446744073709551617");
  // Every other tool keeps its numbers exact too, as numbers.
  EXPECT_EQ(jsonstrict::Encode((*result->Payload)["productId"]), "12345678901234567891");

  auto other = runner()->Run(ctx::Context(), invocationOf(orderTool("get-order", "get_order"), {{"tradeId", 9007199254740993LL}}));
  ASSERT_TRUE(other);
  // Searching the raw body for unquoted digits shows the number was sent as a number; decoding
  // first could hide a change of type.
  EXPECT_NE(gateway->requests.back().body.find(R"("tradeId":9007199254740993)"), std::string::npos);
  // The same reply under another tool keeps the id a number, so the conversion depends on the tool
  // and not on the field name alone.
  EXPECT_EQ(jsonstrict::Encode((*other->Payload)["tradeList"][0]["id"]), "9007199254740993");
}

// The same tool name and the same time-out give different counts, so the flags decide. Setting
// Idempotent to false or Sensitive to true is each enough to stop at 1 request, even for a list
// command; Idempotent set to true allows all 4.
TEST_F(RunnerTest, OneVerdictDecidesRetries) {
  ir::Tool notIdempotent = orderTool("list-orders", "list_orders");
  notIdempotent.Idempotent = false;
  ir::Tool sensitive = orderTool("list-orders", "list_orders");
  sensitive.Sensitive = true;
  ir::Tool readOnly = orderTool("list-orders", "list_orders");
  readOnly.Idempotent = true;
  struct Case {
    const char* name;
    ir::Tool t;
    std::size_t sent;
  } cases[] = {{"idempotent false", notIdempotent, 1}, {"sensitive", sensitive, 1}, {"declared read-only", readOnly, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway = std::make_shared<FakeGateway>();
    serveBoth({0, "", transport::NetOp::kTimeout});
    // send asks IsRemoteWrite about the flagged tool and adds a ticket where that says write, so
    // the test need not know which cases count as one.
    auto result = send(*runner(), invocationOf(c.t));
    EXPECT_EQ(gateway->requests.size(), c.sent);
    EXPECT_EQ(record(result).Reason, "gateway_timeout");
  }
}

// A write may move on to the second address here because a refused connection means the first
// gateway never received it.
TEST_F(RunnerTest, SecondAddressAnswersAfterFirstIsUnreachable) {
  gateway->Refuse(kFirst);
  gateway->Serve(kSecond, {{200, R"({"success":true,"data":{"ok":1}})"}});
  auto result = send(*runner(), writeCall());
  ASSERT_TRUE(result) << result.error().Error.Text();
  // One refused attempt and one answered, so the write reached a gateway once.
  EXPECT_EQ(gateway->requests.size(), 2u);
  EXPECT_EQ(result->Diagnostics.Endpoint, std::string(kSecond) + "/mcp/proxy");

  // A read-only call that times out at the first address gets its answer
  // from the second one.
  gateway = std::make_shared<FakeGateway>();
  // Unlike a write, a read may be sent again although the first gateway could have handled it.
  gateway->Serve(kFirst, {{0, "", transport::NetOp::kTimeout}});
  gateway->Serve(kSecond, {{200, R"({"success":true,"data":{"ok":1}})"}});
  EXPECT_TRUE(runner()->Run(ctx::Context(), readCall()));
  EXPECT_EQ(gateway->requests.size(), 2u);
}

// Covers the answers the runner gives by itself: a dry run, a dry run with a window notice, the
// terminal page of an exhausted window, and a skipped deprecated call. The check at the end holds
// for all of them together.
TEST_F(RunnerTest, LocalAnswersSendNothing) {
  // Dry run: no credentials needed, the first address shown.
  auto dryRunner = newRunnerWithURLs({kFirst, kSecond}, nullptr, 0ms, {WithHTTPClient(gateway)});
  // A write goes through plain Run without a ticket here, which works because a dry run sends
  // nothing.
  executor::Invocation dry = writeCall();
  dry.DryRun = true;
  auto preview = dryRunner->Run(ctx::Context(), dry);
  ASSERT_TRUE(preview) << preview.error().Error.Text();
  EXPECT_EQ((*preview->Preview)["endpoint"], std::string(kFirst) + "/mcp/proxy");
  EXPECT_EQ((*preview->Preview)["rpc_name"], "update_price");
  EXPECT_EQ(preview->Diagnostics.Mode, "dry_run");
  // The preview still says that the real call would change something.
  EXPECT_TRUE(preview->Diagnostics.Mutating);

  // An exhausted message window: the dry run still previews, with the
  // window notice; without dry run the local terminal page answers.
  ir::Tool messages = orderTool("list-conversation-msg", "query_conversation_msg");
  // The old time stamp with `forward` false asks for messages further back than the window
  // reaches, which is what makes the window exhausted.
  const Json old = {{"conversationId", "c-1"}, {"limitTimeStamp", 1000}, {"forward", false}};
  executor::Invocation windowDry = invocationOf(messages, old);
  windowDry.DryRun = true;
  auto windowPreview = runner()->Run(ctx::Context(), windowDry);
  ASSERT_TRUE(windowPreview);
  EXPECT_TRUE(windowPreview->Preview.has_value());
  EXPECT_EQ((*windowPreview->RemoteMeta)["messageWindow"]["nextAction"], "stop_pagination");
  auto terminal = runner()->Run(ctx::Context(), invocationOf(messages, old));
  ASSERT_TRUE(terminal);
  // An empty page with `hasMore` false ends a paging loop in the ordinary way, so the caller needs
  // no special case.
  EXPECT_EQ(*terminal->Payload, Json({{"messages", Json::array()}, {"hasMore", false}}));
  // The source kind tells this local answer from a gateway's, which reports "kestrel-gateway".
  EXPECT_EQ(terminal->Diagnostics.SourceKind, "sellbox-policy");

  executor::Invocation deprecated = invocationOf(messages);
  // Only the server name differs from the usual product, so the skip depends on the domain and not
  // just on the tool.
  deprecated.Product.DomainName = "veltrix__ulvo-im-server";
  auto skipped = runner()->Run(ctx::Context(), deprecated);
  ASSERT_TRUE(skipped);
  EXPECT_EQ((*skipped->RemoteMeta)["skipped"], true);
  EXPECT_TRUE(gateway->requests.empty());
}

// Rejects every call with an error the test can reach, so that the test can check the runner
// passes that same error on.
class RejectingGuard final : public InvocationGuard {
 public:
  std::expected<void, errors::Error> Validate(const ctx::Context&, const executor::Invocation&) override {
    return std::unexpected(error);
  }
  errors::Error error = errors::New("not in this account's catalog");
};

TEST_F(RunnerTest, EarlyFailuresCarryOnlyTheInvocation) {
  // The gateway would answer any request with success, so an empty request list at the end shows
  // that the runner's own checks stopped the calls.
  serveBoth({200, R"({"success":true,"data":{}})"});
  auto guard = std::make_shared<RejectingGuard>();
  auto guarded = newRunnerWithURLs({kFirst}, auth, 0ms,
                                   {WithHTTPClient(gateway), WithInvocationScope({}, {}, guard)});
  auto rejected = guarded->Run(ctx::Context(), readCall());
  ASSERT_FALSE(rejected);
  // The guard's error arrives unchanged, not wrapped in one of the runner's own reasons.
  EXPECT_TRUE(rejected.error().Error.SameValue(guard->error));

  auto noAuth = newRunnerWithURLs({kFirst}, nullptr, 0ms, {WithHTTPClient(gateway)});
  auto missing = noAuth->Run(ctx::Context(), readCall());
  EXPECT_EQ(record(missing).Reason, "missing_auth_configuration");
  // The same exit code as a gateway's 401 or 403, though no gateway was asked.
  EXPECT_EQ(errors::ExitCode(missing.error().Error), 20);

  // The fake is shared by the whole fixture, so from here on runners built with it fail to verify.
  auth->verifyError = errors::New("token missing");
  auto unverified = runner()->Run(ctx::Context(), readCall());
  ASSERT_FALSE(unverified);
  EXPECT_TRUE(unverified.error().Error.SameValue(auth->verifyError));
  // The failure comes before a request exists, so there are no request bytes to report.
  EXPECT_TRUE(unverified.error().Partial.RawRequest.empty());
  EXPECT_TRUE(gateway->requests.empty());
}

// Stops the caller's context as soon as a request was answered.
class StoppingClient final : public transport::HTTPClient {
 public:
  // Copies of a stop source share one state, so stopping this copy cancels the context the test
  // built from its own.
  StoppingClient(std::shared_ptr<transport::HTTPClient> inner, std::stop_source stop)
      : inner_(std::move(inner)), stop_(std::move(stop)) {}
  std::expected<transport::HTTPResponse, errors::Error> Do(const ctx::Context& context,
                                                           const transport::HTTPRequest& request) override {
    // The stop comes after the inner client has answered. The cancellation therefore falls into
    // the pause between attempts and not into the exchange.
    auto response = inner_->Do(context, request);
    stop_.request_stop();
    return response;
  }

 private:
  std::shared_ptr<transport::HTTPClient> inner_;
  std::stop_source stop_;
};

TEST_F(RunnerTest, CancelDuringPauseEndsTheCall) {
  // A 503 is retryable for a read, so the runner goes on to its pause instead of ending with this
  // reply.
  serveBoth({503, "busy"});
  std::stop_source stop;
  auto slow = newRunnerWithURLs({kFirst}, auth, 0ms,
                                {WithHTTPClient(std::make_shared<StoppingClient>(gateway, stop)),
                                 WithAttemptPause(10s)});
  const auto started = std::chrono::steady_clock::now();
  auto result = slow->Run(ctx::Context().WithStopToken(stop.get_token()), readCall());
  // The pause is 10 s, so finishing within 5 s is possible only if the stop wakes it. The wide
  // margin keeps a slow machine from failing the test.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The cancellation is reported in place of the 503 that led to the pause.
  EXPECT_EQ(record(result).Reason, "request_canceled");
  EXPECT_EQ(gateway->requests.size(), 1u);
}

// --- seed route ---

executor::Invocation seedCall(std::string revision = "rev-1") {
  executor::Invocation inv = readCall();
  // This source together with a revision that is not blank makes the call a seed call; the command
  // itself is the ordinary read.
  inv.Catalog.Source = "seed_exact";
  inv.Catalog.Revision = std::move(revision);
  return inv;
}

// The HTTP status and the envelope both report success; only the flag and the text of the inner
// result say that the tool is unknown.
constexpr const char* kUnknownToolData =
    R"({"success":true,"data":{"isError":true,"content":[{"type":"text","text":"Unknown tool: list_orders"}]}})";

// Checks three forms of the gateway's "unknown tool" answer, each with a new gateway and runner.
// The first call learns it from the gateway, and the second is answered from the mark.
TEST_F(RunnerTest, GatewayThatForgotASeedCommandMarksItStale) {
  struct Case {
    const char* name;
    Reply reply;
  } cases[] = {
      {"MCP unknown-tool result", {200, kUnknownToolData}},
      {"manager reply with 500",
       {500, R"x({"success":false,"error":"[MCPManager] Tool 'list_orders' not found in discovered tool routes after refresh (12 routes registered)"})x"}},
      {"manager text in envelope",
       {200, R"x({"success":false,"error":"[MCPManager] Tool 'list_orders' not found in discovered tool routes after refresh (3 routes registered)"})x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway = std::make_shared<FakeGateway>();
    serveBoth(c.reply);
    auto seedRunner = runner();
    auto first = seedRunner->Run(ctx::Context(), seedCall());
    EXPECT_EQ(record(first).Reason, "mcp_resource_not_found");
    EXPECT_EQ(record(first).Subreason, "seed_command_stale");
    EXPECT_EQ(record(first).ServerDiag.ServerErrorCode, "unknown_tool");
    EXPECT_EQ(errors::ExitCode(first.error().Error), 11);
    // One request although two addresses are served: an unknown tool is a final answer, not a
    // reason to try elsewhere.
    EXPECT_EQ(gateway->requests.size(), 1u);

    auto again = seedRunner->Run(ctx::Context(), seedCall());
    EXPECT_EQ(record(again).Subreason, "seed_command_stale");
    // No server code this time, because no server was asked; that is how a reader can tell the
    // remembered answer from the original one.
    EXPECT_EQ(record(again).ServerDiag.ServerErrorCode, "");
    EXPECT_EQ(gateway->requests.size(), 1u);

    // Another revision is another command; a blank revision is no seed call.
    (void)seedRunner->Run(ctx::Context(), seedCall("rev-2"));
    // The revision is part of the command's identity, so the mark for "rev-1" does not stop
    // "rev-2".
    EXPECT_EQ(gateway->requests.size(), 2u);
    // A blank revision gives no seed identity, so the call passes the mark by and is sent, and its
    // failure is not reported as a stale seed command.
    auto blank = seedRunner->Run(ctx::Context(), seedCall(" "));
    EXPECT_NE(record(blank).Subreason, "seed_command_stale");
    EXPECT_GT(gateway->requests.size(), 2u);
  }

  // Another set of gateway addresses does not share the mark.
  gateway = std::make_shared<FakeGateway>();
  serveBoth({200, kUnknownToolData});
  auto one = runner();
  (void)one->Run(ctx::Context(), seedCall());
  auto other = newRunnerWithURLs({kSecond}, auth, 0ms, {WithHTTPClient(gateway)});
  // The mark is keyed by an identity that includes this string, so different strings are enough to
  // show that the marks stay apart. The first runner joins two addresses, the second has one.
  EXPECT_NE(one->seedRouteSetIdentity(), other->seedRouteSetIdentity());
}

// Holds every request until released, then answers with `reply`.
class HeldGateway final : public transport::HTTPClient {
 public:
  std::expected<transport::HTTPResponse, errors::Error> Do(const ctx::Context&,
                                                           const transport::HTTPRequest&) override {
    // The count changes under the lock before `arrived` is signaled, so waitForRequest cannot miss
    // a request that came first.
    std::unique_lock lock(mu);
    ++sent;
    arrived.notify_all();
    // Waiting gives up the lock, so further requests can arrive and be counted while this one is
    // held.
    released.wait(lock, [&] { return open; });
    return transport::HTTPResponse{200, {}, reply, ""};
  }
  void waitForRequest() {
    std::unique_lock lock(mu);
    arrived.wait(lock, [&] { return sent > 0; });
  }
  void release() {
    std::lock_guard lock(mu);
    // The gate stays open, so requests after the release are answered at once.
    open = true;
    released.notify_all();
  }

  std::mutex mu;
  std::condition_variable arrived;
  std::condition_variable released;
  bool open = false;
  // Atomic because the tests read it without taking the lock.
  std::atomic<int> sent = 0;
  std::string reply = kUnknownToolData;
};

// Three callers want the same seed command: the first probes, the second waits for the verdict,
// and the third gives up while waiting.
TEST_F(RunnerTest, ConcurrentSeedCallsWaitForTheProbe) {
  auto held = std::make_shared<HeldGateway>();
  auto seedRunner = newRunnerWithURLs({kFirst}, auth, 0ms, {WithHTTPClient(held)});
  // Results start as failures without a record, so a thread that never stored its result cannot
  // meet the expectations below.
  executor::RunResult first = std::unexpected(executor::RunFailure{});
  executor::RunResult second = std::unexpected(executor::RunFailure{});
  executor::RunResult canceled = std::unexpected(executor::RunFailure{});
  std::thread probe([&] { first = seedRunner->Run(ctx::Context(), seedCall()); });
  // Once the request has arrived, the first thread owns the probe. Starting the others earlier
  // would leave open which of them got it.
  held->waitForRequest();

  std::thread waiter([&] { second = seedRunner->Run(ctx::Context(), seedCall()); });
  std::stop_source stop;
  std::thread quitter([&] { canceled = seedRunner->Run(ctx::Context().WithStopToken(stop.get_token()), seedCall()); });
  // Gives both threads time to start waiting. The outcome does not hang on it: a late quitter
  // still meets the requested stop, and a late waiter finds the mark.
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  // Joined while the gateway still holds the request, so the canceled caller left without waiting
  // for the probe to end.
  quitter.join();
  EXPECT_EQ(record(canceled).Reason, "request_canceled");

  held->release();
  probe.join();
  waiter.join();
  EXPECT_EQ(record(first).Subreason, "seed_command_stale");
  EXPECT_EQ(record(second).Subreason, "seed_command_stale");
  // The waiter took over the probe's verdict and sent nothing itself.
  EXPECT_EQ(held->sent, 1);
}

// Waiters share only the verdict "stale". After a successful probe the second call needs its own
// answer from the gateway, so two requests go out.
TEST_F(RunnerTest, WaitingSeedCallRunsItsOwnExchangeWhenTheProbeSucceeded) {
  auto held = std::make_shared<HeldGateway>();
  held->reply = R"({"success":true,"data":{"ok":1}})";
  auto seedRunner = newRunnerWithURLs({kFirst}, auth, 0ms, {WithHTTPClient(held)});
  executor::RunResult first = std::unexpected(executor::RunFailure{});
  executor::RunResult second = std::unexpected(executor::RunFailure{});
  std::thread probe([&] { first = seedRunner->Run(ctx::Context(), seedCall()); });
  held->waitForRequest();
  std::thread waiter([&] { second = seedRunner->Run(ctx::Context(), seedCall()); });
  std::this_thread::sleep_for(20ms);
  // While the probe is held, the second call has not been sent.
  EXPECT_EQ(held->sent, 1);
  held->release();
  probe.join();
  waiter.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  // The waiter's own request came after the release and passed the open gate.
  EXPECT_EQ(held->sent, 2);
}

// A write leaves only under the ticket of its claimed request, with the
// ticket's bytes: without one, or with another request's, nothing is sent.
TEST_F(RunnerTest, AWriteLeavesOnlyAsTheRequestItsTicketClaimed) {
  serveBoth({200, R"({"success":true,"data":{"ok":1}})"});
  ir::Tool logistics = orderTool("zel-logistics-util", "zel_logistics_util");
  // The second write names its operation in an argument, so the rule is checked for such a tool as
  // well as for one with its own name.
  for (executor::Invocation write : {writeCall(), invocationOf(logistics, {{"apiName", "logistics_start"}, {"params", "{}"}})}) {
    SCOPED_TRACE(write.Tool.RPCName);
    // Plain Run carries no ticket. For a write that ends as an internal error, since the caller
    // broke the rule and no gateway or user did.
    auto unclaimed = runner()->Run(ctx::Context(), write);
    ASSERT_FALSE(unclaimed);
    EXPECT_EQ(record(unclaimed).Category, errors::Category::Internal);
    EXPECT_TRUE(gateway->requests.empty());
  }
  // Each entry differs from writeCall in one respect, the tool or the arguments, so each part of
  // the comparison is tested alone.
  const struct {
    const char* name;
    const char* tool;
    Json args;
  } others[] = {{"another tool", "delete_order", Json::object()},
                {"other arguments", "update_price", Json{{"price", 2}}}};
  for (const auto& other : others) {
    SCOPED_TRACE(other.name);
    // Having a ticket is not enough; it has to name the request that the runner builds for this
    // very call.
    auto mismatched = runner()->RunWrite(ctx::Context(), writeCall(),
                                         writeclaim::testing::ClaimedForTest(other.tool, other.args));
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(record(mismatched).Category, errors::Category::Internal);
    EXPECT_TRUE(gateway->requests.empty());
  }
  // The parameters are given as price, then id, and contain a character that gets escaped, so the
  // body below shows the sorted and escaped form.
  executor::Invocation priced = invocationOf(orderTool("update-price", "update_price"), {{"price", 2}, {"id", "<7>"}});
  auto made = send(*runner(), priced);
  ASSERT_TRUE(made) << made.error().Error.Text();
  ASSERT_EQ(gateway->requests.size(), 1u);
  EXPECT_EQ(gateway->requests[0].body, R"({"arguments":{"id":"\u003c7\u003e","price":2},"name":"update_price"})");
  // A read needs none.
  EXPECT_TRUE(runner()->Run(ctx::Context(), readCall()));
}

}  // namespace
}  // namespace sellbox::backend::kestrel
