// The caller's trace of the current run and the readers of server-side
// diagnostics in replies.
//
// A TraceContext is loaded once from the environment the agent host sets and
// sent as headers with every outgoing call. Callers that change it per call
// (execution id, account id) work on their own copy; a context shared between
// threads is only read.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "transport/http.hpp"

namespace sellbox::transport {

struct TraceContext {
  std::string TraceID;      // "traceId", omitted when empty
  std::string MessageID;    // "messageId", omitted when empty
  std::string ExecutionID;  // "executionId", omitted when empty; set per call
  std::string Source = "cli";  // "source", always written
  // "metadata", omitted when absent or empty. The runtime runner adds
  // "accountId" and "cliVersion".
  std::optional<std::map<std::string, std::string>> Metadata;
  std::int64_t ZelID = 0;  // "zelId", omitted when 0; set per call
};

// Reads SELLBOX_MESSAGE_ID, SELLBOX_TRACE_ID, SELLBOX_SOURCE and
// SELLBOX_METADATA (a JSON object of texts; anything else is ignored).
[[nodiscard]] TraceContext LoadTraceContext();

// An independent copy (its metadata is a new dictionary); nullptr for nullptr.
[[nodiscard]] std::shared_ptr<TraceContext> Clone(const TraceContext* trace);

// The record as JSON with the keys above.
[[nodiscard]] nlohmann::ordered_json TraceContextJSON(const TraceContext& trace);

// Replaces every header named `name` (any case) by one with `value`, kept at
// the place of the first one, else appended.
void SetHeader(Headers& headers, std::string_view name, std::string value);

// Sets X-Trace-Id, X-Source, X-Metadata, X-Cli-Execution-Id,
// X-Cli-Message-Id, X-Cli-Zel-Id and tarvoId, each only when it has a value.
// A null trace sets nothing.
void ApplyHeaders(const TraceContext* trace, Headers& headers);

// The first non-empty of X-Trace-Id, X-Request-Id, X-Chimely-Trace-Id, or "".
[[nodiscard]] std::string ExtractTraceIDFromHeaders(const Headers& headers);

// Trace id, server error code, technical detail and retry advice of a JSON
// reply body. All empty when the body is empty, not an object, or one of the
// known members has another JSON type.
[[nodiscard]] errors::ServerDiagnostics ExtractServerDiagnostics(std::string_view body);

// The same from a decoded object; members of another type are skipped one by
// one. A null or non-object value gives all empty.
[[nodiscard]] errors::ServerDiagnostics ExtractServerDiagnosticsFromMap(const nlohmann::ordered_json& object);

}  // namespace sellbox::transport
