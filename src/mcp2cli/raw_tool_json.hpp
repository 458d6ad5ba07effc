// The JSON form of raw tool descriptors as the gateway lists them and the
// seed catalog holds them: name, description, inputSchema, outputSchema,
// meta and _meta.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "mcp2cli/shared/raw_tool.hpp"

namespace sellbox::mcp2cli {

// Fails on a descriptor that is not an object or a member of the wrong type
// (a name that is not a text, a schema that is not an object); null counts
// as absent and unknown members are ignored.
[[nodiscard]] std::expected<RawTool, errors::Error> RawToolFromJSON(const nlohmann::ordered_json& value);
// A list of descriptors, or an object holding one under "tools".
[[nodiscard]] std::expected<std::vector<RawTool>, errors::Error> RawToolsFromJSON(
    const nlohmann::ordered_json& value);
// Decodes a listing text (numbers as plain JSON numbers).
[[nodiscard]] std::expected<std::vector<RawTool>, errors::Error> DecodeRawTools(std::string_view text);

// Keys in the listing's order, absent members omitted.
[[nodiscard]] nlohmann::ordered_json RawToolToJSON(const RawTool& tool);

}  // namespace sellbox::mcp2cli
