// The text a float prints as across the program.
#pragma once

#include <string>

namespace sellbox::strutil {

// The shortest digits that read back as `v`, in exponent form ("1.5e+06",
// "1e-05") outside 1e-4 <= |v| < 1e6 and plain ("0.25", "120") inside it;
// "NaN", "+Inf" and "-Inf" for the values that have no digits.
[[nodiscard]] std::string FloatText(double v);
[[nodiscard]] std::string FloatText(float v);

}  // namespace sellbox::strutil
