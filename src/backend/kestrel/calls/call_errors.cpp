/*
 * Turns the ways a gateway tool call can fail into error records that carry a reason and, where it
 * matters, a hint and a retryable flag. A request that got no reply goes through the transport
 * mapping, which tests for the kinds of failure in a fixed order. A reply that did arrive goes to
 * the builder for its HTTP status, envelope, empty result or upstream error. Whether the call
 * writes runs through most of these paths, because a write that may have arrived must not be
 * marked as resendable. Nothing is kept between calls; the one static is a constant table.
 */
#include "backend/kestrel/calls/call_errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "backend/kestrel/calls/retry.hpp"
#include "backend/kestrel/shared/reasons.hpp"
#include "errors/rate_limit.hpp"
#include "errors/display.hpp"
#include "ir/command.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::backend::kestrel {
namespace {

using errors::WithCause, errors::WithHint, errors::WithOperation, errors::WithReason, errors::WithRetryable,
    errors::WithSubreason;

constexpr std::string_view kOperation = "tools/call";
constexpr std::string_view kCompletionUnknownHint =
    "The MCP call was sent, but completion is unknown. Check the product or task state before retrying to avoid "
    "duplicate changes.";
constexpr std::string_view kLongerTimeoutHint =
    "Retry with a longer --timeout. If it persists, keep the recovery event ID and inspect Tarvo Desktop gateway "
    "and upstream MCP latency.";

// Unicode white space counts too: upstream messages are free text.

std::string timeoutHint(bool mutating) { return std::string(mutating ? kCompletionUnknownHint : kLongerTimeoutHint); }

}  // namespace

errors::Error unclaimedWriteError(const executor::Invocation& invocation) {
  return errors::NewInternal(fmt::format("`{}` is a remote write and was about to be sent without its claim; nothing "
                                         "was sent",
                                         ir::CommandString(invocation.Product, invocation.Tool)));
}

// The parameters are judged together with the tool, so take the verdict for the call at hand
// instead of storing one per tool.
bool isMutatingInvocation(const executor::Invocation& invocation) {
  return ir::IsMutatingCall(invocation.Tool, invocation.Params);
}

// Blank names are skipped, but the chosen one is returned untrimmed. With an RPC name of "  " and
// a CLI name of "cli-name" the result is "cli-name".
std::string callToolName(const executor::Invocation& invocation) {
  for (const std::string* name : {&invocation.Tool.RPCName, &invocation.Tool.CLIName}) {
    if (!strutil::TrimSpace(*name).empty()) return *name;
  }
  return "unknown";
}

errors::Error mapCallTransportError(const errors::Error& err, const executor::Invocation& invocation) {
  return mapCallTransportErrorWithMutating(err, isMutatingInvocation(invocation), invocation);
}

// The order of the tests is the rule here, since one error can match several of them. A refused
// dial of a cancelled call is both a connection error and a cancellation, and must come out as
// unreachable. The caller supplies the mutating verdict, and it must belong to the same
// invocation.
errors::Error mapCallTransportErrorWithMutating(const errors::Error& err, bool mutating,
                                                const executor::Invocation& invocation) {
  // Returning here skips the downgrade for writes at the end: without a connection the call never
  // reached the gateway, so a write keeps the flag that mapTransportError gave it.
  if (isGatewayConnectionError(err)) return mapTransportError(err);
  const std::string tool = strutil::Quote(callToolName(invocation));
  // Not retryable for reads either, because the caller chose to stop.
  if (isCanceledError(err)) {
    return errors::NewAPI(
        fmt::format("MCP tool call {} was canceled before the Tarvo Desktop gateway returned a response", tool),
        {WithReason(reasons::kRequestCanceled), WithSubreason("mcp_call_canceled"), WithRetryable(false),
         WithHint("The caller canceled the request. Start a new call only if the operation is still needed."),
         WithCause(err)});
  }
  // Flag and hint both follow the verdict and have to agree: a read gets true and the advice to
  // allow more time, a write gets false and the advice to check the state first.
  if (isTimeoutError(err)) {
    return errors::NewAPI(
        fmt::format("MCP tool call {} timed out while waiting for the Tarvo Desktop gateway response", tool),
        {WithReason(reasons::kGatewayTimeout), WithSubreason("mcp_call_timeout"), WithRetryable(!mutating),
         WithHint(timeoutHint(mutating)), WithCause(err)});
  }
  // The result must hold a structured record, as Self() is dereferenced below without a test. For
  // a write that record is copied, so reason, message and cause stay and just the retry verdict
  // changes.
  errors::Error mapped = mapTransportError(err);
  if (!mutating) return mapped;
  // A write the link lost on the way may have arrived: never resendable.
  errors::Structured copy = *mapped.Self();
  copy.Retryable = false;
  // The flag and the mark that it was set are two fields. Assigning the flag directly means the
  // mark has to be written here as well.
  copy.retryableSet = true;
  return errors::FromStructured(std::move(copy));
}

