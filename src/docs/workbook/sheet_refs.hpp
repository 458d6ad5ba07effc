// Cell references inside formulas and range lists moved as a spreadsheet
// moves them when rows or columns are inserted into one sheet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sellbox::docs {

// Rows (or columns) numbered `At` and beyond on sheet `Sheet` move by `By`.
// Absolute and relative parts move alike; a range grows when the insertion
// falls inside it. A single cell pushed past the sheet's edge becomes #REF!,
// a range's far end stops at the edge.
struct SheetInsertion {
  std::string Sheet;
  bool Rows = true;
  std::int64_t At = 1;
  std::int64_t By = 1;
};

struct ShiftedText {
  std::string Text;
  bool Changed = false;   // some reference moved
  bool Mentions = false;  // some reference points at the sheet, moved or not
};

// A formula (as stored, without "="). References without a sheet name belong
// to the sheet the formula lives on: the edited sheet when `onSheet`.
[[nodiscard]] ShiftedText shiftFormulaRefs(std::string_view formula, const SheetInsertion& ins, bool onSheet);

// A formula copied `dCol` columns and `dRow` rows away: its relative
// references move by that distance, as the members of a shared formula
// read their master's text.
[[nodiscard]] std::string translateFormula(std::string_view formula, std::int64_t dCol, std::int64_t dRow);

// Sheet names compare as a spreadsheet compares them, ignoring letter case.
[[nodiscard]] bool sameSheetName(std::string_view a, std::string_view b);

// A formula (or a defined name's text) with every sheet name `from` in front
// of a "!" (quoted or not, either side of a 3-D pair) replaced by `to`,
// quoted where a formula needs it. Text in string literals and names after
// a bracketed workbook stay.
[[nodiscard]] ShiftedText renameSheetInFormula(std::string_view formula, std::string_view from, std::string_view to);

// A formula with every structured reference to column `from` of table
// `table` (Stock[Qty], Stock[[#This Row],[Qty]], Stock[@Qty]) naming column
// `to` instead; names compare ignoring letter case.
[[nodiscard]] ShiftedText renameTableColumnInFormula(std::string_view formula, std::string_view table,
                                                     std::string_view from, std::string_view to);

// The sheet names a formula's references name, in order, repeats kept: both
// ends of a 3-D reference ('Jan:Mar'!A1), none from string literals, error
// values (#REF!) or other workbooks ([1]Data!A1, '[Book.xlsx]Data'!A1).
[[nodiscard]] std::vector<std::string> formulaSheetNames(std::string_view formula);

// The cells a formula reads, as its references name them: each area with
// the sheet written in front of it (none for the formula's own sheet),
// whole rows and columns reaching the sheet's edges. Opaque when the formula
// reads more than its references say: a defined name, a structured
// reference, a 3-D reference, INDIRECT or OFFSET.
struct FormulaArea {
  std::optional<std::string> Sheet;
  std::int64_t FirstCol = 0, FirstRow = 0, LastCol = 0, LastRow = 0;
};
struct FormulaReads {
  std::vector<FormulaArea> Areas;
  bool Opaque = false;
};
[[nodiscard]] FormulaReads formulaReads(std::string_view formula);

// `name` as it is written in front of "!" in a formula: quoted (apostrophes
// doubled) unless it is a plain word that reads as no reference.
[[nodiscard]] std::string sheetNamePrefix(std::string_view name);

// A space-separated list of cells and ranges of the edited sheet (a merged
// range, a conditional format's or validation's sqref).
[[nodiscard]] std::string shiftAreaList(std::string_view list, const SheetInsertion& ins);

}  // namespace sellbox::docs
