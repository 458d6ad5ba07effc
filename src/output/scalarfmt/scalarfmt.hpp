// The one text form of scalar values, shared by the Markdown views and the
// plain scalar printing of the output writers.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace sellbox::output::scalarfmt {

// null "<nil>"; integers in decimal; number literals (exact decimal texts)
// unchanged; doubles as FormatFloat(x, 64); booleans "true"/"false"; strings
// as they are; lists and objects as compact JSON. Never fails.
[[nodiscard]] std::string String(const nlohmann::ordered_json& value);

// `bits` is 32 or 64 (a 32-bit value passed widened). NaN "NaN", infinities
// "+Inf"/"-Inf"; whole numbers up to 2^24-1 (32) or 2^53-1 (64) in magnitude
// as plain integers; else the shortest text that reads back at that width,
// plain for decimal exponents -4..5, otherwise "d.ddde+XX".
[[nodiscard]] std::string FormatFloat(double x, int bits);

}  // namespace sellbox::output::scalarfmt