// Unlike the mapping, this does not look for connection errors first. A refused dial of a
// cancelled call is therefore counted as request_canceled while its error record says
// gateway_unreachable. The detail texts are fixed and take nothing from the error.
std::pair<std::string, std::string> callTransportMetric(const errors::Error& err) {
  if (isCanceledError(err)) return {reasons::kRequestCanceled, "MCP tool call canceled before gateway response"};
  if (isTimeoutError(err)) return {reasons::kGatewayTimeout, "MCP tool call timed out waiting for gateway response"};
  return {reasons::kGatewayTransportError, "gateway request failed"};
}

// The needles are lower case, so the text is lowered before the search. The three phrases are
// enough alone; a bare "timeout" counts only together with "mcp", in any order. "MCP server
// Timeout" matches, "timeout" and "mcp failed" do not.
bool isUpstreamTimeoutMsg(std::string_view text) {
  const std::string lower = strutil::Lower(text);
  for (std::string_view needle : {"upstream timeout", "readtimeoutexception", "connecttimeoutexception"}) {
    if (strutil::Contains(lower, needle)) return true;
  }
  return strutil::Contains(lower, "timeout") && strutil::Contains(lower, "mcp");
}

errors::Error upstreamTimeoutError(std::string_view text, const executor::Invocation& invocation) {
  return upstreamTimeoutErrorWithMutating(text, isMutatingInvocation(invocation), invocation);
}

// The message is built from the tool name alone; the text that reported the time-out goes into the
// upstream message.
errors::Error upstreamTimeoutErrorWithMutating(std::string_view text, bool mutating,
                                               const executor::Invocation& invocation) {
  return errors::NewAPI(fmt::format("Upstream MCP tool {} timed out", strutil::Quote(callToolName(invocation))),
                        {WithReason(reasons::kUpstreamTimeout), WithSubreason("mcp_call_timeout"), WithRetryable(!mutating),
                         WithHint(timeoutHint(mutating)), errors::WithSafeUpstreamMessage(text)});
}

// An empty result means the error is no upstream time-out and the caller keeps the one it has.
// Otherwise the new record replaces it, with the verdict taken from the invocation.
std::optional<errors::Error> normalizeBusinessUpstreamTimeout(const errors::Error& err,
                                                              const executor::Invocation& invocation) {
  // Both an empty error and one without a structured record end up as null here, and the next test
  // turns them away.
  const errors::Structured* record = err ? err.Find() : nullptr;
  // A failed asynchronous task keeps its own record even if its text speaks of an MCP time-out.
  if (!record || record->Subreason == "async_task_failed") return std::nullopt;
  // The upstream's own words are preferred, and the record's message is used when they are blank.
  // Both choices are strings inside the record, so this reference is valid as long as err is.
  const std::string& text = !strutil::TrimSpace(record->UpstreamMessage).empty() ? record->UpstreamMessage : record->Message;
  if (strutil::TrimSpace(text).empty() || !isUpstreamTimeoutMsg(text)) return std::nullopt;
  errors::Error timeout = upstreamTimeoutError(text, invocation);
  errors::Structured copy = *timeout.Self();
  // All four diagnostics carry over as they are; a server retryability does
  // not override the mutating verdict's flag.
  copy.ServerDiag = record->ServerDiag;
  return errors::FromStructured(std::move(copy));
}

// A string is returned without JSON quotes, so "text" gives the four letters, while an object such
// as {"code":1} gives its encoded form.
std::string encodeUpstreamError(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  return jsonstrict::Encode(value);
}

errors::Error missingAuthError() {
  return errors::NewAuth("Tarvo Desktop gateway: no auth source configured",
                         {WithReason("missing_auth_configuration")});
}

