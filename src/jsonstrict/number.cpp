/*
 * Splits doubles into their shortest digits and exponent, and carries numbers as exact text inside
 * binary values marked by a subtype. That subtype is the sole sign of a literal, so making,
 * testing and reading one must agree on it.
 */
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include "jsonstrict/internal/common.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::jsonstrict_internal {

ShortestDigits ShortestRoundTripDigits(double value) {
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  ShortestDigits out;
  // 125.0 is written "1.25e+02", giving digits "125" and exponent 2; a minus sign stays in front
  // of the digits.
  for (char c : sci.substr(0, e)) {
    if (c != '.') out.Digits.push_back(c);
  }
  out.Exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  return out;
}

}  // namespace sellbox::jsonstrict_internal

namespace sellbox::jsonstrict {

using jsonstrict_internal::kNumberLiteralSubtype;

Value MakeNumberLiteral(std::string_view text) {
  // Text that is not a JSON number gives null.
  if (!jsonstrict_internal::IsJSONNumber(text)) return Value();
  return Value::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kNumberLiteralSubtype);
}

bool IsNumberLiteral(const Value& value) {
  if (!value.is_binary()) return false;
  const auto& bytes = value.get_binary();
  return bytes.has_subtype() && bytes.subtype() == kNumberLiteralSubtype;
}

bool IsNumber(const Value& value) { return value.is_number() || IsNumberLiteral(value); }

std::string NumberText(const Value& value) {
  if (IsNumberLiteral(value)) {
    const auto& bytes = value.get_binary();
    return std::string(bytes.begin(), bytes.end());
  }
  if (value.is_number()) return value.dump();
  return {};
}

}  // namespace sellbox::jsonstrict
