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
// A parameter flag's text, and a value of a batch or workflow spec's step.
inline constexpr std::string_view kValueSourceFlag = "flag";
inline constexpr std::string_view kValueSourceSpecStep = "spec_step";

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
// One parameter's value as it is sent: the one conversion of a tool
// command's flags and of a batch step's values, so that both send the same
// request. Text given for an integer, number or boolean is read as its flag
// reads it ("42", "4.2e1", "1.5", "true"/"no"); a number or boolean given for
// a string is its text; everything else as normalizeStructuredParamValue
// takes it. A value that cannot be converted fails by name
// (invalid_parameter_value).
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> CoerceParamValue(std::string_view name,
                                                                                  nlohmann::ordered_json value,
                                                                                  std::string_view source,
                                                                                  const ir::Property& property,
                                                                                  const ir::FlagHint& hint);
// Lenient and recursive: converts what it can to exact integers and leaves
// everything else unchanged. Never fails.
[[nodiscard]] nlohmann::ordered_json normalizeExactStructuredValue(std::string_view name,
                                                                   const nlohmann::ordered_json& value,
                                                                   const ir::Property& property);
// For batch and workflow steps, the parameters the tool command would send
// for the same values: compatibility aliases mapped, every schema property
// through CoerceParamValue, then the defaults the tool command adds
// (applyToolCallDefaults). A null map stays null.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> NormalizeToolParams(
    const nlohmann::ordered_json& params, const ir::Product& product, const ir::Tool& tool);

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
