// Cleaning of texts before they are printed to a terminal.
#pragma once

#include <string>
#include <string_view>

namespace sellbox::validate {

// The text without what could drive or fool a terminal: C0 controls other
// than tab and line feed, DEL, whole escape sequences (CSI, OSC up to BEL or
// ESC \, any other ESC with its next byte, a lone final ESC) and the
// spoofing code points; an invalid UTF-8 byte becomes U+FFFD. U+0080-U+009F
// stay. Never fails.
[[nodiscard]] std::string SanitizeForTerminal(std::string_view text);

// The text without the spoofing code points alone (zero-width characters,
// line and paragraph separators, bidirectional controls such as U+202E, the
// byte-order mark); every other byte, invalid ones included, stays. For names
// made from remote text (a folder per topic) that must read as they sort.
[[nodiscard]] std::string StripSpoofingCharacters(std::string_view text);

}  // namespace sellbox::validate
