/*
 * Turns decoded JSON values into truth values, texts, doubles, 64-bit integers and exact
 * fractions. Exact comparison runs through optimizeExactRat, which picks a text for the value and
 * hands it to optimizeParseRat; that reads the a/b form itself and leaves the rest to
 * valParseDecimal. Both routes end in valFromMpq, so equal numbers meet as identical digit strings
 * and can be compared or used as keys. The double route, optimizeToFloat, is separate and may
 * round. No state is kept between calls; decoding and encoding report an errors::Error, the number
 * conversions nullopt.
 */
#include "execpipeline/optimize/optimize_values.hpp"

#include <gmpxx.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::execpipeline {

using Json = nlohmann::ordered_json;

namespace {

// Larger exponents would make the digit strings themselves the problem: a
// reply holding 1e999999999 must not stall the process.
constexpr long kValMaxExponent = 10000;

bool valIsDigit(char c) { return c >= '0' && c <= '9'; }

// canonicalize divides out the common factor and puts the sign on the numerator, so 6/8 becomes
// 3/4. The denominator must not be zero; both callers see to that before they build the fraction.
std::optional<OptimizeRat> valFromMpq(mpq_class q) {
  q.canonicalize();
  return OptimizeRat{q.get_num().get_str(10), q.get_den().get_str(10)};
}

// [+-]?digits(.digits?)?|.digits, then an optional exponent.
std::optional<OptimizeRat> valParseDecimal(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Integer and fraction digits go into one string without the point, and fracDigits remembers
  // where the point stood: "1.50" gives 150 and 2, later 150/100, hence 3/2.
  std::string digits;
  std::size_t intDigits = 0;
  while (i < text.size() && valIsDigit(text[i])) digits.push_back(text[i++]), ++intDigits;
  std::size_t fracDigits = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && valIsDigit(text[i])) digits.push_back(text[i++]), ++fracDigits;
  }
  // Refuses "." and a lone sign, while "5." and ".5" pass.
  if (intDigits + fracDigits == 0) return std::nullopt;
  long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) expNegative = text[i++] == '-';
    std::size_t start = i;
    while (i < text.size() && valIsDigit(text[i])) {
      exponent = exponent * 10 + (text[i++] - '0');
      // Tested at each digit, so a long run of exponent digits stops early and cannot overflow the
      // long.
      if (exponent > kValMaxExponent) return std::nullopt;
    }
    if (i == start) return std::nullopt;
    if (expNegative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;
  // Each fraction digit lowers the power of ten by one: 1.5e3 is 15 with shift 2, so 1500; 25e-3
  // is 25 with shift -3, so 25/1000 = 1/40. The lower bound below is twice as wide because
  // fraction digits come on top of a negative exponent.
  long shift = exponent - static_cast<long>(fracDigits);
  if (shift > kValMaxExponent || shift < -2 * kValMaxExponent) return std::nullopt;
  // The explicit base keeps leading zeros decimal; without it GMP would read "010" as octal.
  mpz_class num(digits, 10);
  mpz_class den(1);
  mpz_class power;
  mpz_ui_pow_ui(power.get_mpz_t(), 10, static_cast<unsigned long>(shift < 0 ? -shift : shift));
  if (shift >= 0) {
    num *= power;
  } else {
    den = power;
  }
  if (negative) num = -num;
  return valFromMpq(mpq_class(num, den));
}

// The text a number of the exact decoding was read with.
std::string valNumberText(const Json& value) { return jsonstrict::NumberText(value); }

}  // namespace

// Unwraps at most one level: if the second decoding gives a string again, that string is the
// result. A string that holds no JSON ends in the second decoding's error, not in the string
// itself.
std::expected<Json, errors::Error> optimizeLoadsMaybeTwice(std::string_view text) {
  auto first = decodeJSONUseNumber(text);
  if (!first || !first->is_string()) return first;
  return decodeJSONUseNumber(first->get_ref<const std::string&>());
}

// Walks arrays and objects depth first and stops at the first non-finite double. An empty Error
// tests false, which lets the loop go on to the next item.
errors::Error optimizeCheckEncodable(const Json& value) {
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d)) {
      return errors::New(fmt::format("json: unsupported value: {}", std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf"));
    }
    return {};
  }
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (auto err = optimizeCheckEncodable(item)) return err;
    }
  }
  return {};
}

std::expected<std::string, errors::Error> compactJSONString(const Json& value) {
  if (auto err = optimizeCheckEncodable(value)) return std::unexpected(err);
  return jsonstrict::Encode(value);
}

bool optimizeIsTrue(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) return strutil::EqualFold(strutil::TrimView(value.get_ref<const std::string&>()), "true");
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 1;
  if (value.is_number_integer()) return value.get<std::int64_t>() == 1;
  if (value.is_number_float()) return value.get<double>() == 1.0;
  // A literal is judged by its value, not its spelling, so 10e-1 counts as 1.
  if (jsonstrict::IsNumberLiteral(value)) {
    auto d = optimizeToFloat(value);
    return d && *d == 1.0;
  }
  return false;
}

