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

namespace sellbox::docs {

// Why a formula (as stored, without "=") cannot be held by a workbook, or
// empty when it lexes and balances: strings, quoted sheet names, brackets,
// array constants and parentheses closed; "," as the only separator (";"
// only between the rows of an array constant).
[[nodiscard]] std::string formulaSyntaxFault(std::string_view formula);

// The forms of a formula that passes formulaSyntaxFault which only some
// spreadsheet programs read (LibreOffice's "~" union), each described;
// empty when it has none.
[[nodiscard]] std::vector<std::string> formulaPeerForms(std::string_view formula);

// Functions newer than the workbook format's first edition are stored with
// the prefix readers look for ("_xlfn.", and "_xlfn._xlws." for a few); a
// formula written without them reads as #NAME? elsewhere.
[[nodiscard]] std::string withFunctionPrefixes(std::string_view formula);

// The formula as a person writes it: those storage prefixes removed.
[[nodiscard]] std::string withoutFunctionPrefixes(std::string_view formula);

// The "@" and spill "#" operators in the form the file stores:
// _xlfn.SINGLE(A1:A3) for @A1:A3, _xlfn.ANCHORARRAY(D1) for D1#. A formula
// the grammar refuses comes back as given. withFunctionPrefixes applies it.
[[nodiscard]] std::string storedOperators(std::string_view formula);

// The length of the error value (#DIV/0!, #N/A, #SPILL!) written at `i`
// of a formula, 0 when none is.
[[nodiscard]] std::size_t formulaErrorValueAt(std::string_view formula, std::size_t i);

// The "]" closing the bracket at `i` (a structured reference, another
// workbook's [1] or ['file:///x/b.xlsx']), npos when none does.
[[nodiscard]] std::size_t formulaBracketEnd(std::string_view formula, std::size_t i);

}  // namespace sellbox::docs
