/*
 * Finds the value a dotted and bracketed path names inside a JSON document, and turns a scalar
 * into text. One splitter serves both the lookup and the up-front check of a path, so the two
 * agree on what a segment is; the lookup works with what is left of a malformed path, while the
 * check refuses it with a reason. The lookup copies no JSON: its result points into the caller's
 * value and is valid only as long as that value is.
 */
#include "asynctask/jsonpath.hpp"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::asynctask {

namespace {

using Json = nlohmann::ordered_json;

std::vector<std::string> splitSegments(std::string_view path) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '.' || c == '[') {
      // A separator right after another finds cur empty, so "a.[0]" gives "a" and "[0]" with no
      // blank segment between them.
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      if (c == '[') {
        std::size_t close = path.find(']', i);
        if (close == std::string_view::npos) return out;
        // The brackets stay on the segment: they are how step tells an index from a member name.
        out.emplace_back(path.substr(i, close - i + 1));
        i = close;
      }
      continue;
    }
    cur += c;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

const Json* step(const Json* v, const std::string& seg) {
  if (seg.size() >= 2 && seg.front() == '[' && seg.back() == ']') {
    std::string_view digits(seg.data() + 1, seg.size() - 2);
    // std::from_chars accepts no leading plus, so it is dropped first: "[+1]" reads as 1.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    long long idx = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), idx);
    // The parse must use up the whole text: "[1x]" yields 1 but stops at the x, so it names
    // nothing.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return nullptr;
    if (!v->is_array() || idx < 0 || static_cast<std::size_t>(idx) >= v->size()) return nullptr;
    return &(*v)[static_cast<std::size_t>(idx)];
  }
  if (!v->is_object()) return nullptr;
  auto it = v->find(seg);
  return it == v->end() ? nullptr : &*it;
}

}  // namespace

const Json* Extract(const Json& value, std::string_view rawPath) {
  std::string_view path = strutil::TrimView(rawPath);
  if (value.is_null() || path.empty()) return nullptr;
  if (path == "$") return &value;
  if (path.starts_with("$.")) path.remove_prefix(2);
  const Json* cur = &value;
  for (const std::string& seg : splitSegments(path)) {
    cur = step(cur, seg);
    if (cur == nullptr) return nullptr;
  }
  return cur->is_null() ? nullptr : cur;
}

std::expected<std::vector<std::string>, errors::Error> PathSegments(std::string_view rawPath) {
  std::string_view path = strutil::TrimView(rawPath);
  if (path.starts_with("$.")) path.remove_prefix(2);
  if (path == "$") path = {};
  // This has to run before the split, which drops an unclosed tail without a word: "a[1" would
  // pass as plain "a".
  if (const std::size_t open = path.rfind('['); open != std::string_view::npos &&
                                                 path.find(']', open) == std::string_view::npos) {
    return std::unexpected(errors::New("a \"[\" is not closed"));
  }
  std::vector<std::string> segments = splitSegments(path);
  if (segments.empty()) return std::unexpected(errors::New("it names the whole answer, not a member of it"));
  for (const std::string& seg : segments) {
    if (seg.front() != '[') continue;
    std::string_view digits(seg.data() + 1, seg.size() - 2);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    long long idx = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), idx);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || idx < 0) {
      return std::unexpected(errors::New(fmt::format("the index {} is no number of 0 or more", seg)));
    }
  }
  return segments;
}

std::string AsString(const Json& v) {
  if (v.is_string()) return strutil::Trim(v.get_ref<const std::string&>());
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) {
    // Six decimals, then the zeros and a bare point go: 0.25 is "0.250000" and ends as "0.25", 3.0
    // ends as "3".
    std::string s = fmt::format("{:.6f}", v.get<double>());
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  }
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (jsonstrict::IsNumberLiteral(v)) return strutil::Trim(jsonstrict::NumberText(v));
  return "";
}

}  // namespace sellbox::asynctask
