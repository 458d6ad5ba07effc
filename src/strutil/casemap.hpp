// Letter case of Unicode code points, from ICU's character tables: the same
// answer on every machine, whatever locale the host sets or lacks.
#pragma once

#include <string>
#include <string_view>

namespace sellbox::strutil {

// Simple (one code point to one) case mappings.
[[nodiscard]] char32_t LowerRune(char32_t cp);
[[nodiscard]] char32_t UpperRune(char32_t cp);
// Upper case: the Uppercase property, or a letter with a lower-case mapping
// (title-case digraphs count as both upper and lower).
[[nodiscard]] bool IsUpperRune(char32_t cp);
[[nodiscard]] bool IsLowerRune(char32_t cp);
// A letter of any kind (Lu, Ll, Lt, Lm, Lo) or a decimal digit (Nd).
[[nodiscard]] bool IsLetterOrDigitRune(char32_t cp);

// Each valid character lower-cased by LowerRune; invalid bytes are kept.
[[nodiscard]] std::string LowerUTF8(std::string_view text);
// Each valid character upper-cased by UpperRune; invalid bytes are kept.
[[nodiscard]] std::string UpperUTF8(std::string_view text);

}  // namespace sellbox::strutil
