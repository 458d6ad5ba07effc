// Text helpers of the errors package: Unicode white space and lenient UTF-8
// decoding, in which an invalid byte counts as one character of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sellbox::errors::detail {

struct Rune {
  char32_t cp = 0;    // U+FFFD for an invalid byte
  std::size_t size = 1;
  bool valid = true;
};

// The character at byte `pos` (pos < s.size()). Overlong forms, surrogates and
// values above U+10FFFF are invalid and consume one byte.
[[nodiscard]] Rune decodeRune(std::string_view s, std::size_t pos);

[[nodiscard]] bool isSpace(char32_t cp);
[[nodiscard]] std::string_view trimSpace(std::string_view s);
[[nodiscard]] bool isBlank(std::string_view s);
[[nodiscard]] std::string asciiLower(std::string_view s);

// Every invalid byte replaced by U+FFFD.
[[nodiscard]] std::string validUTF8(std::string_view s);

}  // namespace sellbox::errors::detail
