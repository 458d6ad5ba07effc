/*
 * Decodes UTF-8 strictly, one character at a time; DecodeRune returns 0 for malformed input and
 * RuneCount builds on that to count any bytes.
 */
#include "output/internal/utf8.hpp"

namespace sellbox::output_internal {

// The index must be inside the string, and *rune is written only on success.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t* rune) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms and surrogates: E0 80 80 decodes to 0, below the three-byte minimum
  // 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *rune = cp;
  return n;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    char32_t r = 0;
    std::size_t n = DecodeRune(s, i, &r);
    // A bad byte counts as one, so the loop always advances.
    i += n == 0 ? 1 : n;
  }
  return count;
}

}  // namespace sellbox::output_internal
