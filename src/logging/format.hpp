// Internal to the logging package and its tests; do not include from outside.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "logging/logging.hpp"

namespace sellbox::logging_internal {

// "0s", "1.5µs", "250ms", "3.25s", "2m0s", "1h2m3.5s"; negative with "-".
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);

using logging::FormatTime;

// The text with the query and fragment of every http(s) URL removed; a URL
// runs up to the next blank or quote.
[[nodiscard]] std::string RedactURLs(std::string_view text);

}  // namespace sellbox::logging_internal
