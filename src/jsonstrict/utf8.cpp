/*
 * Holds the JSON number grammar check and passes the public UTF-8 helpers on to strutil.
 */
#include "jsonstrict/internal/common.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::jsonstrict_internal {

// Walks the grammar once from left to right; digit() is false past the end, so "-", "1." and "1e+"
// fail there.
bool IsJSONNumber(std::string_view s) {
  std::size_t i = 0;
  auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    // A leading zero stands alone: "01" stops at index 1 and fails the final length check.
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == s.size();
}

}  // namespace sellbox::jsonstrict_internal

namespace sellbox::jsonstrict {

bool ValidUTF8(std::string_view text) { return strutil::ValidUTF8(text); }

std::string SanitizeUTF8(std::string_view text) { return strutil::SanitizeUTF8(text); }

std::string TruncateUTF8(std::string_view text, std::size_t max_bytes) { return strutil::TruncateUTF8(text, max_bytes); }

}  // namespace sellbox::jsonstrict
