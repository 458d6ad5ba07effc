// A formula's text as a workbook stores it: whether it lexes and parses,
// the forms only some programs read, and the storage prefixes and operator
// calls the file format wants. Formulas are passed as stored, without "=".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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
