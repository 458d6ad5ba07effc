// Levenshtein distance over bytes, for "did you mean" suggestions.
#pragma once

#include <string_view>

namespace sellbox::strutil {

enum class EditCase { Exact, FoldASCII };

// Insertions, deletions and substitutions of single bytes; with FoldASCII,
// ASCII letters that differ only in case count as equal.
[[nodiscard]] int EditDistance(std::string_view a, std::string_view b, EditCase mode = EditCase::Exact);

}  // namespace sellbox::strutil
