/*
 * Walks UTF-8 text one code point at a time and refuses control characters and spoofing code
 * points. The control pass runs over the whole text first, so a control character is reported even
 * when a spoofing code point stands before it.
 */
#include "validate/input.hpp"

#include <fmt/format.h>

#include "validate/internal/text.hpp"

namespace sellbox::validate {

namespace in = validate_internal;

namespace {

// The gap between the ranges lets 0x09 and 0x0A, tab and line feed, through.
bool refusedControl(char32_t cp) { return cp <= 0x08 || (cp >= 0x0B && cp <= 0x1F) || cp == 0x7F; }

}  // namespace

std::expected<void, errors::Error> RejectControlChars(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const in::Rune r = in::DecodeRune(text, i);
    if (refusedControl(r.cp)) {
      return std::unexpected(
          errors::New(fmt::format("control character 0x{:02X} at position {}", static_cast<unsigned>(r.cp), i)));
    }
    i += r.size;
  }
  if (IsDangerousUnicode(text)) return std::unexpected(errors::New("string contains dangerous Unicode codepoints"));
  return {};
}

bool IsDangerousUnicode(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const in::Rune r = in::DecodeRune(text, i);
    if (in::IsDangerousRune(r.cp)) return true;
    i += r.size;
  }
  return false;
}

}  // namespace sellbox::validate
