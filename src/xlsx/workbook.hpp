// An XLSX workbook built in memory and written in one piece.
//
// Cells, styles, widths, panes and filters are kept in a small model so that
// formatting can be applied after the cells are filled; the file itself is
// produced only by save() or bytes(), through libxlsxwriter loaded on first
// use (xlsxlib.hpp).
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

namespace sellbox::xlsx {

// The format's limits: rows and columns of one sheet.
inline constexpr std::uint32_t kMaxRows = 1048576;
inline constexpr std::size_t kMaxColumns = 16384;

// A cell value: blank, boolean, integer, number or text.
using CellValue = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;

// Style fields; a range style sets only the fields it holds.
struct CellStyle {
  std::optional<bool> bold;
  std::optional<std::uint32_t> fontColor;  // RGB, e.g. 0xFFFFFF
  std::optional<std::uint32_t> fillColor;  // solid fill
  std::optional<bool> centre;              // horizontal and vertical centre
  std::optional<bool> top;                 // vertical top alignment
  std::optional<bool> wrap;
  std::optional<int> numFormat;  // built-in number format index (49 text, 3 #,##0, 4 #,##0.00)
  std::optional<bool> underline; // single underline
  // Layers `over` onto this style.
  void merge(const CellStyle& over);
  bool operator==(const CellStyle&) const = default;
};

struct CellEntry {
  CellValue value;
  std::string url;  // external hyperlink, empty when none
};

// One sheet; rows and columns are numbered from 0 (row 0 is the header).
struct Sheet {
  std::string name;
  std::map<std::pair<std::uint32_t, std::uint16_t>, CellEntry> cells;
  struct RangeStyle {
    std::uint32_t firstRow, lastRow;
    std::uint16_t firstCol, lastCol;
    CellStyle style;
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
  [[nodiscard]] CellStyle styleAt(std::uint32_t row, std::uint16_t col) const;
  [[nodiscard]] const CellEntry* cell(std::uint32_t row, std::uint16_t col) const;
};

class Workbook {
 public:
  // An empty workbook; the first sheet added is its initial sheet.
  Workbook() = default;
  // A workbook holding the one default sheet "Sheet1", as a new file has.
  [[nodiscard]] static Workbook WithDefaultSheet();

  // Sheet names must be unique, 1..31 characters, without []:*?/\ .
  [[nodiscard]] std::expected<Sheet*, errors::Error> addSheet(std::string_view name);
  [[nodiscard]] Sheet* sheet(std::string_view name);
  [[nodiscard]] const std::vector<std::unique_ptr<Sheet>>& sheets() const { return sheets_; }
  // Names in workbook order.
  [[nodiscard]] std::vector<std::string> sheetNames() const;
  // Renames a sheet under the rules of addSheet ("no such worksheet" when
  // `from` is not there; renaming a sheet to its own name is allowed).
  [[nodiscard]] errors::Error renameSheet(std::string_view from, std::string_view to);

  // Writes the XLSX file to `path` (created or truncated).
  [[nodiscard]] errors::Error save(const std::string& path) const;
  // The XLSX bytes, made through a private temporary file in `scratchDir`
  // that is removed again.
  [[nodiscard]] std::expected<std::string, errors::Error> bytes(std::string_view scratchDir) const;

 private:
  [[nodiscard]] static errors::Error checkName(std::string_view name);
  std::vector<std::unique_ptr<Sheet>> sheets_;
};

// Spreadsheet column letters of a 1-based column: 1 A, 26 Z, 27 AA.
[[nodiscard]] std::string ColumnLetter(std::size_t column);
// A1 name of a 1-based column and row: (3, 7) is "C7".
[[nodiscard]] std::string CellName(std::size_t column, std::size_t row);

// A workbook read back: each sheet's name, its rows of cell texts (numbers in
// the text the file stores) and its column widths by 0-based column (as
// stored: the requested width plus the font's padding).
struct ReadSheet {
  std::string name;
  std::vector<std::vector<std::string>> rows;
  std::map<std::uint16_t, double> columnWidths;
};
// The sheets of XLSX bytes in workbook order; an error when the bytes are no
// readable workbook.
[[nodiscard]] std::expected<std::vector<ReadSheet>, errors::Error> ReadWorkbook(std::string_view bytes);

}  // namespace sellbox::xlsx
