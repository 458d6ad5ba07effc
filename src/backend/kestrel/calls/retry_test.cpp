/*
 * Checks, table by table, how a failed gateway exchange is classified and what may follow from it:
 * a structured reason, a move to the next address, or another pass. Transport failures are built
 * from a network operation or a condition, structured ones from a reason string, and each row
 * holds the expected answers beside its input. The reasons the mapping produces are the ones the
 * address and repeat decisions take in, so a renamed reason has to change in all these tables
 * together.
 */
#include "backend/kestrel/calls/retry.hpp"

#include <gtest/gtest.h>

#include "transport/http.hpp"

namespace sellbox::backend::kestrel {
namespace {

// Operation and text are separate arguments because the mapping can rest on either: the typed
// operation here, or the text alone, as in the row that pairs a refused connection with a
// cancellation.
errors::Error netFailure(transport::NetOp op, std::string text) {
  return errors::Typed(std::move(text), transport::NetError{op, "http://127.0.0.1:4097"});
}

// `extra` is a copy, so putting the reason in front of it leaves the caller's list as it was.
errors::Error reason(std::string r, errors::Options extra = {}) {
  extra.insert(extra.begin(), errors::WithReason(std::move(r)));
  return errors::NewAPI("gateway failed", extra);
}

TEST(MapTransportError, ClassifiesByWhatHappened) {
  struct Case {
    const char* name;
    errors::Error in;
    const char* reason;
    bool retryable;
    bool retryableSet;
  };
  const Case cases[] = {
      {"dial", netFailure(transport::NetOp::kDial, "dial tcp 127.0.0.1:4097: connect: connection refused"),
       "gateway_unreachable", true, true},
      // A refused connection stays "unreachable" even when the caller also gave up.
      {"dial text while canceled",
       errors::WithCondition("dial tcp: connection refused", errors::Condition::Canceled), "gateway_unreachable",
       true, true},
      {"canceled", errors::WithCondition("context canceled", errors::Condition::Canceled), "request_canceled", false,
       true},
      {"net timeout", netFailure(transport::NetOp::kTimeout, "operation timed out"), "gateway_timeout", true, true},
      {"deadline", errors::WithCondition("context deadline exceeded", errors::Condition::DeadlineExceeded),
       "gateway_timeout", true, true},
      // A lost link: the read is sent again as it was.
      {"reset", netFailure(transport::NetOp::kReset, "read: connection reset by peer"), "gateway_transport_error",
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Error mapped = mapTransportError(c.in);
    // A missing record ends the whole test here, because the lines below dereference it; a failed
    // EXPECT lets the remaining rows run.
    ASSERT_NE(mapped.Self(), nullptr);
    EXPECT_EQ(mapped.Self()->Reason, c.reason);
    EXPECT_EQ(mapped.Self()->Category, errors::Category::API);
    EXPECT_EQ(mapped.Self()->Retryable, c.retryable);
    // Tells an explicit "not retryable" from one that was never stated: the canceled row expects
    // the value false and still expects it to be set.
    EXPECT_EQ(errors::RetryableValue(mapped).set, c.retryableSet);
    EXPECT_TRUE(mapped.Self()->Cause.SameValue(c.in));
  }
}

TEST(NextGateway, ReadsMoveOnTransportFailuresRunsOnlyWhenSafe) {
  struct Case {
    const char* reason;
    bool read;
    bool runRead;
    bool runMutating;
  };
  // After a time-out or a broken link the gateway may already have carried out the call, so a
  // mutating one must not go to a second address. An unreachable address received nothing, so
  // there even a mutating call moves on.
  const Case cases[] = {
      {"gateway_unreachable", true, true, true},
      {"gateway_timeout", true, true, false},
      {"gateway_transport_error", true, true, false},
      {"request_canceled", false, false, false},
      {"gateway_http_error", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // Wrapped once: the structured record is found anywhere in the chain.
    errors::Error err = errors::Wrapf("kestrel discover", reason(c.reason));
    EXPECT_EQ(shouldTryNextGatewayForRead(err), c.read);
    EXPECT_EQ(shouldTryNextGatewayForRun(err, false), c.runRead);
    EXPECT_EQ(shouldTryNextGatewayForRun(err, true), c.runMutating);
  }
  // Message text alone moves nothing on: these errors carry no structured reason, so a raw
  // transport failure has to be mapped before either question is asked.
  EXPECT_FALSE(shouldTryNextGatewayForRead(errors::New("dial tcp: connection refused")));
  EXPECT_FALSE(shouldTryNextGatewayForRun(errors::New("dial tcp: connection refused"), false));
}

// A status of 0 leaves the HTTP status off the record, while the server code is attached even when
// empty. So (true, 0, "504") tests the code on its own, and (true, 0, "") a record with no usable
// status.
errors::Error httpError(bool retryable, int status, std::string serverCode) {
  errors::ServerDiagnostics diag;
  diag.ServerErrorCode = std::move(serverCode);
  errors::Options options{errors::WithRetryable(retryable), errors::WithServerDiag(diag)};
  if (status != 0) options.push_back(errors::WithHttpStatus(status));
  return reason("gateway_http_error", options);
}

TEST(IsTransientError, Table) {
  struct Case {
    const char* name;
    errors::Error err;
    bool transient;
  };
  // Plain texts match by exact case, hence the two client timeout rows. For HTTP errors the two
  // status sources must not conflict: 503 with code "502" is refused although both are 5xx, and a
  // code such as "5xx" that does not parse spoils a good 503 too.
  const Case cases[] = {
      {"none", errors::Error(), false},
      {"plain deadline", errors::New("Get \"x\": context deadline exceeded"), true},
      {"plain client timeout", errors::New("net/http: Client.Timeout exceeded"), true},
      {"plain lower-case client timeout", errors::New("client.timeout exceeded"), false},
      {"plain broken pipe", errors::New("write: broken pipe"), true},
      {"plain other", errors::New("boom"), false},
      {"structured text ignored", reason("rpc_error", {errors::WithHint("x")}), false},
      {"timeout", reason("gateway_timeout"), true},
      {"upstream timeout", reason("upstream_timeout"), true},
      {"unreachable", reason("gateway_unreachable"), true},
      {"read response", reason("read_response_error"), true},
      {"decode envelope", reason("decode_envelope_error"), true},
      {"canceled", reason("request_canceled"), false},
      {"http 503 by status", httpError(true, 503, ""), true},
      {"http 503 agreeing code", httpError(true, 503, "503"), true},
      {"http disagreeing code", httpError(true, 503, "502"), false},
      {"http 404", httpError(true, 404, ""), false},
      {"http 503 not retryable", httpError(false, 503, ""), false},
      {"http code only", httpError(true, 0, "504"), true},
      {"http code not a number", httpError(true, 503, "5xx"), false},
      {"http no status", httpError(true, 0, ""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isTransientError(c.err), c.transient);
  }
  // A structured error whose text mentions a broken pipe is judged by its reason.
  EXPECT_FALSE(isTransientError(errors::NewAPI("write: broken pipe", {errors::WithReason("rpc_error")})));
}

TEST(ParseGatewayHTTPStatus, OnlyDecimalIntegers) {
  // The whole text must be the number, without a leading space or trailing letters. The parser
  // does not check the range: "-1" comes back as -1, so judging the value is left to the caller.
  EXPECT_EQ(parseGatewayHTTPStatus("503"), 503);
  EXPECT_EQ(parseGatewayHTTPStatus("-1"), -1);
  EXPECT_FALSE(parseGatewayHTTPStatus(""));
  EXPECT_FALSE(parseGatewayHTTPStatus("50x"));
  EXPECT_FALSE(parseGatewayHTTPStatus(" 503"));
}

}  // namespace
}  // namespace sellbox::backend::kestrel
