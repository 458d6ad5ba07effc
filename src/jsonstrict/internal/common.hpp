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

// The size of the valid UTF-8 character at p, whose first byte is at least
// 0x80; 0 when there is none. DecodeRune's ranges, inline for the hot loops
// of the reader and the writer.
inline std::size_t ValidRuneSize(const unsigned char* p, const unsigned char* end) {
  const auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  const unsigned char b0 = p[0];
  const auto left = static_cast<std::size_t>(end - p);
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

inline constexpr std::string_view kReplacement = strutil::kReplacementUTF8;

// The bytes JSON reads as white space between tokens, its digits, and the
// value of a hex digit (-1 for any other byte).
inline bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code of the four hex digits at `p` (a \u escape's); -1 when one of
// them is no hex digit. The caller has checked that four bytes are there.
inline int HexQuad(const char* p) {
  int code = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = HexValue(p[k]);
    if (h < 0) return -1;
    code = code * 16 + h;
  }
  return code;
}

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
