/*
 * Feeds hand-made errors and reply values to the record builders and compares the reason, flag,
 * message, diagnostics and exit code that come out. No connection is opened; transport failures
 * are typed errors made by a helper. The tables set reads beside writes for the same failure,
 * since the retryable flag is where they part.
 */
#include "backend/kestrel/calls/call_errors.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "transport/http.hpp"

namespace sellbox::backend::kestrel {
namespace {

// Sets both names, so an empty RPC name shows the fallback to "cli-name". Apart from the names the
// tool keeps its defaults, and where a test passes no mutating flag, the verdict is reached from
// this bare invocation.
executor::Invocation call(const char* rpc) {
  executor::Invocation inv;
  inv.Product.ID = "ulvo";
  inv.Tool.RPCName = rpc;
  inv.Tool.CLIName = "cli-name";
  return inv;
}

// The operation is carried as a typed value beside the text, so a test can vary the wording
// without changing the kind of failure. The address is just data here.
errors::Error net(transport::NetOp op, const char* text) {
  return errors::Typed(text, transport::NetError{op, "http://127.0.0.1:4097/mcp/proxy"});
}

// Runs one failure through both the record mapping and the metric, because the two classify in a
// different order. The first row is the one where they disagree: the record says
// gateway_unreachable, the metric request_canceled. That row is also a write that stays retryable,
// since it never connected.
TEST(CallErrorsTest, TransportFailuresOfACall) {
  // Shared by two rows: wrapped in a dial failure it matches two kinds at once, and alone it is a
  // plain cancellation.
  const errors::Error canceled = errors::WithCondition("context canceled", errors::Condition::Canceled);
  struct Case {
    const char* name;
    errors::Error err;
    bool mutating;
    const char* reason;
    bool retryable;
    const char* metric;
  } cases[] = {
      {"dial failure of a cancelled call", errors::Wrap("dial tcp: connect: connection refused", canceled), true,
       "gateway_unreachable", true, "request_canceled"},
      {"cancelled", canceled, false, "request_canceled", false, "request_canceled"},
      {"read-only time-out", net(transport::NetOp::kTimeout, "Client.Timeout exceeded"), false, "gateway_timeout",
       true, "gateway_timeout"},
      {"mutating time-out", net(transport::NetOp::kTimeout, "Client.Timeout exceeded"), true, "gateway_timeout",
       false, "gateway_timeout"},
      {"reset", net(transport::NetOp::kReset, "connection reset by peer"), false, "gateway_transport_error", true,
       "gateway_transport_error"},
      {"reset of a write", net(transport::NetOp::kReset, "connection reset by peer"), true, "gateway_transport_error",
       false, "gateway_transport_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Error mapped = mapCallTransportErrorWithMutating(c.err, c.mutating, call("list_orders"));
    ASSERT_TRUE(mapped.Find());
    EXPECT_EQ(mapped.Find()->Reason, c.reason);
    EXPECT_EQ(mapped.Find()->Retryable, c.retryable);
    // Whichever branch built the record, the original error has to remain its cause.
    EXPECT_TRUE(mapped.Find()->Cause.SameValue(c.err));
    EXPECT_EQ(callTransportMetric(c.err).first, c.metric);
  }
  // The text "x" says nothing about time, so the operation alone must make this a time-out. The
  // empty RPC name forces the CLI name into the message.
  errors::Error timeout = mapCallTransportErrorWithMutating(net(transport::NetOp::kTimeout, "x"), true, call(""));
  EXPECT_EQ(timeout.Find()->Message,
            "MCP tool call \"cli-name\" timed out while waiting for the Tarvo Desktop gateway response");
  EXPECT_NE(timeout.Find()->Hint.find("completion is unknown"), std::string::npos);
  EXPECT_EQ(errors::ExitCode(timeout), 10);
}

// Mixed case in the rows covers the lowering of the text. The last two rows hold "timeout" and
// "mcp" separately, and neither is enough alone.
TEST(CallErrorsTest, UpstreamTimeoutTexts) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {{"Upstream Timeout", true},          {"x.ReadTimeoutException: y", true},
               {"ConnectTimeoutException", true},   {"MCP server Timeout", true},
               {"timeout", false},                  {"mcp failed", false}};
  for (const auto& c : cases) EXPECT_EQ(isUpstreamTimeoutMsg(c.text), c.want) << c.text;
}

// The error has no upstream message, so the match has to come from its own message, which holds
// both "mcp" and "Timeout". The result must read as an upstream time-out and still keep the
// server's diagnostics.
TEST(CallErrorsTest, BusinessErrorReportingATimeoutBecomesUpstreamTimeout) {
  // The server's own retryable value is true on purpose: it must survive as a diagnostic without
  // turning on the record's flag, which stays false for the write.
  errors::ServerDiagnostics diag{"trace-1", "E42", "detail", true};
  errors::Error business = errors::NewAPI("mcp call Timeout in shop service",
                                          {errors::WithReason("mcp_upstream_rejected"), errors::WithServerDiag(diag)});
  auto normalized = normalizeBusinessUpstreamTimeout(business, call("update_price"));
  ASSERT_TRUE(normalized);
  const errors::Structured& s = *normalized->Find();
  EXPECT_EQ(s.Reason, "upstream_timeout");
  EXPECT_EQ(s.ServerDiag.TraceID, "trace-1");
  EXPECT_EQ(s.ServerDiag.ServerErrorCode, "E42");
  EXPECT_EQ(s.ServerDiag.TechnicalDetail, "detail");
  EXPECT_EQ(s.ServerDiag.ServerRetryable, std::optional<bool>(true));
  EXPECT_FALSE(s.Retryable);  // a mutating call stays not retryable
  EXPECT_EQ(s.Message, "Upstream MCP tool \"update_price\" timed out");
  // The text that matched is moved here, as the message now names the tool.
  EXPECT_EQ(s.UpstreamMessage, "mcp call Timeout in shop service");

  // Two errors whose texts would match but which must be left alone: one is excluded by its
  // subreason, the other is a plain error with no record to read.
  errors::Error async = errors::NewAPI("mcp call Timeout", {errors::WithSubreason("async_task_failed")});
  EXPECT_FALSE(normalizeBusinessUpstreamTimeout(async, call("list_orders")));
  EXPECT_FALSE(normalizeBusinessUpstreamTimeout(errors::New("plain mcp timeout"), call("list_orders")));
}

// Covers one record per kind of reply. The two 503 rows differ in message and flag but share exit
// code 13, so the exit code does not tell whether a retry makes sense. The 501 row shows that a
// 5xx status is not temporary merely by its range, and the HTML row that page markup is replaced
// in the message.
TEST(CallErrorsTest, ReplyRecords) {
  struct Case {
    const char* name;
    errors::Error err;
    const char* reason;
    const char* message;
    bool retryable;
    int exitCode;
  } cases[] = {
      {"503 read-only", gatewayHTTPError(503, "busy", false), "gateway_http_error",
       "Tarvo Desktop gateway returned a temporary server error", true, 13},
      {"503 mutating", gatewayHTTPError(503, "busy", true), "gateway_http_error", "Tarvo Desktop gateway request failed",
       false, 13},
      {"501", gatewayHTTPError(501, "no", false), "gateway_http_error", "Tarvo Desktop gateway request failed", false,
       13},
      {"401", gatewayAuthRejectedError(401, "denied", "Launch it."), "gateway_auth_rejected",
       "Tarvo Desktop gateway returned 401 Unauthorized", false, 20},
      {"HTML rejection", upstreamRejectedError("<!DOCTYPE html><html>500</html>", "E9"), "mcp_upstream_rejected",
       "MCP upstream returned structured error details that are not safe to display", false, 11},
      {"blank rejection", upstreamRejectedError("  ", ""), "mcp_upstream_rejected", "MCP upstream rejected the request",
       false, 11},
      {"envelope error", gatewayEnvelopeError("{\"code\":1}"), "gateway_error",
       "MCP call failed because the Tarvo Desktop gateway reported an error", false, 12},
      {"missing auth", missingAuthError(), "missing_auth_configuration",
       "Tarvo Desktop gateway: no auth source configured", false, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const errors::Structured& s = *c.err.Find();
    EXPECT_EQ(s.Reason, c.reason);
    EXPECT_EQ(s.Message, c.message);
    EXPECT_EQ(s.Retryable, c.retryable);
    EXPECT_EQ(errors::ExitCode(c.err), c.exitCode);
  }
  // The errors below are held in named variables because Find() gives a pointer that is read
  // through afterwards; taken from a temporary, it could outlive its record.
  const errors::Error notFoundErr = gatewayHTTPError(404, "missing page", false);
  const errors::Structured& notFound = *notFoundErr.Find();
  EXPECT_EQ(notFound.HttpStatus, 404);
  // The builder sets no subreason for HTTP failures. The written one is derived from the status,
  // so 404 becomes "http_status_404".
  EXPECT_EQ(errors::WrittenSubreason(notFound), "http_status_404");
  EXPECT_EQ(notFound.ServerDiag.ServerErrorCode, "404");
  EXPECT_EQ(notFound.UpstreamMessage, "missing page");
  const errors::Error rejected = gatewayAuthRejectedError(403, "x", "Launch it.");
  EXPECT_EQ(rejected.Find()->Hint, "[Tarvo Desktop] Launch it.");
  const errors::Error upstream = upstreamRejectedError("bad", "E9");
  EXPECT_EQ(upstream.Find()->ServerDiag.ServerErrorCode, "E9");
  // The string comes back without quotes, the object as compact JSON.
  EXPECT_EQ(encodeUpstreamError(nlohmann::ordered_json("text")), "text");
  EXPECT_EQ(encodeUpstreamError(nlohmann::ordered_json{{"code", 1}}), "{\"code\":1}");
}

// Tests the header parsing alone first, then the two replies that use it: a 429, where the delay
// is kept for reads and writes, and a 503 to a write, where it is dropped.
TEST(CallErrors, RateLimitHonoursRetryAfter) {
  // A fixed clock makes the date rows exact: a date 30 seconds after it must give 30000.
  const auto now = std::chrono::system_clock::from_time_t(1767225600);  // 2026-01-01T00:00:00Z
  EXPECT_EQ(retryAfterMS("7", now), 7000);
  // Zero is a valid delay and differs from no value, which is what "soon" and the empty header
  // give.
  EXPECT_EQ(retryAfterMS(" 0 ", now), 0);
  EXPECT_EQ(retryAfterMS("Thu, 01 Jan 2026 00:00:30 GMT", now), 30000);
  EXPECT_EQ(retryAfterMS("Wed, 31 Dec 2025 23:59:00 GMT", now), 0);  // already past
  // Large values are capped at one day, 86400000 milliseconds.
  EXPECT_EQ(retryAfterMS("99999999999", now), 24LL * 60 * 60 * 1000);
  EXPECT_EQ(retryAfterMS("soon", now), std::nullopt);
  EXPECT_EQ(retryAfterMS("", now), std::nullopt);
  // A 429 turned the call away before it ran: a write may be sent again too.
  // It is the one rate limit, as an answer that says so is.
  for (const bool mutating : {false, true}) {
    const errors::Error limited = gatewayHTTPError(429, "slow down", mutating, "12");
    const errors::Structured& s = *limited.Find();
    EXPECT_TRUE(s.Retryable);
    EXPECT_EQ(s.Reason, "mcp_rate_limited");
    EXPECT_EQ(s.Subreason, "rate_limit");
    EXPECT_EQ(s.ServerDiag.ServerErrorCode, "429");
    EXPECT_EQ(errors::ExitCode(limited), 11);
    ASSERT_TRUE(s.Details);
    // The header's 12 seconds arrive as milliseconds.
    EXPECT_EQ((*s.Details)["retry_after_ms"], 12000);
  }
  // The same header on a 503 leaves no details, because this write may not be sent again.
  const errors::Error busyWrite = gatewayHTTPError(503, "busy", true, "12");
  EXPECT_FALSE(busyWrite.Find()->Details);
}

}  // namespace
}  // namespace sellbox::backend::kestrel
