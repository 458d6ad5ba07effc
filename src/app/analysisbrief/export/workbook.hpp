// An XLSX workbook built in memory and written in one piece, and the shared
// sheet writer and formatter of the analysis-brief exports.
//
// Cells, styles, widths, panes and filters are kept in a small model so that
// formatting can be applied after the cells are filled; the file itself is
// produced only by save().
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

namespace sellbox::app::analysisbrief {

// A cell value: blank, boolean, integer, number or text.
using analysisBriefSheetCell = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;
// One row of converted cells by column name.
using analysisBriefSheetRow = std::map<std::string, analysisBriefSheetCell>;

// Style fields; a range style sets only the fields it holds.
struct analysisBriefCellStyle {
  std::optional<bool> bold;
  std::optional<std::uint32_t> fontColor;  // RGB, e.g. 0xFFFFFF
  std::optional<std::uint32_t> fillColor;  // solid fill
  std::optional<bool> centre;              // horizontal and vertical centre
  std::optional<bool> top;                 // vertical top alignment
  std::optional<bool> wrap;
  std::optional<int> numFormat;  // built-in number format index (49 text, 3 #,##0, 4 #,##0.00)
  std::optional<bool> underline; // single underline
  // Layers `over` onto this style.
  void merge(const analysisBriefCellStyle& over);
  bool operator==(const analysisBriefCellStyle&) const = default;
};

struct analysisBriefSheetCellEntry {
  analysisBriefSheetCell value;
  std::string url;  // external hyperlink, empty when none
};

// One sheet; rows and columns are numbered from 0 (row 0 is the header).
struct analysisBriefSheet {
  std::string name;
  std::map<std::pair<std::uint32_t, std::uint16_t>, analysisBriefSheetCellEntry> cells;
  struct RangeStyle {
    std::uint32_t firstRow, lastRow;
    std::uint16_t firstCol, lastCol;
    analysisBriefCellStyle style;
  };
  std::vector<RangeStyle> styles;  // applied in order
  std::map<std::uint16_t, double> columnWidths;
  std::map<std::uint32_t, double> rowHeights;
  std::optional<std::pair<std::uint32_t, std::uint16_t>> freeze;  // first unfrozen row and column
  struct Filter {
    std::uint32_t firstRow, lastRow;
    std::uint16_t firstCol, lastCol;
  };
  std::optional<Filter> autoFilter;

  // The combined style of one cell (all range styles covering it, in order).
  [[nodiscard]] analysisBriefCellStyle styleAt(std::uint32_t row, std::uint16_t col) const;
  [[nodiscard]] const analysisBriefSheetCellEntry* cell(std::uint32_t row, std::uint16_t col) const;
};

class analysisBriefWorkbook {
 public:
  // Sheet names must be unique, 1..31 characters, without []:*?/\ .
  // The first sheet added is the workbook's initial sheet.
  [[nodiscard]] std::expected<analysisBriefSheet*, errors::Error> addSheet(std::string_view name);
  [[nodiscard]] analysisBriefSheet* sheet(std::string_view name);
  [[nodiscard]] const std::vector<std::unique_ptr<analysisBriefSheet>>& sheets() const { return sheets_; }

  // Writes the XLSX file to `path` (created or truncated).
  [[nodiscard]] errors::Error save(const std::string& path) const;
  // The XLSX bytes, made through a private temporary file in `scratchDir`
  // that is removed again.
  [[nodiscard]] std::expected<std::string, errors::Error> bytes(std::string_view scratchDir) const;

 private:
  std::vector<std::unique_ptr<analysisBriefSheet>> sheets_;
};

// Spreadsheet column letters of a 1-based column: 1 A, 26 Z, 27 AA.
[[nodiscard]] std::string analysisBriefColumnLetter(std::size_t column);

// Fills a sheet (rows are taken by value: move them in to avoid a copy):
// the column names in row 1, one row per entry below; a
// missing key, blank or empty text leaves the cell empty; a text starting
// with "https://" or "http://" is also a hyperlink to itself. Then freezes
// the first row and formats the sheet.
[[nodiscard]] errors::Error writeAnalysisBriefTradeSheet(analysisBriefWorkbook& workbook, std::string_view sheetName,
                                                         const std::vector<std::string>& columns,
                                                         std::vector<analysisBriefSheetRow> rows);
// The same for JSON row objects: each member is written with its own type
// (numbers as numbers, texts as texts, null as blank, lists and objects as
// compact JSON text).
[[nodiscard]] errors::Error writeAnalysisBriefTradeSheet(analysisBriefWorkbook& workbook, std::string_view sheetName,
                                                         const std::vector<std::string>& columns,
                                                         const std::vector<jsonstrict::Value>& rows);

// Header style, top alignment, auto filter, and the widths and number
// formats of the known trade sheets. rowCount includes the header.
[[nodiscard]] errors::Error formatAnalysisBriefTradeSheet(analysisBriefWorkbook& workbook, std::string_view sheetName,
                                                          std::size_t rowCount, std::size_t columnCount);

// Saves the workbook into a temporary file named tempPrefix + random +
// ".xlsx" beside `finalPath`, flushes it, takes the SHA-256 of the file read
// back, and publishes it (see publishAnalysisBriefTempFile). The temporary
// file is removed on every way out. Returns the digest.
[[nodiscard]] std::expected<std::string, errors::Error> saveAnalysisBriefWorkbookAtomic(
    const analysisBriefWorkbook& workbook, std::string_view finalPath, std::string_view tempPrefix, bool overwrite);

}  // namespace sellbox::app::analysisbrief
