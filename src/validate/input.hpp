// Character checks for texts that name things (paths, identifiers).
#pragma once

#include <expected>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::validate {

// Refuses U+0000-U+0008, U+000B-U+001F (so carriage return too) and U+007F
// with the plain error "control character 0x0D at position 4" (byte offset
// of the character, from 0), then any spoofing code point with "string
// contains dangerous Unicode codepoints". Tab, line feed and U+0080-U+009F
// pass; an invalid UTF-8 byte counts as U+FFFD and passes.
[[nodiscard]] std::expected<void, errors::Error> RejectControlChars(std::string_view text);

// Whether the text holds a zero-width (U+200B-U+200D), line/paragraph
// separator or bidirectional control (U+2028-U+202E, U+2066-U+2069) or
// U+FEFF code point.
[[nodiscard]] bool IsDangerousUnicode(std::string_view text);

}  // namespace sellbox::validate
