/*
 * Parses numbers strictly: a result is given only when the conversion consumed the text to its
 * last byte.
 */
#include "strutil/numparse.hpp"

#include <charconv>
#include <cstdlib>
#include <string>
#include <system_error>

namespace sellbox::strutil {

std::optional<std::int64_t> ParseInt64(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars takes a minus itself, so without this check "+-1" would read as -1.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseFloat64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // strtod needs a terminating NUL, which a string_view does not promise.
  const std::string owned(text);
  char* end = nullptr;
  const double v = std::strtod(owned.c_str(), &end);
  if (end != owned.c_str() + owned.size()) return std::nullopt;
  return v;
}

}  // namespace sellbox::strutil
