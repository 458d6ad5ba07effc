// Lenient reading of JSON documents that agents and earlier workflow steps
// write by hand: every number reads as a double; and the tolerant read of
// documents a broken copy of which counts as absent. The field-table dialects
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

// For documents the program consults and can do without, where a broken one
// counts as absent rather than as a fault: a browser's message, a trace
// variable, an annotation the program set, a cache or an earlier step's file
// that a crash may have cut short. The value, or a discarded value
// (is_discarded()) for anything but exactly one JSON document. One pass with
// no error text made, numbers as nlohmann reads them, invalid UTF-8 refused.
// Where a broken document is the caller's to report, Decode is the parse.
template <class Json>
[[nodiscard]] Json DecodeOrDiscarded(std::string_view text);

// "string", "number", "boolean", "array", "object" or "null".
[[nodiscard]] std::string_view LenientKindName(const Value& value);

}  // namespace sellbox::jsonstrict
