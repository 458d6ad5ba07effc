// Whole numbers written in decimal with a fraction or an exponent ("1.5e1",
// "-3.0", "2E3"), accepted when the value is an integer that fits 64 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sellbox::validate {

// The value, or nullopt for anything else (hexadecimal, digit separators,
// empty text, a fraction that is not zero, out of range). Surrounding white
// space is ignored. Never fails otherwise.
[[nodiscard]] std::optional<std::int64_t> ParseIntegralInt64(std::string_view text);

// The canonical decimal text of ParseIntegralInt64's value ("007.50e1" ->
// "75"), or nullopt when it does not parse.
[[nodiscard]] std::optional<std::string> NormalizeIntegralInt64(std::string_view text);

}  // namespace sellbox::validate
