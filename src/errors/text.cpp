/*
 * Decodes UTF-8 a character at a time and builds trimming, the blank test and the repair of
 * malformed text on that decoder. A malformed sequence comes back as an invalid rune one byte
 * long, so the loops that step by a rune's size always advance. Lowercasing works on plain bytes
 * instead.
 */
#include "errors/text.hpp"

namespace sellbox::errors::detail {

namespace {

bool isCont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// `pos` must be below s.size(), since the first byte is read before any length check. E2 82 AC
// gives 0x2000 | 0x80 | 0x2C = U+20AC, size 3.
Rune decodeRune(std::string_view s, std::size_t pos) {
  const Rune invalid{U'\uFFFD', 1, false};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::size_t left = s.size() - pos;
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  // C0 and C1 could only spell ASCII in two bytes, so they fall through to invalid, as stray
  // continuation bytes do.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !isCont(byte(1))) return invalid;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (byte(1) & 0x3F)), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return invalid;
    const unsigned char b1 = byte(1);
    // The second byte's range excludes overlong forms (E0) and surrogates (ED).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi || !isCont(byte(2))) return invalid;
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (byte(2) & 0x3F)), 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return invalid;
    const unsigned char b1 = byte(1);
    // After F0 a lower second byte would be overlong; after F4 a higher one would pass U+10FFFF.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi || !isCont(byte(2)) || !isCont(byte(3))) return invalid;
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                                  (byte(3) & 0x3F)),
            4, true};
  }
  return invalid;
}

bool isSpace(char32_t cp) {
  switch (cp) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case U'\u0085': case U'\u00A0': case U'\u1680': case U'\u2028': case U'\u2029':
    case U'\u202F': case U'\u205F': case U'\u3000':
      return true;
    default:
      return cp >= U'\u2000' && cp <= U'\u200A';
  }
}

std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    Rune r = decodeRune(s, begin);
    if (!r.valid || !isSpace(r.cp)) break;
    begin += r.size;
  }
  // Find the end of the last non-space character by scanning forward, since
  // a backward scan cannot tell continuation bytes of invalid input apart.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    Rune r = decodeRune(s, i);
    i += r.size;
    // An invalid byte counts as text and is kept. For " a b " `end` moves to 2, then 4, giving "a
    // b"; all blanks leave it at `begin`, an empty view.
    if (!r.valid || !isSpace(r.cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.size));
    } else {
      // Each bad byte gets its own U+FFFD: a text cut after E2 82 ends in two, six bytes for two,
      // so the output can outgrow the reserve.
      out.append("\xEF\xBF\xBD");
    }
    i += r.size;
  }
  return out;
}

}  // namespace sellbox::errors::detail
