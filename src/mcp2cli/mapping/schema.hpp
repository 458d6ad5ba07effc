// Schema mapping: upstream JSON schemas (uneven type names, a request
// wrapped in one required object, union types) become the CLI request schema
// and the typed Schema/Property records the command builder turns into flags.
//
// Pure functions over copies: nothing here changes its argument or fails; an
// unusable schema yields the empty request schema {"type":"object",
// "properties":{}}.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ir/model.hpp"

namespace sellbox::mcp2cli {

using Json = nlohmann::ordered_json;

// A deep copy of an object schema; an empty object for nullptr or a
// non-object.
[[nodiscard]] Json CloneSchema(const Json* schema);

// "java.lang.long" -> "integer", "str" -> "string", "MAP" -> "object", ...;
// other words come back trimmed and lower-cased.
[[nodiscard]] std::string NormalizeCLIType(std::string_view type);
// A copy whose `type` texts (at the top, in `properties` and `items`,
// recursively) are CLI type names.
[[nodiscard]] Json NormalizeCLISchemaTypes(const Json& schema);

[[nodiscard]] Json EmptyRequestSchema();
[[nodiscard]] Json NormalizeRequestSchema(const Json* value);
[[nodiscard]] Json NormalizeResponseSchema(const Json* value);

struct CLIRequestSchema {
  ir::JSONValue Schema;  // always present
  std::string Wrapper;  // the lifted single required object parameter; "" when none
};

// Lifts the properties of a single required object parameter to the top.
[[nodiscard]] CLIRequestSchema FlattenSingleRequiredObjectSchema(const Json* value);
// The request override of the tool's raw name laid over its flattened input
// schema (nullptr when absent), or just the flattened schema. The input schema
// should already be stripped of the gateway's identity fields.
[[nodiscard]] CLIRequestSchema CLIRequestSchemaFor(std::string_view rawName, const Json* inputSchema);
// The same from the result of NormalizeRequestSchema, saving a second pass.
[[nodiscard]] CLIRequestSchema CLIRequestSchemaFromNormalized(std::string_view rawName, Json normalized);
[[nodiscard]] CLIRequestSchema MergeOverrideOntoUpstream(std::string_view rawName, const Json* upstream,
                                                         const Json& override);
// The protocol hint of a tool whose request override narrowed away every
// parameter while the upstream schema requires some: such a call can only be
// incomplete, so a state-changing one is refused before it is sent.
inline constexpr std::string_view kRequestParamsLostHint = "request_params_lost_to_override";
// Whether `cli` (the result of CLIRequestSchemaFromNormalized for the raw
// name) lost every parameter to the tool's request override while
// `normalizedUpstream` requires at least one.
[[nodiscard]] bool RequestOverrideLostRequiredParams(std::string_view rawName, const Json& normalizedUpstream,
                                                     const Json& cli);

// A `required` list narrowed to the members of `properties`; other values
// come back unchanged.
[[nodiscard]] Json FilterRequiredToProps(const Json& required, const Json& properties);

// nullopt for a missing or empty schema.
[[nodiscard]] std::optional<ir::Schema> MapToSchema(const Json* schema);
[[nodiscard]] ir::Property MapToProperty(const Json& property);
// Integers as they are, floating-point values truncated toward zero, exact
// number literals that parse as 64-bit integers; nullopt otherwise.
[[nodiscard]] std::optional<std::int64_t> ReadInt(const Json& value);

}  // namespace sellbox::mcp2cli