std::optional<std::string> optimizePickZhEn(const Json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // A bare string is tested for length only, so "  " comes back as it is, while the members
    // below must hold more than blanks.
    if (!s.empty()) return s;
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  for (const char* key : {"en", "zh"}) {
    const Json* member = jsonstrict::Member(value, key);
    if (member && member->is_string() && !strutil::Blank(member->get_ref<const std::string&>())) {
      return member->get<std::string>();
    }
  }
  return std::nullopt;
}

std::optional<double> optimizeToFloat(const Json& value) {
  // Unsigned first: nlohmann counts unsigned numbers as integers too.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  std::string text;
  if (jsonstrict::IsNumberLiteral(value)) {
    text = valNumberText(value);
  } else if (value.is_string()) {
    // One decimal or exponent number at the start; what follows is ignored.
    std::string_view s = strutil::TrimView(value.get_ref<const std::string&>());
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t mantissa = 0;
    while (i < s.size() && valIsDigit(s[i])) ++i, ++mantissa;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && valIsDigit(s[i])) ++i, ++mantissa;
    }
    // At least one digit is needed. Scanning first also limits strtod to decimal forms: a string
    // "inf" stops here, and "0x10" is cut to "0".
    if (mantissa == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      // The exponent is taken only when a digit follows, so "3e" reads as 3 and "-2e2x" as -200.
      std::size_t j = i + 1;
      if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
      std::size_t start = j;
      while (j < s.size() && valIsDigit(s[j])) ++j;
      if (j > start) i = j;
    }
    text = std::string(s.substr(0, i));
  } else {
    return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  // strtod sets errno on a range error but never clears it, so an older value must be wiped first.
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  // ERANGE may also report underflow; asking for infinity as well refuses 1e999 but lets 1e-999
  // through as a value at or near zero.
  if (errno == ERANGE && std::isinf(d)) return std::nullopt;
  return d;
}

std::optional<std::int64_t> optimizeAsInt(const Json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    // Larger values would turn negative in the cast.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!jsonstrict::IsNumberLiteral(value)) return std::nullopt;
  std::string text = valNumberText(value);
  std::int64_t out = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at a point or an exponent, so "42.0" and "1e3" leave text over and are
  // refused; 9223372036854775808 fails with a range error.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return out;
}

std::optional<OptimizeRat> optimizeParseRat(std::string_view text) {
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    std::string_view a = text.substr(0, slash);
    std::string_view b = text.substr(slash + 1);
    // Only the numerator may carry a sign: "-3/9" passes, "3/-9" does not, nor do blanks around
    // the slash.
    std::string_view aDigits = (!a.empty() && (a[0] == '+' || a[0] == '-')) ? a.substr(1) : a;
    auto allDigits = [](std::string_view s) {
      if (s.empty()) return false;
      for (char c : s) {
        if (!valIsDigit(c)) return false;
      }
      return true;
    };
    if (!allDigits(aDigits) || !allDigits(b)) return std::nullopt;
    mpz_class den(std::string(b), 10);
    // Has to come before valFromMpq, which divides by the common factor and needs a non-zero
    // denominator.
    if (den == 0) return std::nullopt;
    mpz_class num(std::string(aDigits), 10);
    if (!a.empty() && a[0] == '-') num = -num;
    return valFromMpq(mpq_class(num, den));
  }
  return valParseDecimal(text);
}

// Integers skip GMP because n over "1" is already the form valFromMpq would give, so 100 and
// "100.0" still compare equal.
std::optional<OptimizeRat> optimizeExactRat(const Json& value) {
  if (value.is_number_unsigned()) return OptimizeRat{std::to_string(value.get<std::uint64_t>()), "1"};
  if (value.is_number_integer()) return OptimizeRat{std::to_string(value.get<std::int64_t>()), "1"};
  if (value.is_number_float()) {
    // A double of the exact decoding stands for the literal it was read
    // with (its shortest text), so it is taken by that text, as a literal
    // would be: 0.1 stays one tenth.
    if (!std::isfinite(value.get<double>())) return std::nullopt;
    return optimizeParseRat(valNumberText(value));
  }
  if (jsonstrict::IsNumberLiteral(value)) return optimizeParseRat(valNumberText(value));
  if (value.is_string()) {
    std::string_view s = strutil::TrimView(value.get_ref<const std::string&>());
    if (s.empty()) return std::nullopt;
    return optimizeParseRat(s);
  }
  return std::nullopt;
}

// A value without a rational equals nothing, itself included: "abc" against "abc" is false.
// optimizeNumKey still gives such values a text to compare.
bool optimizeNumEq(const Json& a, const Json& b) {
  auto ra = optimizeExactRat(a);
  if (!ra) return false;
  auto rb = optimizeExactRat(b);
  return rb && *ra == *rb;
}

// Keys do not record the kind of the value: the number 100.0 and the string "100" share "100", and
// true shares "true" with the string.
std::string optimizeNumKey(const Json& value) {
  if (auto r = optimizeExactRat(value)) return r->Den == "1" ? r->Num : r->Num + "/" + r->Den;
  return plainValueText(value, NumberForm::Written);
}

}  // namespace sellbox::execpipeline
