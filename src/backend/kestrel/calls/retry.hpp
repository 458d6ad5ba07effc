// Whether a failed gateway exchange may move to the next gateway address, and
// whether it is worth another pass over the addresses. Discovery, the health
// check and the tool-call runner all ask these, so they agree.
#pragma once

#include <optional>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::backend::kestrel {

// The transport failure of one gateway request as an MCP error record with
// the failure as cause: reason "gateway_unreachable" (never connected),
// "request_canceled", "gateway_timeout" or "gateway_transport_error".
[[nodiscard]] errors::Error mapTransportError(const errors::Error& err);

// The failure never reached a gateway (dial failure, refused connection).
[[nodiscard]] bool isGatewayConnectionError(const errors::Error& err);
[[nodiscard]] bool isTimeoutError(const errors::Error& err);
[[nodiscard]] bool isCanceledError(const errors::Error& err);

// Yes for a structured reason "gateway_unreachable", "gateway_timeout" or
// "gateway_transport_error" anywhere in the chain.
[[nodiscard]] bool shouldTryNextGatewayForRead(const errors::Error& err);
// "gateway_unreachable" always; time-out and transport failures only when
// the call cannot change remote state.
[[nodiscard]] bool shouldTryNextGatewayForRun(const errors::Error& err, bool mutating);
// Transient reasons, a retryable 5xx "gateway_http_error", or for plain
// errors a few well-known transport texts.
[[nodiscard]] bool isTransientError(const errors::Error& err);

// The HTTP status recorded on a structured error by its server error code
// and its HTTP status; nullopt when unknown or contradictory.
[[nodiscard]] std::optional<int> structuredGatewayHTTPStatus(const errors::Structured& record);
// A decimal integer, else nullopt.
[[nodiscard]] std::optional<int> parseGatewayHTTPStatus(std::string_view text);
[[nodiscard]] bool isRetryableGatewayHTTPStatus(int status);

}  // namespace sellbox::backend::kestrel
