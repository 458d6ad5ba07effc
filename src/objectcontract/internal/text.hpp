// Internal to objectcontract; do not include from outside.
#pragma once

#include <string>
#include <string_view>

namespace sellbox::objectcontract_internal {

// `text` in double quotes with escapes (control characters, invalid bytes,
// quotes and backslashes), for messages that name a value.
[[nodiscard]] std::string quoteText(std::string_view text);

}  // namespace sellbox::objectcontract_internal
