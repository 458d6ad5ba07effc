// The error records of a failed gateway tool call. Whether a repeated call
// could duplicate a change decides the retryable flag and the hint: read-only
// calls are retryable with the hint to allow more time, mutating calls are
// not and tell the agent to check the remote state first.
#pragma once

#include <chrono>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors/error.hpp"
#include "executor/invocation.hpp"

namespace sellbox::backend::kestrel {

// Whether the call writes (ir::IsMutatingCall). Only a call that does not
// is ever sent twice or to a second address after a time-out.
[[nodiscard]] bool isMutatingInvocation(const executor::Invocation& invocation);
// The refusal of a remote write about to leave without its claim's ticket
// (an internal fault: nothing was sent).
[[nodiscard]] errors::Error unclaimedWriteError(const executor::Invocation& invocation);

// The tool name the messages show: RPC name, else CLI name, else "unknown".
[[nodiscard]] std::string callToolName(const executor::Invocation& invocation);

// A failed call request: unreachable stays "gateway_unreachable" even when
// cancelled or timed out too; then cancellation, time-out, and the plain
// mapping of mapTransportError for anything else.
[[nodiscard]] errors::Error mapCallTransportError(const errors::Error& err, const executor::Invocation& invocation);
[[nodiscard]] errors::Error mapCallTransportErrorWithMutating(const errors::Error& err, bool mutating,
                                                              const executor::Invocation& invocation);

// (reason, detail) for the response metrics of a transport failure.
[[nodiscard]] std::pair<std::string, std::string> callTransportMetric(const errors::Error& err);

[[nodiscard]] bool isUpstreamTimeoutMsg(std::string_view text);

[[nodiscard]] errors::Error upstreamTimeoutError(std::string_view text, const executor::Invocation& invocation);
[[nodiscard]] errors::Error upstreamTimeoutErrorWithMutating(std::string_view text, bool mutating,
                                                             const executor::Invocation& invocation);

// A business error that reports an upstream time-out, as the upstream
// time-out record with the business error's server diagnostics.
[[nodiscard]] std::optional<errors::Error> normalizeBusinessUpstreamTimeout(const errors::Error& err,
                                                                            const executor::Invocation& invocation);

// A text as it is, any other value as its JSON text.
[[nodiscard]] std::string encodeUpstreamError(const nlohmann::ordered_json& value);

// Records built from gateway replies.
[[nodiscard]] errors::Error gatewayAuthRejectedError(int status, std::string_view body, std::string_view refreshHint);
// `retryAfter`: the reply's Retry-After header (seconds or an HTTP date),
// kept as details.retry_after_ms when the error may be retried.
[[nodiscard]] errors::Error gatewayHTTPError(int status, std::string_view body, bool mutating,
                                             std::string_view retryAfter = {});
// The delay a Retry-After header value asks for, in milliseconds.
[[nodiscard]] std::optional<long long> retryAfterMS(std::string_view value, std::chrono::system_clock::time_point now);
[[nodiscard]] errors::Error decodeEnvelopeError(const errors::Error& cause);
// A reply longer than `limit` bytes, cut unread: the same reason, a text
// that names the limit.
[[nodiscard]] errors::Error replyTooLargeError(const errors::Error& cause, std::size_t limit);
[[nodiscard]] errors::Error emptyToolResultError(bool mutating);
// `upstreamText` is encodeUpstreamError of the envelope's "error", or of the
// whole envelope when "error" says nothing.
[[nodiscard]] errors::Error gatewayEnvelopeError(std::string_view upstreamText);
[[nodiscard]] errors::Error upstreamRejectedError(std::string_view message, std::string_view codeText);

// The runner has no credential source at all.
[[nodiscard]] errors::Error missingAuthError();

// "401 Unauthorized" and the like; the bare number for unknown statuses.
[[nodiscard]] std::string httpStatusLine(int status);

}  // namespace sellbox::backend::kestrel
