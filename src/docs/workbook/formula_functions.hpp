// Function names as the grammar needs them; the rewrites of prefixes are
// public in formula.hpp.
#pragma once

#include <string_view>

namespace sellbox::docs::lex {

// A function name without the storage prefixes ("_xlfn.", "_xlws.",
// "_xlpm.", "_xleta.") in front of it.
[[nodiscard]] std::string_view strippedName(std::string_view name);

// Functions every spreadsheet has, the newer ones among them: a formula
// that names one without calling it is refused rather than read as a name.
[[nodiscard]] bool isKnownFunction(std::string_view name);

}  // namespace sellbox::docs::lex
