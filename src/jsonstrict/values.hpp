// Lenient readers of decoded JSON values (tool parameters and replies) shared
// by the workflows: text and boolean forms, the first usable of several
// candidates, deep copies of parameter objects and integer page numbers.
//
// A JSON null counts as an absent value throughout. None of these fails.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonstrict/json.hpp"

namespace sellbox::jsonstrict {

// The default text form of a value: a string unchanged; a number literal
// (exact decimal text) unchanged; an integer in decimal; a double as its
// shortest round-trip digits, in exponent form ("1e+06", "1.5e-05") when the
// decimal exponent is below -4 or 6 and above; true/false; "<nil>" for null;
// lists and objects as compact JSON.
[[nodiscard]] std::string defaultTextForm(const Value& value);

// defaultTextForm, except that lists read "[a b]" and objects "map[k:v ...]"
// (keys in byte order), their elements in this same form.
[[nodiscard]] std::string plainTextForm(const Value& value);

// "" for an absent value (null or nullptr); otherwise defaultTextForm,
// trimmed.
[[nodiscard]] std::string stringFromAny(const Value& value);
[[nodiscard]] std::string stringFromAny(const Value* value);

// A boolean itself; a string, trimmed and lower-cased, "1"/"yes"/"true" or
// "0"/"no"/"false". Anything else (numbers included): nullopt.
[[nodiscard]] std::optional<bool> boolFromAny(const Value& value);

// A boolean itself; a string, trimmed, in the standard boolean spellings
// ("1", "t", "T", "TRUE", "true", "True" and the false forms). Anything else,
// "yes" and mixed case such as "tRuE" included: nullopt.
[[nodiscard]] std::optional<bool> collectBoolFromAny(const Value& value);

// The first value that is present and not a blank string, unchanged (not
// trimmed); null when there is none. nullptr entries count as absent.
[[nodiscard]] Value firstNonEmptyAny(std::initializer_list<const Value*> values);

// The first text with a non-blank character, trimmed; "" when none.
[[nodiscard]] std::string firstNonEmptyString(std::initializer_list<std::string_view> texts);
[[nodiscard]] std::string firstNonEmptyString(const std::vector<std::string>& texts);

// A deep copy of an object; an empty object for an absent value (null or
// nullptr) or any non-object, so the result can always be changed in place.
[[nodiscard]] Value cloneJSONMap(const Value& object);
[[nodiscard]] Value cloneJSONMap(const Value* object);

// A deep copy of any value.
[[nodiscard]] Value cloneJSONValue(const Value& value);

// The value of a JSON integer (an unsigned one only where it fits 64 signed
// bits); nullopt for anything else, doubles and number literals included.
[[nodiscard]] std::optional<std::int64_t> integerInt64(const Value& value);

// `d` where it is a whole number within the 64-bit signed range; nullopt for
// a fraction, an infinity, NaN or a number out of range.
[[nodiscard]] std::optional<std::int64_t> wholeDoubleInt64(double d);

// An integer itself (unsigned ones that fit 64 signed bits); a double
// truncated toward zero (nullopt when not finite or out of range); a number
// literal parsed as a base-10 integer with optional sign (fractions and
// exponents fail). Anything else, a string of digits included: nullopt.
[[nodiscard]] std::optional<std::int64_t> numericParam(const Value& value);

}  // namespace sellbox::jsonstrict
