// Kebab case for flag names and command-path tokens.
#pragma once

#include <string>
#include <string_view>

namespace sellbox::convert {

// pageSize -> page-size, HTMLParser -> html-parser, start_time -> start-time,
// orderID2 -> order-id2. Works on code points; only ASCII letters change case.
[[nodiscard]] std::string ToKebabCase(std::string_view text);

}  // namespace sellbox::convert
