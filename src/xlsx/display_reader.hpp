// Reading a workbook's cells as a spreadsheet shows them: numbers through
// their cell's number format (General, integer, decimal, percent, scientific
// and date/time codes), shared and inline strings as stored, booleans as
// TRUE/FALSE, a formula cell without a cached value as its formula (as the
// docs readers show it), unless the reader asks for such cells as empty; and
// its merged ranges with the value of their first cell.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::xlsx {

// A merged range as "A3:A5" (first cell, ":", last cell, as the file names
// them) and the displayed text of its first cell ("" when that cell is empty).
struct MergedRange {
  std::string Ref;
  std::string Value;
};

// What a formula cell without a cached value (its writer stored none, or an
// edit dropped it) reads as. Its value is unknown until a spreadsheet
// computes it, so a reader that takes cell texts as data (numbers parsed out
// of them, fields published) asks for Empty: the formula's own text, "=B2*3",
// would otherwise pass for the value (the number 2).
enum class FormulaWithoutValue {
  Shown,  // "=" and the formula, a shared group's member with its own references
  Empty,
};

// An open workbook; the sheets are parsed when asked for.
class DisplayWorkbook {
 public:
  // Fails when the bytes are no ZIP package or the package lists no sheet.
  [[nodiscard]] static std::expected<DisplayWorkbook, errors::Error> Open(std::string bytes);
  // The file read whole, then Open; a read failure is the system's error.
  [[nodiscard]] static std::expected<DisplayWorkbook, errors::Error> OpenFile(const std::string& path);
  DisplayWorkbook(DisplayWorkbook&&) noexcept;
  DisplayWorkbook& operator=(DisplayWorkbook&&) noexcept;
  ~DisplayWorkbook();

  // Sheet names in workbook order.
  [[nodiscard]] const std::vector<std::string>& SheetNames() const;
  // Rows from row 1 down to the last row holding a non-empty cell; a row
  // the file skips or leaves empty is an empty list, and the empty cells at
  // the end of a row are dropped. Fails for a sheet name (exact bytes) the
  // workbook lacks or whose part cannot be read.
  [[nodiscard]] std::expected<std::vector<std::vector<std::string>>, errors::Error> Rows(
      std::string_view sheet, FormulaWithoutValue formulas = FormulaWithoutValue::Shown) const;
  // The merged ranges in file order, their values read as Rows reads them;
  // fails as Rows does.
  [[nodiscard]] std::expected<std::vector<MergedRange>, errors::Error> MergedRanges(
      std::string_view sheet, FormulaWithoutValue formulas = FormulaWithoutValue::Shown) const;

  struct Impl;

 private:
  explicit DisplayWorkbook(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The format code of a built-in number format id; "" for an unknown id.
// The ids the workbook format defines take its codes, dates in one
// convention (22 m/d/yy h:mm; the short date 14 yyyy-mm-dd); the Chinese ids (27 to 36, 50
// to 58) take that locale's forms.
[[nodiscard]] std::string_view BuiltinNumberFormat(int id);
// The displayed text of a stored numeric value `raw` under `formatCode`; the
// raw text when it is no number or the code is text ("@"). `date1904`
// selects the 1904 date system.
[[nodiscard]] std::string FormatCellNumber(std::string_view raw, std::string_view formatCode, bool date1904 = false);

}  // namespace sellbox::xlsx
