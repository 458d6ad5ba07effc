// Small text helpers shared by every package.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace sellbox::strutil {

// Trims ASCII white space (blank, tab, CR, LF, VT, FF) from both ends.
[[nodiscard]] std::string_view TrimView(std::string_view s);
[[nodiscard]] std::string Trim(std::string_view s);
// True when `s` is empty or only ASCII white space.
[[nodiscard]] inline bool Blank(std::string_view s) { return TrimView(s).empty(); }
// True when Trim would change `s`.
[[nodiscard]] inline bool Untrimmed(std::string_view s) { return TrimView(s).size() != s.size(); }
// The first of `texts` that is not Blank, as written; "" when all are.
[[nodiscard]] std::string FirstNonBlank(std::initializer_list<std::string_view> texts);
[[nodiscard]] constexpr bool IsASCIIDigit(char c) { return c >= '0' && c <= '9'; }
[[nodiscard]] std::string Lower(std::string_view s);  // ASCII only
[[nodiscard]] std::string Upper(std::string_view s);  // ASCII only
[[nodiscard]] bool StartsWith(std::string_view s, std::string_view prefix);
[[nodiscard]] bool Contains(std::string_view s, std::string_view part);
// Whether `number` (digits) stands in `s` as a number of its own: "HTTP 429"
// holds 429, a port 14290 does not.
[[nodiscard]] bool ContainsNumber(std::string_view s, std::string_view number);
[[nodiscard]] bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
[[nodiscard]] std::vector<std::string> Split(std::string_view s, std::string_view sep);
[[nodiscard]] std::vector<std::string> Fields(std::string_view s);  // split at runs of white space
[[nodiscard]] std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// A double-quoted literal with backslash escapes for quotes, backslashes,
// control characters and invalid UTF-8 (\xNN), printable Unicode kept.
[[nodiscard]] std::string Quote(std::string_view s);
// One POSIX shell word: `s` in single quotes, each inner quote as '"'"'.
[[nodiscard]] std::string POSIXShellQuote(std::string_view s);
// A POSIX shell word for display: `s` as it is when it holds only letters,
// digits and _@%+=:,./- (and is not empty), else POSIXShellQuote(s).
[[nodiscard]] std::string POSIXShellWord(std::string_view s);
// The same, and every character that is not printable (controls, format
// characters, spaces other than the blank, private use) escaped as \uXXXX
// or \UXXXXXXXX: a no-break space gives \u00a0.
[[nodiscard]] std::string QuotePrintable(std::string_view s);
// One character in single quotes, escaped as QuotePrintable escapes it (a
// surrogate or a value past U+10FFFF as U+FFFD).
[[nodiscard]] std::string QuoteRune(char32_t c);

// The process environment's value of `name`, trimmed; "" when unset.
[[nodiscard]] std::string EnvTrimmed(std::string_view name);

}  // namespace sellbox::strutil
