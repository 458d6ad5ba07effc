#include "textencoding/internal/common.hpp"

namespace sellbox::textencoding_internal {

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// Width of the valid character at `at`, or 0.
std::size_t validWidth(std::string_view d, std::size_t at, char32_t& cp) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(d[i]); };
  const unsigned char b0 = b(at);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t need;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (at + need >= d.size()) return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    if ((b(at + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(at + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return need + 1;
}

}  // namespace

bool ValidUTF8(std::string_view data) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < data.size();) {
    const std::size_t w = validWidth(data, i, cp);
    if (w == 0) return false;
    i += w;
  }
  return true;
}

CharCount CountChars(std::string_view utf8) {
  CharCount n;
  char32_t cp = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t w = validWidth(utf8, i, cp);
    i += w == 0 ? 1 : w;
    ++n.chars;
    if (w != 0 && cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') ++n.controls;
  }
  return n;
}

}  // namespace sellbox::textencoding_internal
