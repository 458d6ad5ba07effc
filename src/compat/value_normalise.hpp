// Flag values rewritten into the form the flag parser accepts, by the flag's
// declared type: thousands separators out of numbers, boolean words made
// "true"/"false". Never fails; unknown types are left alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pipeline/engine.hpp"

namespace sellbox::compat {

struct PreParseFlagValue {
  std::string value;
  bool changed = false;
};

// Long-flag values of the vector normalised by the type of each flag in
// `flags`; a boolean flag followed by a boolean word becomes one token
// "--name=true". Tokens from "--" on and single-dash tokens never change.
[[nodiscard]] std::vector<std::string> normalizePreParseFlagValues(const std::vector<std::string>& args,
                                                                   const std::vector<pipeline::FlagInfo>& flags);

// The value normalised for the type name (trimmed, lower-cased): "int",
// "integer", "int64", "number", "float64", "bool", "boolean".
[[nodiscard]] PreParseFlagValue normalizePreParseFlagValue(std::string_view typeName, std::string_view value);

// Trimmed, not empty, and a base-10 64-bit integer (int, int64, integer) or a
// 64-bit float (number, float64).
[[nodiscard]] bool isNumericPreParseValue(std::string_view typeName, std::string_view value);

}  // namespace sellbox::compat
