// The workbook writer behind the sheet-configuration exports: a list of
// sheet descriptions becomes an Office Open XML spreadsheet whose parts are
// composed here as text, byte for byte (one fixed style sheet, one
// shared-string table, one worksheet per sheet), packed with DEFLATE.
//
// Cells are JSON values: null, boolean, integer, double, number literal,
// text, list or object. Headers stay light: the values are only declared.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::xlsx {

using Cell = nlohmann::ordered_json;

struct SheetConfig {
  std::string Name;
  std::vector<Cell> Headers;
  std::vector<std::vector<Cell>> Rows;
  bool FreezePanes = false;
  bool WrapText = false;  // accepted and kept; no output depends on it
};

struct Config {
  std::vector<SheetConfig> Sheets;
};

// Reads {"sheets":[...]} leniently (keys in any case, the later duplicate
// wins, numbers as doubles, null as an empty configuration); the message of
// a refusal's text names the field.
[[nodiscard]] std::expected<Config, errors::Error> decodeXLSXConfig(std::string_view text);

// Value rules shared by every part.
[[nodiscard]] std::string toString(const Cell& value);
[[nodiscard]] bool isNumeric(const Cell& value);
[[nodiscard]] std::string numericStr(const Cell& value);
[[nodiscard]] bool isEmpty(const Cell& value);
[[nodiscard]] std::string xmlEscape(std::string_view text);
[[nodiscard]] std::string colLetter(std::size_t col);
[[nodiscard]] std::string cellRef(std::size_t row, std::size_t col);
[[nodiscard]] std::size_t displayWidth(std::string_view text);

// Drops the columns whose data cells are all empty (see isEmpty).
void pruneEmptyColumns(SheetConfig& sheet);

// Distinct texts in order of first occurrence.
struct SharedStrings {
  std::vector<std::string> texts;
  std::unordered_map<std::string, std::size_t> index;
  std::size_t add(std::string text);
  [[nodiscard]] std::size_t at(const std::string& text) const;
};
[[nodiscard]] SharedStrings buildSharedStrings(const std::vector<SheetConfig>& sheets);

// What one pass over the cells learns, so each cell's text form is made and
// looked up once: per cell its shared-string position (numeric cells are
// written with that same text, boolean cells as 1 or 0), per header column
// its width.
struct PreparedSheet {
  std::vector<std::uint32_t> headers;
  std::vector<std::vector<std::uint32_t>> cells;  // position | kNumericCell or kBooleanCell
  std::vector<std::size_t> widths;
};
inline constexpr std::uint32_t kNumericCell = 0x80000000u;
inline constexpr std::uint32_t kBooleanCell = 0x40000000u;
inline constexpr std::uint32_t kCellPosition = ~(kNumericCell | kBooleanCell);
// A null: no cell at all, not an empty text.
inline constexpr std::uint32_t kEmptyCell = kNumericCell | kBooleanCell;
struct PreparedSheets {
  SharedStrings strings;
  std::vector<PreparedSheet> sheets;
};
[[nodiscard]] PreparedSheets prepareSheets(const std::vector<SheetConfig>& sheets);

// The package parts.
[[nodiscard]] std::string buildContentTypes(std::size_t sheetCount);
[[nodiscard]] std::string buildRels();
[[nodiscard]] std::string buildWorkbook(const std::vector<SheetConfig>& sheets);
[[nodiscard]] std::string buildWorkbookRels(std::size_t sheetCount);
[[nodiscard]] std::string buildStyles();
[[nodiscard]] std::string buildSharedStringsXML(const SharedStrings& strings);
[[nodiscard]] std::string buildSheet(const SheetConfig& sheet, const SharedStrings& strings);
[[nodiscard]] std::string buildSheet(const SheetConfig& sheet, const PreparedSheet& prepared,
                                         const SharedStrings& strings);

// The whole archive in memory: the parts in package order, each DEFLATE
// compressed with no modification time. Plain errors.
[[nodiscard]] std::expected<std::string, errors::Error> buildPackage(const std::vector<SheetConfig>& sheets,
                                                                         const PreparedSheets& prepared);

// Checks, prunes (in place: the caller's sheets keep their pruned form) and
// writes the workbook at `path`, which has passed the safe output check. The
// file is replaced whole (temporary beside it, then a rename; mode 0644), so
// a failed write keeps the old file.
[[nodiscard]] std::expected<void, errors::Error> generateXLSX(std::vector<SheetConfig>& sheets,
                                                              const std::string& path);

}  // namespace sellbox::xlsx
