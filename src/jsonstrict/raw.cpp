/*
 * Cuts the members or elements of a container out of its text by finding where each value ends,
 * without building a tree. The returned values are views into the caller's text, which must
 * outlive them; only keys are decoded and copied. Blanks around a value are left out of its span.
 */
#include "jsonstrict/raw.hpp"

#include <nlohmann/json.hpp>

#include "jsonstrict/internal/common.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::jsonstrict {

namespace {

using jsonstrict_internal::IsJSONSpace;

std::size_t skipBlanks(std::string_view s, std::size_t pos) {
  while (pos < s.size() && IsJSONSpace(s[pos])) ++pos;
  return pos;
}

// End of the value that starts at `pos` (the input is known to be valid).
std::size_t skipValue(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return pos;
  char c = s[pos];
  if (c == '"') {
    for (++pos; pos < s.size(); ++pos) {
      // The byte after a backslash is stepped over, so an escaped quote does not end the string.
      if (s[pos] == '\\') {
        ++pos;
      } else if (s[pos] == '"') {
        return pos + 1;
      }
    }
    return pos;
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    for (; pos < s.size(); ++pos) {
      char d = s[pos];
      if (d == '"') {
        // Strings are jumped whole, so brackets inside them do not count. The minus one makes up
        // for the loop's own increment.
        pos = skipValue(s, pos) - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        // In "[1,[2]],3" the depth goes 1, 2, 1, 0 and the value ends at offset 7.
        if (--depth == 0) return pos + 1;
      }
    }
    return pos;
  }
  while (pos < s.size() && !IsJSONSpace(s[pos]) && s[pos] != ',' && s[pos] != '}' && s[pos] != ']') ++pos;
  return pos;
}

std::string decodeKey(std::string_view raw) {
  auto v = jsonstrict::Decode(raw);
  // A key that does not decode to a string is kept as its raw bytes, quotes included.
  return v && v->is_string() ? v->get<std::string>() : std::string(raw);
}

}  // namespace

std::vector<std::pair<std::string, std::string_view>> RawMembers(std::string_view text) {
  std::vector<std::pair<std::string, std::string_view>> out;
  std::size_t pos = skipBlanks(text, 0);
  if (pos >= text.size() || text[pos] != '{') return out;
  pos = skipBlanks(text, pos + 1);
  while (pos < text.size() && text[pos] == '"') {
    std::size_t keyEnd = skipValue(text, pos);
    std::string key = decodeKey(text.substr(pos, keyEnd - pos));
    pos = skipBlanks(text, keyEnd);
    if (pos >= text.size() || text[pos] != ':') break;
    std::size_t start = skipBlanks(text, pos + 1);
    std::size_t end = skipValue(text, start);
    out.emplace_back(std::move(key), text.substr(start, end - start));
    pos = skipBlanks(text, end);
    if (pos < text.size() && text[pos] == ',') pos = skipBlanks(text, pos + 1);
  }
  return out;
}

std::string_view RawMember(std::string_view text, std::string_view key) {
  std::string_view found;
  for (const auto& [k, v] : RawMembers(text)) {
    // No early exit: a later duplicate replaces the earlier one, so {"a":1,"a":2} gives "2" for
    // "a".
    if (k == key) found = v;
  }
  return found;
}

std::vector<std::string_view> RawElements(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = skipBlanks(text, 0);
  if (pos >= text.size() || text[pos] != '[') return out;
  pos = skipBlanks(text, pos + 1);
  while (pos < text.size() && text[pos] != ']') {
    std::size_t end = skipValue(text, pos);
    // An empty span means no progress, and without this stop the loop would never end.
    if (end == pos) break;
    out.push_back(text.substr(pos, end - pos));
    pos = skipBlanks(text, end);
    if (pos < text.size() && text[pos] == ',') pos = skipBlanks(text, pos + 1);
  }
  return out;
}

}  // namespace sellbox::jsonstrict
