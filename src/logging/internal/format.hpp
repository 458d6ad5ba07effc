// Internal to the logging package and its tests; do not include from outside.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace sellbox::logging_internal {

// "0s", "1.5µs", "250ms", "3.25s", "2m0s", "1h2m3.5s"; negative with "-".
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);

// Local wall-clock time in RFC 3339 with up to nine fractional digits
// (trailing zeros dropped) and the zone as "Z" or "+08:00".
[[nodiscard]] std::string FormatTime(std::chrono::system_clock::time_point t);

// The text with the query and fragment of every http(s) URL removed; a URL
// runs up to the next blank or quote.
[[nodiscard]] std::string RedactURLs(std::string_view text);

}  // namespace sellbox::logging_internal
