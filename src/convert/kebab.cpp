#include "convert/kebab.hpp"

namespace sellbox::convert {

namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
char lower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string ToKebabCase(std::string_view s) {
  // Multi-byte UTF-8 sequences are neither upper nor lower case here and are
  // copied through byte by byte, which leaves them intact.
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_' || c == '-') {
      out += '-';
      continue;
    }
    if (isUpper(c)) {
      if (i > 0) {
        char prev = s[i - 1];
        bool prevSeparator = prev == '_' || prev == '-';
        bool nextLower = i + 1 < s.size() && isLower(s[i + 1]);
        if ((!prevSeparator && !isUpper(prev)) || (isUpper(prev) && nextLower)) out += '-';
      }
      out += lower(c);
      continue;
    }
    out += lower(c);
  }
  // One left-to-right pass over non-overlapping "--" pairs.
  std::string collapsed;
  collapsed.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '-' && i + 1 < out.size() && out[i + 1] == '-') {
      collapsed += '-';
      ++i;
      continue;
    }
    collapsed += out[i];
  }
  std::size_t b = collapsed.find_first_not_of('-');
  if (b == std::string::npos) return {};
  std::size_t e = collapsed.find_last_not_of('-');
  return collapsed.substr(b, e - b + 1);
}

}  // namespace sellbox::convert
