// Internal to the output package; do not include from outside src/output.
#pragma once

#include <cstddef>
#include <string_view>

namespace sellbox::output_internal {

// The byte length of the UTF-8 character at `i` (0 for a byte that does not
// start a valid character) and, through `rune`, the code point it holds.
[[nodiscard]] std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t* rune);
// Characters of the text, an invalid byte counting as one.
[[nodiscard]] std::size_t RuneCount(std::string_view s);

}  // namespace sellbox::output_internal
