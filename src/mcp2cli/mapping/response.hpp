// Response mapping: the gateway's `data` of one tool call (an MCP tools/call
// result with `content` or `structuredContent`, or a marketplace business
// envelope) becomes the payload the command prints, with the success flag,
// upstream message, code and metadata the runner needs to tell success from a
// business failure. Pure; never fails.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ir/json_value.hpp"

namespace sellbox::mcp2cli {

using Json = nlohmann::ordered_json;

struct CLIResponse {
  ir::JSONValue Payload;
  bool Success = true;
  // The answer said "success" itself (a boolean), rather than success being
  // assumed for an answer without an envelope.
  bool SuccessMarked = false;
  std::string Message;  // the first non-blank upstream message, untrimmed
  std::int64_t Code = 0;
  std::string CodeText;
  ir::JSONValue Meta;  // {"pagination":..., "next_cursor":..., "warning":...}; absent when none
};

// With precise_numbers, JSON found in text content keeps its numbers as
// exact literals. An MCP result marked `isError` never maps to success: its
// text becomes the message of a failed response.
[[nodiscard]] CLIResponse ToCLIResponse(const Json& value, bool precise_numbers);
// The same, moving the business object out of `value`, which is left in a
// valid but unspecified state.
[[nodiscard]] CLIResponse ToCLIResponse(Json&& value, bool precise_numbers);

// The value ToCLIResponse unwraps: the tool's own business object (a service
// reply {code, message, data} keeps its code), found in the result itself,
// its structured content or its first text item.
// Whether a tool result is itself the tool's business envelope (an object
// with "data" beside one of the envelope keys), as the gateway relays it
// when the tool answered with an object in place of a content text: that
// object is the tool's answer, read as BusinessEnvelope reads it.
[[nodiscard]] bool IsBusinessEnvelope(const Json& value);
// Whether a tool result relayed as an object is the tool's own envelope,
// whatever its payload key ("data", "model", ...): a business envelope, or an
// object with an envelope key and no MCP content. The catalog command prints
// such an object as the tool's answer; the workflows read it there too.
[[nodiscard]] bool IsRelayedToolEnvelope(const Json& value);
[[nodiscard]] Json BusinessEnvelope(const Json& value, bool precise_numbers);

// The value of the first text item of an MCP `content` list (its JSON, or the
// text itself when it is not exactly one JSON value); nullopt when none or
// when the text holds JSON null.
[[nodiscard]] std::optional<Json> ParseTextContent(const Json& content, bool precise_numbers);
[[nodiscard]] CLIResponse UnwrapEnvelope(const Json& value);
// The business data key whose value a reply with the declared members maps
// to, as UnwrapEnvelope takes it ("data", then "object", beside an envelope
// key); empty when such a reply is its own payload.
[[nodiscard]] std::string_view DeclaredPayloadKey(const std::function<bool(std::string_view)>& declared);
// Pagination members of the envelope under canonical keys; possibly empty.
[[nodiscard]] Json NormalizedPagination(const Json& envelope);

}  // namespace sellbox::mcp2cli
