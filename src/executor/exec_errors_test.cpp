/*
 * Passes transport errors of different shapes to WrapExecutionError and checks the structured
 * error that comes out. A table covers HTTP statuses, undecodable payloads, cancellations,
 * timeouts and connection failures. Separate tests cover what the table cannot express: a stopped
 * context, and RPC errors with their own message and diagnostics.
 */
#include "executor/exec_errors.hpp"

#include <gtest/gtest.h>

#include "transport/client.hpp"
#include "transport/http.hpp"

namespace sellbox::executor {
namespace {

// Operation and text are chosen independently. This matters for the two kDial rows, which share an
// operation and are told apart only by their text.
errors::Error net(transport::NetOp op, std::string text) {
  return errors::Typed(std::move(text), transport::NetError{op, "https://api.example/mcp"});
}

errors::Error status(int code) {
  return transport::NewHTTPStatusError({"https://api.example/mcp", code, "body"});
}

TEST(WrapExecutionError, ClassifiesTransportFailures) {
  // Several rows fit more than one check and so fix the order of the checks, for example a
  // cancellation that mentions a timeout. The 401 row is wrapped twice to show that the status is
  // still found. For hints only their presence is compared, and an empty serverCode means that no
  // HTTP status was involved.
  struct Case {
    const char* name;
    errors::Error err;
    const char* reason;
    int exit;
    const char* subreason;
    bool hint;
    const char* serverCode;
  } cases[] = {
      {"403", status(403), "mcp_auth_failed", 11, "auth_failed", true, "403"},
      {"401 behind retry mark", transport::MarkRetryable(errors::Wrapf("http", status(401))), "mcp_auth_failed", 11,
       "auth_failed", true, "401"},
      {"429", status(429), "mcp_rate_limited", 11, "rate_limited", true, "429"},
      {"404", status(404), "mcp_resource_not_found", 11, "not_found", true, "404"},
      {"503 after retries", transport::MarkRetryable(status(503)), "mcp_upstream_internal_error", 11,
       "upstream_unavailable", true, "503"},
      {"402", status(402), "mcp_upstream_rejected", 11, "http_rejected", true, "402"},
      {"invalid payload", transport::NewAPIInvalidPayloadError({"<html>"}), "mcp_invalid_response", 12,
       "response_decode_failed", true, ""},
      {"canceled mentioning timeout",
       errors::WithCondition("context canceled (timeout)", errors::Condition::Canceled), "request_canceled", 10,
       "caller_canceled", true, ""},
      {"net timeout", net(transport::NetOp::kTimeout, "operation timed out"), "upstream_timeout", 10,
       "mcp_call_timeout", true, ""},
      {"timeout and refused", errors::New("dial tcp: i/o timeout; connection refused"), "upstream_timeout", 10,
       "mcp_call_timeout", true, ""},
      {"dns", net(transport::NetOp::kDial, "dial tcp: lookup api.example: no such host"), "transport_error", 13,
       "dns_failure", true, ""},
      {"refused", net(transport::NetOp::kDial, "dial tcp 127.0.0.1:9: connect: Connection refused"),
       "transport_error", 13, "connection_refused", true, ""},
      {"unknown shape", errors::New("something odd"), "transport_error", 13, "", false, ""},
  };
  Invocation inv;
  inv.Product.ID = "veltrix__ulvo-im-server";
  for (const Case& c : cases) {
    // The default context has no stop requested, so the outcome depends on the error alone; a
    // stopped one would turn the timeout and connection rows into cancellations.
    errors::Error got = WrapExecutionError({}, c.err, inv);
    const errors::Structured* s = got.Self();
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(s->Category, errors::Category::API) << c.name;
    EXPECT_EQ(s->Reason, c.reason) << c.name;
    EXPECT_EQ(errors::ExitCode(got), c.exit) << c.name;
    EXPECT_EQ(s->Subreason, c.subreason) << c.name;
    EXPECT_EQ(!s->Hint.empty(), c.hint) << c.name;
    EXPECT_EQ(s->ServerDiag.ServerErrorCode, c.serverCode) << c.name;
    EXPECT_EQ(s->Operation, "tools/call");
    EXPECT_EQ(s->ServerKey, inv.Product.ID);
    // The message keeps the original spelling. The "refused" row says "Connection refused" with a
    // capital, which is matched on a lower-cased copy and reported unchanged.
    EXPECT_EQ(s->Message, c.err.Text()) << c.name;
    EXPECT_TRUE(s->Cause.SameValue(c.err)) << c.name;
  }
  // Checked outside the table because only an undecodable payload sets a technical detail.
  const errors::Error wrapped = WrapExecutionError({}, transport::NewAPIInvalidPayloadError({"x"}), inv);
  EXPECT_EQ(wrapped.Self()->ServerDiag.TechnicalDetail, "MCP response payload could not be decoded");
}

TEST(WrapExecutionError, StoppedContextIsACancellation) {
  std::stop_source stop;
  stop.request_stop();
  // "EOF" matches none of the text checks, so only the stopped token can lead to request_canceled;
  // without it the reason would be transport_error.
  errors::Error got = WrapExecutionError(ctx::Context().WithStopToken(stop.get_token()), errors::New("EOF"), {});
  EXPECT_EQ(got.Self()->Reason, "request_canceled");
}

TEST(WrapExecutionError, RPCErrorInsideAnotherError) {
  Invocation inv;
  inv.Product.ID = "p";
  // The data holds a code and a retry flag but no trace ID, so the trace has to come from the
  // error's last field.
  errors::Error rpc = transport::NewRPCError({-32001, "tool failed", R"({"code":"E42","retryable":true})", "hdr-trace"});
  errors::Error got = WrapExecutionError({}, errors::Wrapf("call tool", rpc), inv);
  const errors::Structured* s = got.Self();
  // The "call tool" prefix added by the wrapper is gone, unlike in the table above, where the
  // message equals the whole error text.
  EXPECT_EQ(s->Message, "RPC error -32001: tool failed");
  EXPECT_EQ(s->Reason, "rpc_error");
  EXPECT_EQ(errors::ExitCode(got), 12);
  EXPECT_EQ(s->ServerDiag.TraceID, "hdr-trace");  // the data had none
  EXPECT_EQ(s->ServerDiag.ServerErrorCode, "E42");
  // The RPC branch sets no retry flag itself; this one comes from the server's data.
  EXPECT_TRUE(s->Retryable);
  EXPECT_TRUE(s->Subreason.empty());

  // Both places hold a trace ID here, and the one in the data has to win.
  errors::Error own = WrapExecutionError(
      {}, transport::NewRPCError({1, "m", R"({"traceId":"data-trace"})", "hdr-trace"}), inv);
  EXPECT_EQ(own.Self()->ServerDiag.TraceID, "data-trace");
}

}  // namespace
}  // namespace sellbox::executor
