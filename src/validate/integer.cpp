/*
 * Converts decimal text to a 64-bit integer by moving digits, without floating point, so no
 * precision is lost. A pattern splits the text into sign, digits and exponent, the exponent is
 * applied by adding or dropping zeros, and from_chars makes the final range check.
 */
#include "validate/integer.hpp"

#include <re2/re2.h>

#include <charconv>
#include <limits>

#include "strutil/utf8.hpp"

namespace sellbox::validate {
namespace {

const RE2& integralPattern() {
  static const RE2 pattern(R"(^([+-]?)([0-9]+)(?:\.([0-9]+))?(?:[eE]([+-]?[0-9]+))?$)");
  return pattern;
}

// from_chars does not take a leading "+".
std::optional<std::int64_t> parseInt64(std::string_view text) {
  if (text.starts_with("+")) text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first character it can't use, so the end position is checked
  // as well.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::int64_t> ParseIntegralInt64(std::string_view text) {
  const std::string_view trimmed = strutil::TrimSpace(text);
  std::string sign, intDigits, fracDigits, expText;
  if (!RE2::FullMatch(trimmed, integralPattern(), &sign, &intDigits, &fracDigits, &expText)) return std::nullopt;

  // "1.5e1" becomes digits "15" with one fraction digit; exponent 1 minus 1 gives shift 0, hence
  // 15.
  std::string digits = intDigits + fracDigits;
  // Zero is settled before the exponent is read, so "0e999" is 0 and not out of range.
  if (digits.find_first_not_of('0') == std::string::npos) return 0;

  std::int64_t exponent = 0;
  if (!expText.empty()) {
    auto parsed = parseInt64(expText);
    if (!parsed) return std::nullopt;
    exponent = *parsed;
  }
  const auto digitCount = static_cast<std::int64_t>(digits.size());
  const auto fracCount = static_cast<std::int64_t>(fracDigits.size());
  // Bounding the exponent first keeps the subtraction below from overflowing.
  if (exponent < -digitCount || exponent > fracCount + 19) return std::nullopt;

  const std::int64_t shift = exponent - fracCount;
  if (shift < 0) {
    const auto drop = static_cast<std::size_t>(-shift);
    if (drop > digits.size()) return std::nullopt;
    // Only zeros may be dropped: "1200e-2" loses "00" and gives 12, while "1.25" would lose "25"
    // and is refused.
    if (digits.find_first_not_of('0', digits.size() - drop) != std::string::npos) return std::nullopt;
    digits.resize(digits.size() - drop);
  } else if (shift > 0) {
    // Leading zeros don't count towards the 19 digits an int64 can have: "9e18" needs 1 + 18 and
    // passes, "1e19" needs 20.
    const auto significant = static_cast<std::int64_t>(digits.size() - digits.find_first_not_of('0'));
    if (shift > 19 || shift + significant > 19) return std::nullopt;
    digits.append(static_cast<std::size_t>(shift), '0');
  }

  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  // The sign is put back before parsing because the magnitude of the minimum, 9223372036854775808,
  // doesn't fit as a positive value.
  return parseInt64(sign + digits.substr(first));
}

std::optional<std::string> NormalizeIntegralInt64(std::string_view text) {
  auto value = ParseIntegralInt64(text);
  if (!value) return std::nullopt;
  return std::to_string(*value);
}

}  // namespace sellbox::validate
