/*
 * Turns loosely typed JSON values into text, booleans, integers or copies, answering with an empty
 * result or nullopt where a value does not fit. The text readers build on one default form, and
 * the pickers and boolean readers trim before they judge a string. Integer conversions check the
 * range before they cast, since casting an out-of-range double is undefined. The functions keep no
 * state and return values that own their data.
 */
#include "jsonstrict/values.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <system_error>

#include "strutil/float_text.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::jsonstrict {
namespace {

using JsonValuesJSON = Value;

// Only strings can be blank; false, 0 and empty containers are not, so firstNonEmptyAny accepts
// them.
bool jsonValuesBlankText(const JsonValuesJSON& value) {
  return value.is_string() && strutil::TrimSpace(value.get_ref<const std::string&>()).empty();
}

}  // namespace

std::string defaultTextForm(const JsonValuesJSON& value) {
  switch (value.type()) {
    case JsonValuesJSON::value_t::null:
    case JsonValuesJSON::value_t::discarded:
      return "<nil>";
    case JsonValuesJSON::value_t::string:
      return value.get_ref<const std::string&>();
    case JsonValuesJSON::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case JsonValuesJSON::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case JsonValuesJSON::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case JsonValuesJSON::value_t::number_float:
      return strutil::FloatText(value.get<double>());
    case JsonValuesJSON::value_t::binary:
      // Exact number literals are carried inside the binary type, so they must be told apart from
      // other binary values before encoding.
      if (IsNumberLiteral(value)) return NumberText(value);
      return Encode(value);
    case JsonValuesJSON::value_t::object:
    case JsonValuesJSON::value_t::array:
      return Encode(value);
  }
  return {};
}

// Recurses through containers and leaves scalars to defaultTextForm: {"b":null,"a":[1,"x"]}
// becomes "map[a:[1 x] b:<nil>]". Strings are neither quoted nor escaped, so the result cannot be
// parsed back reliably.
std::string plainTextForm(const JsonValuesJSON& value) {
  if (!value.is_array() && !value.is_object()) return defaultTextForm(value);
  std::string out = value.is_array() ? "[" : "map[";
  bool first = true;
  auto add = [&](std::string text) {
    if (!first) out += ' ';
    first = false;
    out += text;
  };
  if (value.is_array()) {
    for (const JsonValuesJSON& element : value) add(plainTextForm(element));
  } else {
    for (const std::string& key : SortedKeys(value)) add(key + ":" + plainTextForm(value.at(key)));
  }
  return out + "]";
}

std::string stringFromAny(const JsonValuesJSON& value) {
  // Needed before the call below, which would give "<nil>" for null.
  if (value.is_null()) return {};
  return std::string(strutil::TrimSpace(defaultTextForm(value)));
}

std::string stringFromAny(const JsonValuesJSON* value) { return value == nullptr ? std::string() : stringFromAny(*value); }

std::optional<bool> boolFromAny(const JsonValuesJSON& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (!value.is_string()) return std::nullopt;
  std::string text = strutil::Lower(strutil::TrimSpace(value.get_ref<const std::string&>()));
  if (text == "1" || text == "yes" || text == "true") return true;
  if (text == "0" || text == "no" || text == "false") return false;
  return std::nullopt;
}

std::optional<bool> collectBoolFromAny(const JsonValuesJSON& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (!value.is_string()) return std::nullopt;
  std::string_view text = strutil::TrimSpace(value.get_ref<const std::string&>());
  // Compared without folding case, unlike boolFromAny: "True" matches, "tRuE" does not.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

JsonValuesJSON firstNonEmptyAny(std::initializer_list<const JsonValuesJSON*> values) {
  for (const JsonValuesJSON* v : values) {
    // The pointer test has to come first, as the other two dereference v.
    if (v == nullptr || v->is_null() || jsonValuesBlankText(*v)) continue;
    return *v;
  }
  return JsonValuesJSON();
}

std::string firstNonEmptyString(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view trimmed = strutil::TrimSpace(t);
    // Copied into a string because trimmed is only a view into the caller's text.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

std::string firstNonEmptyString(const std::vector<std::string>& texts) {
  for (const std::string& t : texts) {
    std::string_view trimmed = strutil::TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

JsonValuesJSON cloneJSONMap(const JsonValuesJSON& object) {
  if (!object.is_object()) return JsonValuesJSON::object();
  return object;  // a nlohmann copy is deep
}

JsonValuesJSON cloneJSONMap(const JsonValuesJSON* object) { return object == nullptr ? JsonValuesJSON::object() : cloneJSONMap(*object); }

JsonValuesJSON cloneJSONValue(const JsonValuesJSON& value) { return value; }

std::optional<std::int64_t> integerInt64(const JsonValuesJSON& value) {
  // nlohmann's is_number_integer is also true for unsigned values, so these are handled first;
  // otherwise 2^63 would reach the signed read and come out negative.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> wholeDoubleInt64(double d) {
  // 2^63 itself is out of range; the lower bound -2^63 is exact.
  if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(d);
}

std::optional<std::int64_t> numericParam(const JsonValuesJSON& value) {
  if (value.is_number_integer()) return integerInt64(value);
  if (value.is_number_float()) {
    // Truncating before the range check drops the fraction toward zero, so -2.9 gives -2. NaN
    // passes both comparisons below, and only isfinite turns it away.
    double d = std::trunc(value.get<double>());
    // 2^63 itself is out of range; the lower bound -2^63 is exact.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (!IsNumberLiteral(value)) return std::nullopt;
  std::string text = NumberText(value);
  std::string_view digits = text;
  // from_chars accepts a minus but no plus, so the plus is removed here. Without the second check
  // "+-5" would then parse as -5.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return std::nullopt;
  }
  std::int64_t out = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // Both tests are needed: "3.0" parses 3 without an error but stops at the point, while
  // "99999999999999999999" is consumed whole and reports overflow.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return out;
}

}  // namespace sellbox::jsonstrict