std::string httpStatusLine(int status) {
  // Built once, on the first call. The views point at string literals, so they stay valid. 404
  // gives "404 Not Found"; 418 is not listed and gives "418".
  static const std::map<int, std::string_view> kText = {
      {400, "Bad Request"},          {401, "Unauthorized"},      {403, "Forbidden"},
      {404, "Not Found"},            {405, "Method Not Allowed"}, {408, "Request Timeout"},
      {409, "Conflict"},             {413, "Payload Too Large"}, {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},    {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"},          {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = kText.find(status);
  return it == kText.end() ? std::to_string(status) : fmt::format("{} {}", status, it->second);
}

errors::Error gatewayAuthRejectedError(int status, std::string_view body, std::string_view refreshHint) {
  return errors::NewAuth("Tarvo Desktop gateway returned " + httpStatusLine(status),
                         {WithReason(reasons::kGatewayAuthRejected), WithHint(fmt::format("[Tarvo Desktop] {}", refreshHint)),
                          errors::WithSafeUpstreamMessage(body),
                          // The same password is refused again until it is refreshed.
                          WithRetryable(false)});
}

// The current time is a parameter because a header holding a date only becomes a delay relative to
// some clock reading.
std::optional<long long> retryAfterMS(std::string_view value, std::chrono::system_clock::time_point now) {
  return errors::RetryAfterHeaderMS(value, now);
}

// The status is recorded as text in the server diagnostics on both paths. 429 has to be handled
// before the verdict is applied, or a rate-limited write would be marked as not retryable.
errors::Error gatewayHTTPError(int status, std::string_view body, bool mutating, std::string_view retryAfter) {
  errors::ServerDiagnostics diag;
  diag.ServerErrorCode = std::to_string(status);
  if (status == 429) {
    // A rate limit turned the call away before it ran: the same one as an
    // answer that says so, and sending the same request after its delay is
    // safe for a read and a write alike.
    return errors::NewRateLimited(body, errors::RateLimitReplyDelayMS(retryAfter, body),
                                  {WithOperation(std::string(kOperation)), errors::WithServerDiag(diag)});
  }
  // Both conditions are needed: a 503 is temporary for a read and final for a write, and a 501 is
  // final for a read too.
  const bool temporary = isRetryableGatewayHTTPStatus(status) && !mutating;
  errors::Options options{WithReason(reasons::kGatewayHttpError), errors::WithHttpStatus(status),
                          WithOperation(std::string(kOperation)), errors::WithServerDiag(diag),
                          errors::WithSafeUpstreamMessage(body),
                          // Only a temporary failure of a read is worth sending again.
                          WithRetryable(temporary)};
  // The delay is dropped unless the error may be retried, so that the record never names a waiting
  // time for a call that must not be repeated. With "12" a 503 carries 12000 for a read and no
  // details for a write.
  if (auto delay = retryAfterMS(retryAfter, std::chrono::system_clock::now()); delay && temporary) {
    options.push_back(errors::WithDetails(nlohmann::ordered_json{{"retry_after_ms", *delay}}));
  }
  // The wording follows the flag, not the status: a 503 answer to a write reads as a failed
  // request.
  return errors::NewAPI(temporary ? "Tarvo Desktop gateway returned a temporary server error"
                                  : "Tarvo Desktop gateway request failed",
                        options);
}

errors::Error decodeEnvelopeError(const errors::Error& cause) {
  return errors::NewAPI("MCP call failed because the gateway response envelope was invalid",
                        {WithReason(reasons::kDecodeEnvelopeError), WithOperation(std::string(kOperation)),
                         WithCause(cause)});
}

// One text serves the message and details.cause, so the two cannot drift apart. The MiB figure is
// a whole-number division that rounds down: 1572864 bytes are shown as 1 MiB, next to the exact
// count.
errors::Error replyTooLargeError(const errors::Error& cause, std::size_t limit) {
  const std::string text =
      fmt::format("the gateway's reply is larger than {} bytes ({} MiB), the limit of one tool call reply", limit,
                  limit / (1024 * 1024));
  return errors::NewAPI("MCP call failed because " + text,
                        {WithReason(reasons::kDecodeEnvelopeError), errors::WithSubreason("response_too_large"),
                         WithOperation(std::string(kOperation)),
                         errors::WithDetails(nlohmann::ordered_json{{"cause", text}}), WithCause(cause)});
}

// Message and reason are the same for reads and writes; the flag and the hint tell them apart. An
// empty answer does not show whether the write ran, so it is treated like a lost one.
errors::Error emptyToolResultError(bool mutating) {
  if (mutating) {
    return errors::NewAPI("Tarvo Desktop gateway returned success with empty data",
                          {WithReason(reasons::kEmptyToolResult), WithRetryable(false),
                           WithHint("The MCP call returned no result, so completion is unknown. Check the product or "
                                    "task state before retrying to avoid duplicate changes.")});
  }
  return errors::NewAPI("Tarvo Desktop gateway returned success with empty data",
                        {WithReason(reasons::kEmptyToolResult), WithRetryable(true),
                         WithHint("Retry the command. If it repeats, keep the recovery event ID and inspect the "
                                  "gateway logs for this tool call.")});
}

// The message stays fixed, and the gateway's text travels in the cause and in the upstream
// message.
errors::Error gatewayEnvelopeError(std::string_view upstreamText) {
  return errors::NewAPI("MCP call failed because the Tarvo Desktop gateway reported an error",
                        {WithReason(reasons::kGatewayError), WithOperation(std::string(kOperation)),
                         WithCause(errors::New(fmt::format("Tarvo Desktop gateway error: {}", upstreamText))),
                         errors::WithSafeUpstreamMessage(upstreamText)});
}

errors::Error upstreamRejectedError(std::string_view message, std::string_view codeText) {
  errors::Options options{WithReason(reasons::kMcpUpstreamRejected), WithOperation(std::string(kOperation))};
  // Without a code the diagnostics are left out, so no empty code is recorded.
  if (!codeText.empty()) {
    errors::ServerDiagnostics diag;
    diag.ServerErrorCode = std::string(codeText);
    options.push_back(errors::WithServerDiag(diag));
  }
  // The safe form of the message replaces the record's message.
  if (!strutil::TrimSpace(message).empty()) options.push_back(errors::WithUpstreamMessage(std::string(message)));
  // A blank message gets the fixed text, and no upstream message was added for it above.
  return errors::NewAPI(strutil::TrimSpace(message).empty() ? "MCP upstream rejected the request" : std::string(message), options);
}

}  // namespace sellbox::backend::kestrel
