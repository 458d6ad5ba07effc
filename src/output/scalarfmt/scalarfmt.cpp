/*
 * Turns scalar values into one stable text. String picks the form by JSON type and sends doubles
 * to FormatFloat, which prints special values and whole numbers directly and gives the rest to
 * generalStyle. That last step only rearranges digits already chosen by std::to_chars, so it never
 * rounds.
 */
#include "output/scalarfmt/scalarfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"

namespace sellbox::output::scalarfmt {
namespace {

// Lays out the digits of a shortest scientific text ("-1.2345e+06") in the
// general style: plain for exponents -4..5, else mantissa and exponent.
std::string generalStyle(std::string_view sci) {
  const size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exp = 0;
  std::string_view expText = sci.substr(e + 1);
  // std::from_chars does not accept a leading plus; with it left in, exp would stay 0 for "e+06".
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (exp < -4 || exp > 5) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits: 1e-5 becomes "1e-05".
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // For 1e-04 this gives "0.", three zeros and the digit: 0.0001.
  if (exp < 0) return out + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  const size_t intDigits = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intDigits) return out + digits + std::string(intDigits - digits.size(), '0');
  // 1.234565e+05 has six integer digits, so 1234565 is split into 123456.5.
  return out + digits.substr(0, intDigits) + "." + digits.substr(intDigits);
}

}  // namespace

std::string FormatFloat(double x, int bits) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  const double wholeLimit = bits == 32 ? 16777215.0 : 9007199254740991.0;
  // The limit keeps the cast in range and the integer exact. Negative zero passes here too and
  // loses its sign, printing "0".
  if (x == std::trunc(x) && std::fabs(x) <= wholeLimit) return std::to_string(static_cast<std::int64_t>(x));
  char buf[64];
  std::to_chars_result res{};
  // Narrowing first gives the shortest text for a float: 0.1f prints "0.1", not the longer digits
  // of its widened value.
  if (bits == 32) {
    res = std::to_chars(buf, buf + sizeof buf, static_cast<float>(x), std::chars_format::scientific);
  } else {
    res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  }
  return generalStyle(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
}

std::string String(const nlohmann::ordered_json& value) {
  if (value.is_null()) return "<nil>";
  // Literals are tested before the other types so that their exact text survives; "12.50" keeps
  // its last zero.
  if (jsonstrict::IsNumberLiteral(value)) return jsonstrict::NumberText(value);
  if (value.is_number_float()) return FormatFloat(value.get<double>(), 64);
  if (value.is_number()) return value.dump();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_string()) return value.get_ref<const std::string&>();
  return jsonstrict::Encode(value);
}

}  // namespace sellbox::output::scalarfmt
