// The canonical JSON of the program: the byte form that is hashed and
// stored, one encoder for every family and adapter. Two number forms exist
// because two kinds of digest depend on them: plain decimal text (the
// download store's documents) and the ECMAScript shortest form of a double
// (the catalog manifests' digests).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "jsonstrict/json.hpp"

namespace sellbox::jsonstrict {

enum class CanonicalNumbers {
  // Plain decimal: no exponent, no leading zeros but the one before the
  // point, no trailing fraction zeros, "0" for any zero; input and output at
  // most 256 characters, the exponent within [-256, 256].
  Decimal,
  // The shortest decimal that reads back to the same double, laid out by
  // the ECMAScript number-to-string rules ("1e+21", "1e-7", "0.000001").
  ECMAScript,
};

enum class CanonicalMemberOrder {
  // Every object is a free dictionary: members in ascending byte order.
  Sorted,
  // Objects are written in their stored order.
  Stored,
};

// Why a value has no canonical form.
struct CanonicalError {
  bool number = false;  // a number outside the Decimal limits
  std::string text;
};

// The Decimal form of a valid JSON number's text; the error says why not.
[[nodiscard]] std::expected<std::string, CanonicalError> CanonicalDecimalNumber(std::string_view text);
// The ECMAScript form of a finite double.
[[nodiscard]] std::string ECMAScriptNumber(double value);

// A copy of `value` whose objects hold their members in ascending byte
// order at every level and whose numbers are number literals in the given
// form. Fails on a non-finite number, a number outside the Decimal limits or
// nesting past 10000 levels.
[[nodiscard]] std::expected<Value, CanonicalError> CanonicalValue(const Value& value, CanonicalNumbers numbers);
// The same with members sorted and numbers left as they are.
[[nodiscard]] Value SortedObjects(const Value& value);

// The canonical bytes of `value`: two-space indentation, one member or
// element per line, "{}" and "[]" for empty containers, Decimal numbers,
// "<", ">", "&", U+2028, U+2029 and control characters escaped, one final
// line feed. Fails on a number outside the Decimal limits, a non-finite
// double or a string or member name that is not valid UTF-8.
[[nodiscard]] std::expected<std::string, CanonicalError> EncodeCanonical(
    const Value& value, CanonicalMemberOrder order = CanonicalMemberOrder::Sorted);
// Appends the canonical text of `value` as it stands nested `level` deep in
// a document (no final line feed), so a large document can be written part
// by part.
[[nodiscard]] std::expected<void, CanonicalError> AppendCanonical(
    std::string& out, const Value& value, int level, CanonicalMemberOrder order = CanonicalMemberOrder::Sorted);

// Appends `s` as a canonical JSON string (quotes and escapes included); the
// caller has checked it is valid UTF-8.
void AppendCanonicalString(std::string& out, std::string_view s);

}  // namespace sellbox::jsonstrict
