// Internal to src/cobracmd: do not include from outside the package.
//
// The value texts the parser shows to users and the failure texts other parts
// of the program match on (quoting, number and boolean parsing, float
// formatting), kept byte for byte in the forms those matchers expect.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::cobracmd_internal {

// Double-quoted with backslash escapes; printable UTF-8 stays as is.
[[nodiscard]] std::string Quote(std::string_view s);
// One character between single quotes, escaped like Quote.
[[nodiscard]] std::string QuoteRune(char32_t r);
// The quoting of duration failures: '"' and '\' escaped, every byte outside
// printable ASCII as \xNN.
[[nodiscard]] std::string TimeQuote(std::string_view s);
// A word list as "[a b c]".
[[nodiscard]] std::string BracketList(const std::vector<std::string>& words);

// "1", "t", "T", "true", "TRUE", "True" and the false forms; else
// "strconv.ParseBool: parsing %q: invalid syntax".
[[nodiscard]] std::expected<bool, errors::Error> ParseBool(std::string_view s);
// Signed integer with optional 0x/0o/0b/0 prefix and digit underscores, within
// bitSize bits; "strconv.ParseInt: parsing %q: invalid syntax|value out of range".
[[nodiscard]] std::expected<std::int64_t, errors::Error> ParseInt(std::string_view s, int bitSize);
// Decimal or hex float, inf/nan; "strconv.ParseFloat: parsing %q: ...".
[[nodiscard]] std::expected<double, errors::Error> ParseFloat(std::string_view s);


}  // namespace sellbox::cobracmd_internal
