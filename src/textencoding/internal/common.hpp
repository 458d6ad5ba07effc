// Internal to src/textencoding: do not include from outside the package.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::textencoding_internal {

void AppendUTF8(std::string& out, char32_t cp);
// Overlong forms, surrogates and code points past U+10FFFF are invalid.
[[nodiscard]] bool ValidUTF8(std::string_view data);
// Characters of valid UTF-8 text and how many of them are control
// characters other than tab, line feed and carriage return.
struct CharCount {
  std::size_t chars = 0;
  std::size_t controls = 0;
};
[[nodiscard]] CharCount CountChars(std::string_view utf8);

// Strict GB18030 with the WHATWG mapping; failures are plain errors naming
// the 1-based first byte of the offending sequence.
[[nodiscard]] std::expected<std::string, errors::Error> DecodeGB18030Strict(std::string_view data);

}  // namespace sellbox::textencoding_internal
