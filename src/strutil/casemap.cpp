/*
 * Case mapping and classification per code point: the case functions settle ASCII with plain
 * comparisons and ask ICU about the rest. The text functions pass a one-rune mapper to a shared
 * loop that decodes, maps and re-encodes.
 */
#include "strutil/casemap.hpp"

#include <unicode/uchar.h>

#include "strutil/utf8.hpp"

namespace sellbox::strutil {

namespace {

template <typename Map>
std::string mapUTF8(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Rune rune = DecodeRune(text, pos);
    if (rune.valid) {
      AppendRune(out, map(rune.cp));
    } else {
      out.append(text.substr(pos, rune.size));
    }
    // Steps by the bytes read, not written, as a mapping can change the encoded length: U+0130
    // takes two bytes, its lower case "i" one.
    pos += rune.size;
  }
  return out;
}

}  // namespace

char32_t LowerRune(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
}

char32_t UpperRune(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - ('a' - 'A') : cp;
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(cp)));
}

bool IsUpperRune(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  // U+01C5 lacks the Uppercase property but lowers to U+01C6, so the second test is what catches
  // it.
  return u_isUUppercase(static_cast<UChar32>(cp)) || LowerRune(cp) != cp;
}

bool IsLowerRune(char32_t cp) {
  if (cp < 0x80) return cp >= 'a' && cp <= 'z';
  return u_isULowercase(static_cast<UChar32>(cp)) || UpperRune(cp) != cp;
}

bool IsLetterOrDigitRune(char32_t cp) {
  // Combining marks and non-decimal numbers such as U+00BD fall to the default.
  switch (static_cast<UCharCategory>(u_charType(static_cast<UChar32>(cp)))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
      return true;
    default:
      return false;
  }
}

std::string LowerUTF8(std::string_view text) { return mapUTF8(text, LowerRune); }
std::string UpperUTF8(std::string_view text) { return mapUTF8(text, UpperRune); }

}  // namespace sellbox::strutil
