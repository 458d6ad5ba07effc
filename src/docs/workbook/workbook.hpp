// Workbook sheet lookup and A1 cell notation, shared by every XLSX reader.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "docs/package/zip.hpp"

namespace sellbox::docs {

// The workbook format's last column (XFD) and row; and the most cells one
// extracted range may cover, so a range such as A1:XFD1048576 cannot build
// billions of empty cells.
inline constexpr std::int64_t kMaxSheetColumns = 16384;
inline constexpr std::int64_t kMaxSheetRows = 1048576;
inline constexpr std::int64_t kMaxRangeCells = 1000000;

struct workbookSheet {
  std::string Name;
  std::string RelID;
  // "visible", "hidden" or "veryHidden", as the sheet's state attribute says.
  std::string State = "visible";
};

struct Workbook {
  std::vector<workbookSheet> Sheets;           // workbook order
  std::map<std::string, std::string> Targets;  // relationship id -> target
  std::set<std::string> DefinedNames;
};

// Sheets of xl/workbook.xml with their relationship targets; without listed
// sheets, the worksheet parts of the archive in byte order as Sheet1, Sheet2...
[[nodiscard]] Workbook parseWorkbook(const ZipArchive& zip);
// The package part of `sheet`'s worksheet ("" when no relationship names one).
[[nodiscard]] std::string workbookSheetPart(const Workbook& wb, const workbookSheet& sheet);
// A sheet the workbook lists whose worksheet part the package lacks: the
// views read the other sheets and name this one as not read.
struct MissingSheetPart {
  std::string Sheet;
  std::string Part;  // "" when no relationship names one
};
[[nodiscard]] std::vector<MissingSheetPart> workbookMissingSheetParts(const ZipArchive& zip, const Workbook& wb);
// The missing part as the views list what they did not read:
// sheet "Beta": worksheet xl/worksheets/sheet2.xml (its part is not in the package).
[[nodiscard]] std::string missingSheetPartNote(const MissingSheetPart& missing);
// The same as a clause: the part that is missing, or that none is named.
[[nodiscard]] std::string missingSheetPartClause(const MissingSheetPart& missing);
// Why a workbook cannot hold `name` as a sheet name (empty, longer than 31
// characters, one of []:*?/\ or a control character, an apostrophe at
// either end, the reserved name History in any case); empty when it can.
[[nodiscard]] std::string sheetNameFault(std::string_view name);
inline constexpr std::size_t kMaxSheetNameChars = 31;

// A relationship target as a package entry name ("" for "").
[[nodiscard]] std::string normalizeWorkbookTarget(std::string_view target);
// A relationship target read from a part in folder as a package entry name:
// an absolute one from the package root, a relative one from folder, dot
// segments resolved and repeated slashes collapsed.
[[nodiscard]] std::string packagePartPath(std::string_view folder, std::string_view target);

struct A1Cell {
  std::int64_t Column = 0;
  std::int64_t Row = 0;
  bool ok = false;
};
struct A1Range {
  std::int64_t FirstColumn = 0, FirstRow = 0, LastColumn = 0, LastRow = 0;
  bool ok = false;
};

// "B7" (case and surrounding blanks ignored; no "$"); ok false otherwise.
// Columns and rows past what fits in 63 bits are refused as unreadable.
[[nodiscard]] A1Cell parseA1Cell(std::string_view text);
// One cell or two corners joined by a colon, normalised to first <= last.
[[nodiscard]] A1Range parseA1Range(std::string_view text);
[[nodiscard]] std::string formatA1Range(std::int64_t firstColumn, std::int64_t firstRow, std::int64_t lastColumn,
                                        std::int64_t lastRow);
[[nodiscard]] std::string columnLetters(std::int64_t column);
// The one spelling of the cell `text` reads as ("a01 " -> "A1"), so that two
// spellings never make two cells; nullopt when it is no cell.
[[nodiscard]] std::optional<std::string> canonicalCellRef(std::string_view text);

// One of the spreadsheet error values (#N/A, #REF!, ...), case and
// surrounding blanks aside.
[[nodiscard]] bool isXLSXErrorValue(std::string_view text);

}  // namespace sellbox::docs
