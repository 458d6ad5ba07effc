/*
 * Tests a code point against three inclusive ranges and the single value U+FEFF.
 */
#include "validate/internal/text.hpp"

namespace sellbox::validate_internal {

bool IsDangerousRune(char32_t cp) {
  return (cp >= 0x200B && cp <= 0x200D) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) ||
         cp == 0xFEFF;
}

}  // namespace sellbox::validate_internal
