/*
 * Forwards UTF-8 appending and validation to strutil, and counts characters and control characters
 * by decoding rune by rune.
 */
#include "textencoding/internal/common.hpp"

#include "strutil/utf8.hpp"

namespace sellbox::textencoding_internal {

void AppendUTF8(std::string& out, char32_t cp) { strutil::AppendRune(out, cp); }

bool ValidUTF8(std::string_view data) { return strutil::ValidUTF8(data); }

CharCount CountChars(std::string_view utf8) {
  CharCount n;
  for (std::size_t i = 0; i < utf8.size();) {
    const strutil::Rune r = strutil::DecodeRune(utf8, i);
    i += r.size;
    ++n.chars;
    // An invalid sequence still adds to chars but never to controls.
    if (r.valid && r.cp < 0x20 && r.cp != '\t' && r.cp != '\n' && r.cp != '\r') ++n.controls;
  }
  return n;
}

}  // namespace sellbox::textencoding_internal
