// Text helpers of the errors package: Unicode white space and lenient UTF-8
// decoding, in which an invalid byte counts as one character of its own.
#pragma once

#include <string>
#include <string_view>

#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::errors::detail {

using strutil::Rune;

inline Rune decodeRune(std::string_view s, std::size_t pos) { return strutil::DecodeRune(s, pos); }
inline bool isSpace(char32_t cp) { return strutil::IsSpaceRune(cp); }
inline std::string_view trimSpace(std::string_view s) { return strutil::TrimSpace(s); }
inline bool isBlank(std::string_view s) { return strutil::TrimSpace(s).empty(); }
inline std::string asciiLower(std::string_view s) { return strutil::Lower(s); }
// Every invalid byte replaced by U+FFFD.
inline std::string validUTF8(std::string_view s) { return strutil::SanitizeUTF8(s); }

}  // namespace sellbox::errors::detail
