// UTF-8 and Unicode white space, with one rule everywhere for what a
// character is: overlong forms, surrogates and code points past U+10FFFF are
// invalid, and each byte that does not start a valid character counts as one
// invalid character of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sellbox::strutil {

inline constexpr char32_t kReplacementRune = 0xFFFD;
inline constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";

struct Rune {
  char32_t cp = kReplacementRune;  // U+FFFD for an invalid byte
  std::size_t size = 1;            // bytes consumed
  bool valid = false;
};

// The character at byte `pos` (pos < s.size()).
[[nodiscard]] Rune DecodeRune(std::string_view s, std::size_t pos);
// Appends the UTF-8 form of a code point.
void AppendRune(std::string& out, char32_t cp);

[[nodiscard]] bool ValidUTF8(std::string_view s);
// Length of the longest prefix that is valid UTF-8.
[[nodiscard]] std::size_t ValidUTF8Prefix(std::string_view s);
// Each invalid byte replaced by U+FFFD.
[[nodiscard]] std::string SanitizeUTF8(std::string_view s);
// The longest prefix of at most max_bytes bytes that is valid UTF-8 and ends
// on a character boundary; it stops just before the first invalid byte.
[[nodiscard]] std::string TruncateUTF8(std::string_view s, std::size_t max_bytes);

// The number of code points, an invalid byte counting as one.
[[nodiscard]] std::size_t RuneCount(std::string_view s);
// The code points, an invalid byte as U+FFFD.
[[nodiscard]] std::u32string Runes(std::string_view s);
// The columns `s` takes on a terminal: two for a wide or full-width
// character (CJK, Hangul, full-width forms, emoji), none for a combining mark
// or a zero-width character, one for anything else (an invalid byte too).
[[nodiscard]] std::size_t DisplayWidth(std::string_view s);
// The first `count` code points (all of `s` when it has fewer).
[[nodiscard]] std::string RunePrefix(std::string_view s, std::size_t count);

// Unicode white space: ASCII blanks, NEL, no-break space and the space
// separators.
[[nodiscard]] bool IsSpaceRune(char32_t cp);
// Leading and trailing Unicode white space removed; invalid bytes are never
// space.
[[nodiscard]] std::string_view TrimSpace(std::string_view s);
// True when TrimSpace would change `s`.
[[nodiscard]] inline bool UntrimmedSpace(std::string_view s) { return TrimSpace(s).size() != s.size(); }
// The words between runs of Unicode white space; invalid bytes are never
// space.
[[nodiscard]] std::vector<std::string> SpaceFields(std::string_view s);

}  // namespace sellbox::strutil
