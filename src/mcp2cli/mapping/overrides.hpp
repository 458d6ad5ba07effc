// Fixed tables keyed by the raw MCP tool name that win over what upstream
// descriptors state: the response schemas of 79 tools (an embedded document)
// and the request schemas of five messaging tools. Built on first use and
// read-only afterwards; lookups are exact and case-sensitive.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::mcp2cli {

using Json = nlohmann::ordered_json;

// The override entry for the tool (a copy the caller may change), else the
// normalised upstream output schema (which may be nullptr).
[[nodiscard]] Json ResponseSchemaForTool(std::string_view rawName, const Json* upstream);

// The decoded response override table (tool name -> schema object). A
// defective embedded document stops the program.
[[nodiscard]] const Json& ResponseOverrideTable();
// Decodes an override document: one JSON object of objects; an empty text
// gives an empty table. Fails with the decoder's text.
[[nodiscard]] std::expected<Json, errors::Error> ParseResponseOverrides(std::string_view document);

// The request override of a tool; nullptr when it has none.
[[nodiscard]] const Json* RequestSchemaOverride(std::string_view rawName);

}  // namespace sellbox::mcp2cli
