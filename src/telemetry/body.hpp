// Internal to the telemetry package and its tests; do not include from outside.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "telemetry/poster.hpp"
#include "telemetry/telemetry.hpp"

namespace sellbox::telemetry_internal {

// A body holding "type", "name", "biz" and the "ext" block. Empty version and
// commit texts become "dev" and "none".
[[nodiscard]] Body newBody(std::string_view type, std::string_view name, std::string_view schema,
                           std::string_view cliVersion, std::string_view cliCommit,
                           const telemetry::TraceContext& trace);

// The trimmed trace fields and the request ids copied to the top level.
void copyTraceFields(Body& body, const telemetry::TraceContext& trace);

// The allow-listed dimensions as a JSON object; nothing when none passes.
[[nodiscard]] std::optional<Body> safeOutputDimensions(const telemetry::ValueMap& dimensions);
// Adds "dimensions" when any passes.
void addDimensions(Body& body, const telemetry::ValueMap& dimensions);

// Adds "errorCode", the code trimmed, and "errorMessage", the fixed message
// `safeMessage` gives for it, when the code is not blank. Only the fixed
// message: the caller's own text may hold anything and is never sent.
void addErrorCode(Body& body, std::string_view code, std::string (*safeMessage)(std::string_view));

// The first text not blank after trimming, trimmed; "" when none.
[[nodiscard]] std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

// The default text form of a value: a text unchanged, numbers in decimal
// (floats in their shortest digits, with an exponent from 1e6 up and below
// 1e-4: "2.5", "1e+06"), booleans as true/false, an absent value as "<nil>".
[[nodiscard]] std::string valueText(const telemetry::Value& value);

// The integer and float readings that the filters share.
[[nodiscard]] std::optional<std::int64_t> parseInt64(std::string_view text);
[[nodiscard]] std::optional<double> parseFloat64(std::string_view text);

// A whole number from 0 to maxInt: 32- and 64-bit integers, integer number
// texts, and 64-bit floats without fraction from 0 to maxFloat. Narrower
// integers, 32-bit floats and everything else are refused.
[[nodiscard]] std::optional<std::int64_t> wholeNumber(const telemetry::Value& value, std::int64_t maxInt,
                                                      double maxFloat);

// ASCII letters, digits, "-", "." and "_".
[[nodiscard]] bool safeWordChar(char c);

// numerator / denominator, 0 unless both are greater than 0.
[[nodiscard]] double ratio(std::int64_t numerator, std::int64_t denominator);

}  // namespace sellbox::telemetry_internal
