// The two ways a registry tool is reached (API-mode envelope and MCP
// JSON-RPC) and the business failures a transport-level success can carry.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "executor/invocation.hpp"
#include "executor/runner.hpp"
#include "overlay/metadata.hpp"

#include "transport/fwd.hpp"
namespace sellbox::transport {
struct CallOptions;
struct APIToolCallResult;
}  // namespace sellbox::transport

namespace sellbox::executor {

// The trimmed text of the tool's idempotency-key parameter when it holds a
// string; "" otherwise. `params` may be null.
[[nodiscard]] std::string APIRequestID(const nlohmann::ordered_json* params, const ir::Tool& tool);
// The trimmed RPC name, else the trimmed CLI name.
[[nodiscard]] std::string APIToolCallName(const ir::Tool& tool);
// The trimmed CLI name unless blank or equal to the trimmed RPC name.
[[nodiscard]] std::string APIFallbackToolName(const ir::Tool& tool);
// Trimmed and lower-cased, starts with "unknown tool".
[[nodiscard]] bool IsUnknownToolMessage(std::string_view text);
// Whether a reply's data says the server has no such tool; `data` may be null.
[[nodiscard]] bool APIUnknownToolPayload(const nlohmann::ordered_json* data);
[[nodiscard]] errors::Error APIUnknownToolError(const nlohmann::ordered_json* data, const Invocation& invocation);
// The failure of a reply with success false; `reply` may be null.
[[nodiscard]] errors::Error APIBusinessError(const transport::APIToolCallResult* reply, const Invocation& invocation);
// The failure inside an MCP tools/call result, or none. A result the server
// flagged with isError is always a failure. `result` may be null.
[[nodiscard]] errors::Error DetectMCPBusinessError(const transport::ToolCallResult* result,
                                                   const Invocation& invocation);

// What the transport may repeat: a 5xx reply is retried only for a call
// that does not change state or carries an idempotency key.
[[nodiscard]] transport::CallOptions CallOptionsFor(const Invocation& invocation);

// One API-mode call with the missing-tool fallback; failures carry a partial
// result with the invocation and the raw request and response.
[[nodiscard]] RunResult ExecuteAPICall(const ctx::Context& context, const transport::Client& client,
                                       const Invocation& invocation, const overlay::ResolvedCommandMetadata& metadata);
// One MCP tools/call.
[[nodiscard]] RunResult ExecuteMCPCall(const ctx::Context& context, const transport::Client& client,
                                       const Invocation& invocation, const overlay::ResolvedCommandMetadata& metadata);

}  // namespace sellbox::executor
