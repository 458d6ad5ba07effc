// Conversions of decoded JSON values that every step of the product
// optimisation flows applies to tool replies and state files: truth values,
// bilingual texts, and numbers compared exactly (so that ids keep all their
// digits and 100, 100.0 and "100" count as one value).
//
// Values come from the JSON layer in its exact number mode: an integer, a
// double whose shortest text is the literal it was read from, or a number
// literal kept as its text. All three are "JSON numbers" here.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "execpipeline/shared/gateway_replies.hpp"

namespace sellbox::execpipeline {

// decodeJSONUseNumber, and once more on the result when that is a string
// (a JSON document sent as a JSON string): its value or its error.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> optimizeLoadsMaybeTwice(std::string_view text);

// One-line JSON without HTML escaping and without a final line feed. Fails
// for a value JSON cannot hold (a non-finite double).
[[nodiscard]] std::expected<std::string, errors::Error> compactJSONString(const nlohmann::ordered_json& value);

// Empty, or the encoder's refusal of a value JSON cannot hold ("json:
// unsupported value: +Inf"), found at any depth.
[[nodiscard]] errors::Error optimizeCheckEncodable(const nlohmann::ordered_json& value);

// True for true, the number 1 in any spelling (1, 1.0, 1e0) and the string
// "true" in any letter case with blanks around; false for everything else,
// the string "1" and null included.
[[nodiscard]] bool optimizeIsTrue(const nlohmann::ordered_json& value);

// A string of non-zero length as it is; for an object its `en` member when
// that is a string with non-blank content, else its `zh` under the same
// rule (untrimmed); nullopt otherwise.
[[nodiscard]] std::optional<std::string> optimizePickZhEn(const nlohmann::ordered_json& value);

// Numbers as doubles (nullopt when a literal does not parse or overflows);
// a string trimmed and scanned for one number at its start, trailing text
// ignored; nullopt for every other kind.
[[nodiscard]] std::optional<double> optimizeToFloat(const nlohmann::ordered_json& value);

// A JSON number whose exact text is a base-10 integer within 64 bits; 2.0,
// 1e3, strings and every other kind give nullopt.
[[nodiscard]] std::optional<std::int64_t> optimizeAsInt(const nlohmann::ordered_json& value);

// An exact rational in lowest terms: decimal digit texts, the denominator
// positive ("1" for integers).
struct OptimizeRat {
  std::string Num;
  std::string Den;
  bool operator==(const OptimizeRat&) const = default;
};

// Numbers by their exact decimal text; a string trimmed, non-empty and
// parsed as [+-]digits[.digits][e[+-]digits] or [+-]digits/digits. Other
// kinds, unparsable texts, a zero denominator and exponents beyond +-10000
// give nullopt.
[[nodiscard]] std::optional<OptimizeRat> optimizeExactRat(const nlohmann::ordered_json& value);
// Parses a text by the grammar above (not trimmed).
[[nodiscard]] std::optional<OptimizeRat> optimizeParseRat(std::string_view text);

// Both values have exact rationals and these are equal.
[[nodiscard]] bool optimizeNumEq(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

// The exact rational as "n" or "n/d" (1.50 gives 3/2, 2.0 gives 2); values
// without one give their default text form (a string unchanged, true/false,
// null as <nil>).
[[nodiscard]] std::string optimizeNumKey(const nlohmann::ordered_json& value);

}  // namespace sellbox::execpipeline
