/*
 * Supplies the non-template helpers behind the field tables: key matching, type words for faults,
 * and conversion between doubles and JSON numbers. Hollow lets a codec that works from raw bytes
 * still see a value of the right JSON type without the member being parsed.
 */
#include "jsonstrict/fields.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::jsonstrict::fields {

bool KeyMatches(std::string_view input, std::string_view key, Keys keys) {
  return keys == Keys::Exact ? input == key : strutil::EqualFold(input, key);
}

std::string_view TypeWord(const Value& value) {
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "bool";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  if (IsNumber(value)) return "number";
  return value.type_name();
}

namespace detail {

bool ReadDouble(const Value& value, double& out) {
  if (!IsNumber(value)) return false;
  const std::string text = NumberText(value);
  double d = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), d);
  // An overflowing literal such as 1e400 fails here, and `out` is assigned only after this check,
  // so a failed read leaves it unchanged.
  if (res.ec != std::errc() || !std::isfinite(d)) return false;
  out = d;
  return true;
}

// Shortest decimal text that reads back to the same double ("1", "0.98");
// not finite is null.
Value WriteDouble(double value) {
  if (!std::isfinite(value)) return nullptr;
  // The shortest form of a double needs at most 24 characters, so to_chars cannot run out of room.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return MakeNumberLiteral(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

Value Hollow(std::string_view raw) {
  const std::size_t at = raw.find_first_not_of(" \t\r\n");
  switch (at == std::string_view::npos ? '\0' : raw[at]) {
    case '{': return Value::object();
    case '[': return Value::array();
    case '"': return "";
    case 't':
    case 'f': return false;
    case 'n': return nullptr;
    default: return 0;
  }
}

}  // namespace detail

}  // namespace sellbox::jsonstrict::fields
