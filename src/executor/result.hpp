// The outcome of one tool call and the execution facts placed in results
// and envelope meta.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agentcontract/contract.hpp"
#include "errors/error.hpp"
#include "executor/invocation.hpp"
#include "ir/json_value.hpp"
#include "overlay/metadata.hpp"

#include "transport/fwd.hpp"
namespace sellbox::executor {

// How one call was made. JSON form: DiagnosticsJSON.
struct Diagnostics {
  std::string Mode;  // "live", "dry_run" or "local"
  std::string Endpoint;
  std::string Product;
  std::string RouteDomain;
  std::string Tool;
  std::string Path;
  std::string Command;
  std::string SourceKind;  // "dynamic", "sellbox-policy", "kestrel-gateway", ...
  bool Mutating = false;
  bool Paginated = false;
  bool Idempotent = false;
  std::string Reason;
  bool operator==(const Diagnostics&) const = default;
};

// Empty strings are left out; the three flags are always written.
[[nodiscard]] nlohmann::ordered_json DiagnosticsJSON(const Diagnostics& diagnostics);

// The diagnostics of a live call of the invocation's tool, where `metadata`
// is the command metadata of its product and tool.
[[nodiscard]] Diagnostics BuildDiagnostics(const Invocation& invocation,
                                           const overlay::ResolvedCommandMetadata& metadata);

struct Result {
  executor::Invocation Invocation;
  // The decoded MCP tools/call result of a JSON-RPC call; null otherwise.
  std::shared_ptr<const transport::ToolCallResult> Response;
  // The data of an API-mode reply, an awaited task's final payload or a
  // local terminal payload; absent when none.
  ir::JSONValue Payload;
  std::string RawRequest;    // exact body sent (API mode)
  std::string RawResponse;   // exact body received (API mode)
  ir::JSONValue Preview;     // dry-run preview object; absent when not a dry run
  ir::JSONValue RemoteMeta;  // object merged into envelope meta; absent when none
  // The tool's own answer carried a boolean "success" that was unwrapped
  // from the payload (a false one never reaches a result).
  bool BusinessSuccessMarked = false;
  executor::Diagnostics Diagnostics;
  // Set when an async task was submitted and not awaited.
  std::optional<agentcontract::Execution> Execution;

  // The value rendered for the user: the preview, else the payload (MCP
  // content text unwrapped), else the first response text decoded. Absent
  // with no error when there is nothing; "parse JSON response: ..." when
  // the response text is not JSON.
  [[nodiscard]] std::expected<ir::JSONValue, errors::Error> OutputPayload() const;
  // OutputPayload, but the preview or the payload is moved out rather than
  // copied; the result has neither afterwards.
  [[nodiscard]] std::expected<ir::JSONValue, errors::Error> TakeOutputPayload();
  // The whole raw body when it decodes (task ids are looked up against it),
  // else OutputPayload.
  [[nodiscard]] std::expected<ir::JSONValue, errors::Error> AsyncResolvePayload() const;
  // {"success": true, "data": ..., "meta": {...}}; absent when there is no
  // payload; fails as OutputPayload does.
  [[nodiscard]] std::expected<ir::JSONValue, errors::Error> EnvelopePayload() const;
  // The envelope of EnvelopePayload around `payload`, which it takes over.
  [[nodiscard]] nlohmann::ordered_json EnvelopeFor(nlohmann::ordered_json payload) const;
  // Size of the upstream response in bytes; 0 when unknown.
  [[nodiscard]] std::int64_t MCPResponseBytes() const;
};

// A result that carries only its invocation.
[[nodiscard]] Result ResultFor(const Invocation& invocation);

// A payload that still wraps MCP content ({"content":[{"text": ...}]}) is
// replaced by its first text, decoded when it is JSON, else the trimmed
// text as a string; anything else comes back unchanged.
[[nodiscard]] nlohmann::ordered_json UnwrapContentTextPayload(const nlohmann::ordered_json& value);
// The same, taking `value` over: what comes back unchanged is moved.
[[nodiscard]] nlohmann::ordered_json UnwrapContentTextPayload(nlohmann::ordered_json&& value);

// Decodes the first JSON value of `text` with every number kept as its
// exact decimal text; what follows that value is not examined.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> DecodeJSONUseNumber(std::string_view text);

// Pagination facts of a payload under canonical keys (has_more,
// next_cursor, total, page, page_size, total_pages), the earliest source
// winning: payload.pagination, payload, payload.meta.pagination,
// payload.meta.
[[nodiscard]] nlohmann::ordered_json PayloadPaginationMeta(const nlohmann::ordered_json& payload);
// pagination, next_cursor, request_id and deduplicated taken from a payload.
[[nodiscard]] nlohmann::ordered_json PayloadProtocolMeta(const nlohmann::ordered_json& payload);
// Copies `source` over `target` key by key; "pagination" objects are merged
// with the source winning.
void MergeProtocolMeta(nlohmann::ordered_json& target, const nlohmann::ordered_json& source);

}  // namespace sellbox::executor
