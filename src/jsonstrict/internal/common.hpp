// Internal to jsonstrict; do not include from other packages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "strutil/utf8.hpp"

namespace sellbox::jsonstrict_internal {

// Character decoding is the shared one: an invalid byte decodes as size 1,
// valid false, U+FFFD.
using strutil::DecodeRune;
using strutil::Rune;

inline void AppendUTF8(std::string& out, char32_t code) { strutil::AppendRune(out, code); }

inline constexpr std::string_view kReplacement = strutil::kReplacementUTF8;

// The private binary subtype that marks a number literal.
inline constexpr std::uint64_t kNumberLiteralSubtype = 0x4E554D4C4954ULL;

// Whether text is a JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
[[nodiscard]] bool IsJSONNumber(std::string_view text);

// The shortest decimal digits that read back as `value` (positive and
// finite), without a point, and the exponent of the first digit: 1234.5 is
// {"12345", 3}. The number writers lay them out each in their own form.
struct ShortestDigits {
  std::string Digits;
  int Exponent = 0;
};
[[nodiscard]] ShortestDigits ShortestRoundTripDigits(double value);

}  // namespace sellbox::jsonstrict_internal
