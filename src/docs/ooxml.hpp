// Readers of Office Open XML packages (DOCX, XLSX/XLSM, PPTX) into the
// ParsedDocument, and the package facts inspection reports (DOCX comments and
// tracked changes, PPTX counts). None fails: an unreadable package gives an
// empty result, malformed XML ends a part where the fault is.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docs/model.hpp"
#include "docs/zip.hpp"

namespace sellbox::docs {

[[nodiscard]] ParsedDocument parseDOCX(std::string_view bytes);
// 1..6 for heading styles (Heading1, heading 2, HEADING3), else 0.
[[nodiscard]] int docxHeadingLevel(std::string_view styleID);

[[nodiscard]] ParsedDocument parseXLSX(std::string_view bytes);

// One cell of a worksheet part as written: its type, reference and style
// attributes and the text of its <v> or <t>; InRow when it stands inside a
// <row>. The one walk of sheet XML every XLSX reader builds on.
struct XLSXRawCell {
  std::string_view Type, Ref, Style, Value;
  bool InRow = false;
};
struct XLSXSheetEvents {
  std::function<bool(std::string_view rowRef)> RowStart;  // the row's r attribute
  std::function<bool(const XLSXRawCell& cell)> Cell;
  std::function<bool()> RowEnd;
  std::function<void(std::string_view ref)> MergeCell;
  // Phonetic runs (<rPh>) are reading aids, not the cell's text.
  bool SkipPhonetic = false;
};
// A handler returning false stops the walk.
void walkXLSXSheet(std::string_view sheet, const XLSXSheetEvents& events);
[[nodiscard]] std::vector<std::string> parseXLSXSharedStrings(const ZipArchive& zip);
[[nodiscard]] std::vector<std::vector<std::string>> parseXLSXRows(std::string_view sheet,
                                                                  const std::vector<std::string>& shared);
[[nodiscard]] std::string resolveXLSXCell(std::string_view type, std::string_view value,
                                          const std::vector<std::string>& shared);
// Row number -> column number -> text, for the cells with a readable reference.
using XLSXCellMap = std::map<std::int64_t, std::map<std::int64_t, std::string>>;
// With `within`, only the cells inside those bounds (first column, first
// row, last column, last row) are kept.
struct XLSXCellBounds {
  std::int64_t FirstColumn, FirstRow, LastColumn, LastRow;
};
[[nodiscard]] XLSXCellMap parseXLSXCellMap(std::string_view sheet, const std::vector<std::string>& shared,
                                           const XLSXCellBounds* within = nullptr);

[[nodiscard]] ParsedDocument parsePPTX(std::string_view bytes);
// The deck's slide parts in the order it shows them: the presentation's
// slide list (ppt/presentation.xml) resolved through its relationships,
// whatever the parts are called; a part the list does not name is not
// shown and not returned. A package without that part or its
// relationships gives its slide parts by number.
// Every reader and edit of slides takes them from here.
[[nodiscard]] std::vector<std::string> pptxSlideParts(const ZipArchive& zip);
// The slide parts the presentation's slide list names that the package
// does not hold.
[[nodiscard]] std::vector<std::string> pptxMissingSlides(const ZipArchive& zip);
[[nodiscard]] int slideNumber(std::string_view partName);
[[nodiscard]] std::vector<std::string> parsePPTXSlideTexts(std::string_view slide);

struct DOCXComment {
  std::string ID, Author, Date, Text;
};
struct DOCXRevision {
  std::string Type, ID, Author, Date, Text;
};
struct DOCXInfo {
  bool HasComments = false;
  int CommentCount = 0;
  std::vector<DOCXComment> Comments;
  int RevisionCount = 0;
  std::vector<DOCXRevision> Revisions;
};
struct PPTXInfo {
  int SlideCount = 0;
  int TextSlideCount = 0;
  int TextLineCount = 0;
  int ImageCount = 0;
  bool HasText = false;
  bool NeedsOCR = false;
};

// nullopt when the package cannot be opened or has neither comments nor
// revisions.
[[nodiscard]] std::optional<DOCXInfo> inspectDOCXPackage(std::string_view bytes);
[[nodiscard]] std::vector<DOCXComment> parseDOCXComments(const ZipArchive& zip);
[[nodiscard]] std::vector<DOCXRevision> parseDOCXRevisions(std::string_view documentXML);
[[nodiscard]] PPTXInfo inspectPPTXPackage(std::string_view bytes);

}  // namespace sellbox::docs
