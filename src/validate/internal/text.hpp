// Internal to src/validate: do not include from outside the package.
//
// Character walking shared by the path checks, the terminal sanitiser and the
// JSON position finder: one rule for what counts as a character, so that a
// byte offset means the same everywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sellbox::validate_internal {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t cp = kReplacement;
  std::size_t width = 1;  // bytes consumed; an invalid byte is one character
};

// The character at `at` (at < text.size()). Overlong forms, surrogates and
// code points past U+10FFFF are invalid: one byte, U+FFFD.
[[nodiscard]] Rune DecodeRune(std::string_view text, std::size_t at);

// UTF-8 form of a code point.
void AppendRune(std::string& out, char32_t cp);

// Leading and trailing Unicode white space removed (ASCII blanks, NEL,
// no-break space and the space separators).
[[nodiscard]] std::string_view TrimSpace(std::string_view text);

// Zero-width, line/paragraph separator and bidirectional control code
// points that can make a text look like something else.
[[nodiscard]] bool IsDangerousRune(char32_t cp);

}  // namespace sellbox::validate_internal
