// The shared sheet writer and formatter of the analysis-brief exports, over
// the workbook model of src/xlsx.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"
#include "xlsx/workbook.hpp"

namespace sellbox::app::analysisbrief {

// One row of converted cells by column name.
using SheetRow = std::map<std::string, xlsx::CellValue>;

// Fills a sheet (rows are taken by value: move them in to avoid a copy):
// the column names in row 1, one row per entry below; a
// missing key, blank or empty text leaves the cell empty; a text starting
// with "https://" or "http://" is also a hyperlink to itself. Then freezes
// the first row and formats the sheet.
[[nodiscard]] errors::Error writeAnalysisBriefTradeSheet(xlsx::Workbook& workbook, std::string_view sheetName,
                                                         const std::vector<std::string>& columns,
                                                         std::vector<SheetRow> rows);
// The same for JSON row objects: each member is written with its own type
// (numbers as numbers, texts as texts, null as blank, lists and objects as
// compact JSON text).
[[nodiscard]] errors::Error writeAnalysisBriefTradeSheet(xlsx::Workbook& workbook, std::string_view sheetName,
                                                         const std::vector<std::string>& columns,
                                                         const std::vector<jsonstrict::Value>& rows);

// Header style, top alignment, auto filter, and the widths and number
// formats of the known trade sheets. rowCount includes the header.
[[nodiscard]] errors::Error formatAnalysisBriefTradeSheet(xlsx::Workbook& workbook, std::string_view sheetName,
                                                          std::size_t rowCount, std::size_t columnCount);

// Saves the workbook into a temporary file beside `finalPath` (its name
// starts with tempPrefix and ends in ".xlsx"), flushes it, takes the SHA-256
// of the file read back, and publishes it (see publishAnalysisBriefStaged).
// The temporary file is removed on every way out. Returns the digest.
[[nodiscard]] std::expected<std::string, errors::Error> saveAnalysisBriefWorkbookAtomic(
    const xlsx::Workbook& workbook, std::string_view finalPath, std::string_view tempPrefix, bool overwrite);

}  // namespace sellbox::app::analysisbrief
