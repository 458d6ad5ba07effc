// Internal to src/validate: do not include from outside the package.
//
// Character walking shared by the path checks, the terminal sanitiser and the
// JSON position finder: one rule for what counts as a character, so that a
// byte offset means the same everywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "strutil/utf8.hpp"

namespace sellbox::validate_internal {

inline constexpr char32_t kReplacement = strutil::kReplacementRune;

// The shared character rule: overlong forms, surrogates and code points past
// U+10FFFF are invalid, one byte each, decoding as U+FFFD.
using strutil::DecodeRune;
using strutil::Rune;

// UTF-8 form of a code point.
inline void AppendRune(std::string& out, char32_t cp) { strutil::AppendRune(out, cp); }

// Leading and trailing Unicode white space removed (ASCII blanks, NEL,
// no-break space and the space separators).
inline std::string_view TrimSpace(std::string_view text) { return strutil::TrimSpace(text); }

// Zero-width, line/paragraph separator and bidirectional control code
// points that can make a text look like something else.
[[nodiscard]] bool IsDangerousRune(char32_t cp);

}  // namespace sellbox::validate_internal
