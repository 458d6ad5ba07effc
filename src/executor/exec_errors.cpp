/*
 * Turns a failed tools/call into one structured API error. An RPC error is handled first and
 * returns early with the diagnostics the server sent. Any other error passes through a chain of
 * checks in which the first match fills a Row, and the row and the diagnostics then become the
 * options of the new error. Typed checks mostly come before searches in the text, and the original
 * error is kept as the cause on both paths.
 */
#include "executor/exec_errors.hpp"

#include <fmt/format.h>

#include "executor/reasons.hpp"
#include "strutil/strutil.hpp"
#include "transport/client.hpp"
#include "transport/http.hpp"
#include "transport/trace.hpp"

namespace sellbox::executor {

namespace {

// The pointers are borrowed, not owned. They refer to string literals and reason constants, which
// is why a Row can be returned and reassigned by value.
struct Row {
  const char* reason;
  const char* subreason;  // nullptr: none
  const char* hint;       // nullptr: none
  // Whether the same request may be sent again as it was (a read; a write
  // whose failure proves nothing is answered as an unknown outcome above
  // this): the flag the hint's advice must agree with.
  bool retryable = false;
};

// Statuses with a meaning of their own come first, then 500 and above, and the last row takes the
// rest: 503 gives upstream_unavailable, 402 gives http_rejected. Only 429 and the 5xx range are
// marked retryable.
Row statusRow(int status) {
  if (status == 401 || status == 403)
    return {reasons::kMcpAuthFailed, "auth_failed",
            "Upstream authentication failed. Retry with --token <token> or run `sellbox auth login`."};
  if (status == 429) {
    return {reasons::kMcpRateLimited, "rate_limited", "Upstream rate limited the request. Retry with backoff.", true};
  }
  if (status == 404)
    return {reasons::kMcpResourceNotFound, "not_found",
            "Refresh the command catalog and verify that the MCP resource still exists."};
  if (status >= 500)
    return {reasons::kMcpUpstreamInternalError, "upstream_unavailable", "Upstream service failed. Retry with backoff.",
            true};
  return {reasons::kMcpUpstreamRejected, "http_rejected",
          "The MCP upstream rejected the request. Check the server error code and request parameters."};
}

// Once the caller has asked to stop, whatever error comes back counts as a cancellation, even a
// bare "EOF", since an aborted exchange can fail in many ways.
bool canceled(const ctx::Context& context, const errors::Error& err) {
  if (errors::Is(err, errors::Condition::Canceled)) return true;
  if (const auto* net = errors::As<transport::NetError>(err); net && net->op == transport::NetOp::kCanceled) return true;
  return context.StopToken().stop_requested();
}

// Expects text that is already lower-cased. The search covers errors that carry no type, such as
// "i/o timeout"; "operation timed out" contains neither phrase and is recognised only through its
// NetError.
bool timedOut(const errors::Error& err, const std::string& lowerText) {
  if (errors::Is(err, errors::Condition::DeadlineExceeded)) return true;
  if (const auto* net = errors::As<transport::NetError>(err); net && net->Timeout()) return true;
  return strutil::Contains(lowerText, "context deadline exceeded") || strutil::Contains(lowerText, "timeout");
}

}  // namespace

errors::Error WrapExecutionError(const ctx::Context& context, const errors::Error& err, const Invocation& inv) {
  const std::string serverKey = inv.Product.ID;
  // The lookup sees through wrapping, and the message is rebuilt from the RPC error itself, so
  // text added by a wrapper does not appear in it.
  if (const auto* rpc = errors::As<transport::RPCError>(err)) {
    errors::ServerDiagnostics diag = transport::ExtractServerDiagnostics(rpc->Data.value_or(""));
    // A trace ID in the server's data wins; the one carried by the error only fills a gap.
    if (diag.TraceID.empty() && !rpc->TraceID.empty()) diag.TraceID = rpc->TraceID;
    return errors::NewAPI(fmt::format("RPC error {}: {}", rpc->Code, rpc->Message),
                          {errors::WithOperation("tools/call"), errors::WithServerKey(serverKey),
                           errors::WithReason(reasons::kRpcError), errors::WithServerDiag(diag), errors::WithCause(err)});
  }

  const std::string text = err.Text();
  const std::string lower = strutil::Lower(text);
  const auto* http = errors::As<transport::HTTPStatusError>(err);
  errors::ServerDiagnostics diag;
  // Stays as it is when no check below matches: a plain transport error with no subreason and no
  // hint.
  Row row{reasons::kTransportError, nullptr, nullptr};
  if (http != nullptr) {
    // A status proves that the server answered, so it outranks cancellation: a 503 stays an
    // upstream failure even if the caller has stopped meanwhile.
    row = statusRow(http->StatusCode);
  } else if (errors::As<transport::APIInvalidPayloadError>(err) != nullptr) {
    row = {reasons::kMcpInvalidResponse, "response_decode_failed",
           "Retry once; if the response remains invalid, report the error message to the MCP owner."};
    diag.TechnicalDetail = "MCP response payload could not be decoded";
  } else if (canceled(context, err)) {
    // Tested before the timeout, so "context canceled (timeout)" is a cancellation. It is not
    // marked retryable, because the request may already have taken effect.
    row = {reasons::kRequestCanceled, "caller_canceled",
           "The MCP request was canceled before completion. Retry only if the operation is safe."};
  } else if (timedOut(err, lower)) {
    // Tested before the connection texts, so "i/o timeout; connection refused" is reported as a
    // timeout.
    row = {reasons::kUpstreamTimeout, "mcp_call_timeout",
           "The MCP request timed out. Retry with a longer --timeout or investigate upstream latency.", true};
  } else if (strutil::Contains(lower, "no such host")) {
    row = {reasons::kTransportError, "dns_failure",
           "Host lookup failed. Check network connectivity and the configured endpoint URL."};
  } else if (strutil::Contains(lower, "connection refused")) {
    row = {reasons::kTransportError, "connection_refused",
           "Endpoint refused the connection. Check whether the service is running and reachable."};
  }
  if (http != nullptr) diag.ServerErrorCode = std::to_string(http->StatusCode);

  errors::Options options = {errors::WithOperation("tools/call"), errors::WithServerKey(serverKey),
                             errors::WithReason(row.reason), errors::WithCause(err)};
  if (row.subreason != nullptr) options.push_back(errors::WithSubreason(row.subreason));
  if (row.hint != nullptr) options.push_back(errors::WithHint(row.hint));
  if (!diag.IsEmpty()) options.push_back(errors::WithServerDiag(diag));
  // Rows without the flag add no option, so the error makes no explicit statement that a retry is
  // refused.
  if (row.retryable) options.push_back(errors::WithRetryable(true));
  return errors::NewAPI(text, options);
}

}  // namespace sellbox::executor
