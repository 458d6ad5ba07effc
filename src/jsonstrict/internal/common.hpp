// Internal to jsonstrict; do not include from other packages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sellbox::jsonstrict_internal {

// One decoded character. An invalid byte decodes as size 1, valid false.
struct Rune {
  char32_t code = 0;
  std::size_t size = 1;
  bool valid = false;
};

// Decodes the character starting at text[i] (i < text.size()).
[[nodiscard]] Rune DecodeRune(std::string_view text, std::size_t i);

void AppendUTF8(std::string& out, char32_t code);

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The private binary subtype that marks a number literal.
inline constexpr std::uint64_t kNumberLiteralSubtype = 0x4E554D4C4954ULL;

// Whether text is a JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
[[nodiscard]] bool IsJSONNumber(std::string_view text);

}  // namespace sellbox::jsonstrict_internal
