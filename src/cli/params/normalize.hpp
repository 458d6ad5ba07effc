// Conversion of decoded parameter values to the JSON type their input-schema
// property declares: exact 64-bit integers (product ids and CLIInt64
// properties keep every digit), canonical type names, and the string
// transforms of flag hints.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "ir/model.hpp"

namespace sellbox::cli {

// Sources of a value; they decide how a type mismatch is worded.
inline constexpr std::string_view kValueSourceInline = "inline";
inline constexpr std::string_view kValueSourceStdin = "stdin";
inline constexpr std::string_view kValueSourceParamsFile = "params_file";

// Flag hints keyed by PropertyName; a property without a hint gets an empty one.
using FlagHintIndex = std::map<std::string, ir::FlagHint, std::less<>>;
[[nodiscard]] FlagHintIndex indexFlagHints(const ir::Tool& tool);
[[nodiscard]] const ir::FlagHint& flagHintFor(const FlagHintIndex& hints, std::string_view property);

// "integer", "long", "number", "boolean", "array", "object", "string", or
// the trimmed, lower-cased name itself.
[[nodiscard]] std::string normalizedPropertyType(std::string_view type);
// "long" for a CLIInt64 integer, else the canonical type.
[[nodiscard]] std::string normalizedFlagTypeForProperty(const ir::Property& property);
[[nodiscard]] bool isProductIDParameterName(std::string_view name);

// The value in the property's type. Null passes; a value of the wrong type
// fails with structuredParamTypeMismatchError (reason invalid_parameter_value).
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> normalizeStructuredParamValue(
    std::string_view name, const nlohmann::ordered_json& value, std::string_view source,
    const ir::Property& property, const ir::FlagHint& hint);
// The same, taking over `value`; a value kept as it is is moved, not copied.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> normalizeStructuredParamValue(
    std::string_view name, nlohmann::ordered_json&& value, std::string_view source, const ir::Property& property,
    const ir::FlagHint& hint);
// Lenient and recursive: converts what it can to exact integers and leaves
// everything else unchanged. Never fails.
[[nodiscard]] nlohmann::ordered_json normalizeExactStructuredValue(std::string_view name,
                                                                   const nlohmann::ordered_json& value,
                                                                   const ir::Property& property);
// For batch and workflow steps: compatibility aliases mapped, then every
// schema property through normalizeExactStructuredValue. A null map stays
// null; only the alias mapping can fail.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> NormalizeToolParams(
    const nlohmann::ordered_json& params, const ir::Tool& tool);

[[nodiscard]] nlohmann::ordered_json applyStringFlagTransform(const nlohmann::ordered_json& value,
                                                              const ir::FlagHint& hint,
                                                              const ir::Property& property);
[[nodiscard]] std::string applyTransform(std::string_view text, std::string_view transform,
                                         const std::map<std::string, ir::JSONValue>& args);

// Integers as they are; whole doubles up to 2^53 in magnitude; exact number
// literals whose text is an integral int64. Never strings or booleans.
[[nodiscard]] std::optional<std::int64_t> int64FromParamsFileValue(const nlohmann::ordered_json& value);
[[nodiscard]] std::optional<std::int64_t> integerFromParamsFileValue(const nlohmann::ordered_json& value);
// Also a string holding an integral int64 without surrounding white space.
[[nodiscard]] std::optional<std::int64_t> productIDInt64FromStructuredValue(const nlohmann::ordered_json& value);
[[nodiscard]] std::optional<double> float64FromParamsFileValue(const nlohmann::ordered_json& value);

// "null", "string", "number", "object", "array", "boolean", or the value's
// own type name.
[[nodiscard]] std::string paramsFileValueType(const nlohmann::ordered_json& value);

[[nodiscard]] errors::Error structuredParamTypeMismatchError(std::string_view source, std::string_view name,
                                                             std::string_view expected,
                                                             const nlohmann::ordered_json& value);

}  // namespace sellbox::cli
