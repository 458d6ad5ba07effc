// Lenient reading of JSON documents that agents and earlier workflow steps
// write by hand: every number reads as a double. The field-table dialects
// that read such documents add the rest (keys in any letter case, unknown
// keys ignored, null as absent) and name their kinds as LenientKindName does.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "jsonstrict/json.hpp"

namespace sellbox::jsonstrict {

// One JSON value (anything after it but blanks fails) with every number,
// integer or literal, turned into a double.
[[nodiscard]] std::expected<Value, DecodeError> DecodeLenient(std::string_view text);

// "string", "number", "boolean", "array", "object" or "null".
[[nodiscard]] std::string_view LenientKindName(const Value& value);

}  // namespace sellbox::jsonstrict
