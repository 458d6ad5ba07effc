/*
 * Formats a float by writing its shortest scientific form first and letting the exponent found
 * there choose the final layout.
 */
#include "strutil/float_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace sellbox::strutil {
namespace {

template <class F>
std::string floatText(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  const std::size_t e = text.find('e');
  int exponent = 0;
  // The sign is skipped because from_chars rejects a plus.
  std::from_chars(text.data() + e + 2, text.data() + text.size(), exponent);  // after "e+" or "e-"
  if (text[e + 1] == '-') exponent = -exponent;
  // 999999.5 has exponent 5 and prints plainly, while 1000000 has 6 and gives "1e+06".
  if (exponent < -4 || exponent >= 6) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, static_cast<std::size_t>(fixed.ptr - buf));
}

}  // namespace

std::string FloatText(double v) { return floatText(v); }
// Kept apart from double so that 0.1f gives "0.1", not the longer digits of its widened value.
std::string FloatText(float v) { return floatText(v); }

}  // namespace sellbox::strutil
