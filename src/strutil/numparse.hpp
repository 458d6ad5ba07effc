// Whole-text number parsing of decimal texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sellbox::strutil {

// A base-10 integer with an optional sign ("+7", "-12", "007"); nullopt for
// an empty text, other characters anywhere or a value beyond 64 bits.
[[nodiscard]] std::optional<std::int64_t> ParseInt64(std::string_view text);

// A floating-point number taking the whole text (strtod's forms); nullopt
// otherwise.
[[nodiscard]] std::optional<double> ParseFloat64(std::string_view text);

}  // namespace sellbox::strutil
