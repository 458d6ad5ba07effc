/*
 * Puts text in double quotes for use in messages, escaping what would not print plainly.
 */
#include "objectcontract/internal/text.hpp"

#include <fmt/format.h>

#include "strutil/utf8.hpp"

namespace sellbox::objectcontract_internal {

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Control bytes without a short form are written in hex: 01 gives \x01 and 7f gives
          // \x7f.
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++pos;
      continue;
    }
    const strutil::Rune r = strutil::DecodeRune(text, pos);
    // A byte that does not decode is shown in hex. Code points 80 to 9f are controls, and 2028 and
    // 2029 separate lines, so these are escaped too; é is copied unchanged.
    if (!r.valid) {
      out += fmt::format("\\x{:02x}", c);
    } else if (r.cp < 0xA0 || r.cp == 0x2028 || r.cp == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.cp));
    } else {
      out.append(text.substr(pos, r.size));
    }
    pos += r.size;
  }
  out += '"';
  return out;
}

}  // namespace sellbox::objectcontract_internal
