// Replacing one sheet of an existing workbook package, which the workbook
// writer cannot open: the package is edited part by part, so every other
// sheet, style and relationship stays as it was.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "xlsx/workbook.hpp"

namespace sellbox::xlsx {

// The workbook `bytes` with the sheet named `sheet.name` (exact name) taken
// out, when there is one, and a new sheet of that name appended after the
// others, holding the cell values (texts as inline strings) and column widths
// of `sheet`; styles, panes and filters of `sheet` are not written. The old
// sheet's part, its relationships, its defined names and the calculation
// chain go with it; every other part is copied unchanged. Fails when `bytes`
// is no readable workbook package or the name is not a valid sheet name.
[[nodiscard]] std::expected<std::string, errors::Error> ReplaceSheet(std::string_view bytes, const Sheet& sheet);

}  // namespace sellbox::xlsx
