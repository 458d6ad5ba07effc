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
#include "docs/workbook/number_format.hpp"
#include "docs/package/xml.hpp"
#include "docs/package/zip.hpp"

namespace sellbox::docs {

[[nodiscard]] ParsedDocument parseDOCX(std::string_view bytes);

// The vocabulary of a part's text: a word-processing document's (DOCX body,
// headers, footers) or a slide's (PPTX).
enum class OOXMLText { Document, Slide };

// What the writer's program shows of a part, followed element by element:
// one branch of every mc:AlternateContent (the first Choice whose required
// namespaces it reads, else the Fallback), and the breaks and tabs of a run
// as the line feeds and tabs they show. In a document, no field instruction
// (nor a field nested in one) and no deleted run; in a slide, a field (a:fld)
// shows its text as a field's result. The readers and the text edit walk a
// part through it, so an edit finds the text a read shows.
class OOXMLShown {
 public:
  // One alternative of an mc:AlternateContent the walk is inside: its
  // group (numbered in the order groups open), its branch (0 for the
  // first) and whether it is the one shown.
  struct Alternative {
    std::size_t Group = 0;
    int Branch = 0;
    bool Chosen = false;
  };
  // Which branches of an mc:AlternateContent the walk enters: the one shown,
  // or every one (their elements count as shown, Alternatives() tells which
  // branch is which).
  enum class Branches { Shown, Every };
  explicit OOXMLShown(OOXMLText kind, Branches branches = Branches::Shown)
      : kind_(kind), every_(branches == Branches::Every) {}
  // False when the element lies in a branch not shown. `stands` becomes
  // the text the element shows in a run ("\n" for a break, "\t" for a
  // tab), empty for any other.
  bool Start(std::string_view local, const std::vector<XMLAttr>& attrs, std::string_view* stands = nullptr);
  bool End(std::string_view local);
  // Character data met now is shown text.
  [[nodiscard]] bool InText() const;
  // Character data of a field instruction (a no-op for any other).
  void Text(std::string_view text);
  // In a document: the element just started draws text of its own that
  // the walk reports (a symbol's character, a non-breaking hyphen) or a
  // soft hyphen, which draws nothing where the line does not break there.
  enum class Drawn { None, Break, Tab, NoBreakHyphen, SoftHyphen, Symbol };
  [[nodiscard]] Drawn LastDrawn() const { return drawn_; }
  // The shown text lies in a ruby's guide (w:rt): a reading aid printed
  // over its base, shown apart from it.
  [[nodiscard]] bool InRubyGuide() const { return rubyGuide_ > 0; }
  // The shown text lies in a tracked insertion (w:ins, w:moveTo).
  [[nodiscard]] bool InInsertion() const { return inserted_ > 0; }
  // The instruction of the innermost field whose result is being walked (a
  // slide field's type), nullptr outside every field result.
  [[nodiscard]] const std::string* ResultField() const;
  // Which field that is: a number of its own for each field met, 0 outside
  // every field result.
  [[nodiscard]] std::size_t ResultFieldID() const;
  [[nodiscard]] const std::vector<Alternative>& Alternatives() const { return path_; }

 private:
  struct Field {
    std::string Instruction;
    bool InResult = false, Simple = false;
    std::size_t ID = 0;
  };
  struct Group {
    std::size_t ID = 0, Depth = 0;
    int Branches = 0;
    bool Taken = false;
  };
  bool instructionPhase() const;
  bool understood(std::string_view required) const;
  OOXMLText kind_;
  bool every_ = false;
  std::size_t depth_ = 0, hidden_ = 0, groups_ = 0, fieldCount_ = 0;
  int deleted_ = 0, tabStops_ = 0, rubyGuide_ = 0, inserted_ = 0;
  Drawn drawn_ = Drawn::None;
  std::string symbol_;  // what the last symbol element draws
  bool inText_ = false, inInstruction_ = false;
  std::vector<Field> fields_;
  std::vector<Group> open_;
  std::vector<Alternative> path_;
  std::vector<std::size_t> pathDepth_;
  std::map<std::string, std::string, std::less<>> namespaces_;
};
// What a DOCX symbol (w:sym) draws: its character, where the font maps its
// code to Unicode, else a placeholder naming the code and the font.
[[nodiscard]] std::string docxSymbolText(std::string_view font, std::string_view code);
// 1..6 for heading styles (Heading1, heading 2, HEADING3), else 0.
[[nodiscard]] int docxHeadingLevel(std::string_view styleID);

[[nodiscard]] ParsedDocument parseXLSX(std::string_view bytes);

// One cell of a worksheet part as written: its type, reference and style
// attributes and the text of its <v> or <t>; InRow when it stands inside a
// <row>. The one walk of sheet XML every XLSX reader builds on.
// Formula is the cell's formula as written (a shared group's member reads
// its master's moved to it), empty when it has none.
// Row and Column place it as a spreadsheet program does: its reference, or
// for a cell (or row) written without one, the place after the one before.
struct XLSXRawCell {
  std::string_view Type, Ref, Style, Value;
  bool InRow = false;
  std::string_view Formula;
  std::int64_t Row = 1, Column = 1;
  // A <v> (or inline <t>) was written: a cached result, even a blank one.
  bool Cached = false;
  // A cell of an array formula: its first cell, or one whose value the
  // array fills (Formula then the array's, when the cell has no value).
  bool Array = false;
};
// What a reader shows of a cell: its value (a cached blank shows blank), or,
// for a formula cell without a cached value (an edit dropped it, or its
// writer stored none), its formula marked as one ("=A1*2"), so that it never
// reads as empty. The views that mark cells (XLSXMarking) show a value that
// would read as such a formula ("=C2*D2", "{=...}", after any apostrophes)
// after an apostrophe, as a spreadsheet program has text typed that would
// start a formula; the stored-text readers keep it as stored.
[[nodiscard]] std::string xlsxCellText(const XLSXRawCell& cell, const std::vector<std::string>& shared);
// How such a cell's formula is shown: "=" and the formula as a person writes
// it (storage prefixes removed); "" when the cell has no formula.
[[nodiscard]] std::string xlsxFormulaText(std::string_view formula);
// An array formula's, as spreadsheet programs show it in each of its
// cells: "{=SUM(A1:A3*B1:B3)}".
[[nodiscard]] std::string xlsxArrayFormulaText(std::string_view formula);
struct XLSXSheetEvents {
  std::function<bool(std::string_view rowRef)> RowStart;  // the row's r attribute
  std::function<bool(const XLSXRawCell& cell)> Cell;
  std::function<bool()> RowEnd;
  std::function<void(std::string_view ref)> MergeCell;
};
// A handler returning false stops the walk. Phonetic guides (<rPh>) are
// reading aids, never part of a cell's text.
void walkXLSXSheet(std::string_view sheet, const XLSXSheetEvents& events);
[[nodiscard]] std::vector<std::string> parseXLSXSharedStrings(const ZipArchive& zip);
// What a view needs to mark the cells it reads (XLSXCellMark): the
// workbook's styles and date system, the sheet's name and the list to fill.
struct XLSXMarking {
  const XLSXCellKinds* Kinds = nullptr;
  std::string_view Sheet;
  std::vector<XLSXCellMark>* Marks = nullptr;
  // Per column, the mark the next cell below may extend.
  mutable std::map<std::int64_t, std::size_t> Open = {};
  // The shared-string table's size: a cell pointing past it is marked.
  std::size_t SharedCount = static_cast<std::size_t>(-1);
};
// Whether a shared-string cell names no string of a table of `count`:
// its index is not a number or lies past the table.
[[nodiscard]] bool xlsxSharedIndexMissing(std::string_view type, std::string_view value, std::size_t count);
// The mark of a cell shown as `shown`; Kind empty when the text alone tells.
// The part of a workbook's info one sheet holds: its date system, the sheet
// whose rows make table `table` and that sheet's marks; nullopt when no
// sheet makes it.
[[nodiscard]] std::optional<XLSXInfo> xlsxSheetInfo(const XLSXInfo& book, std::string_view table);
[[nodiscard]] XLSXCellMark xlsxCellMark(const XLSXRawCell& cell, std::string_view shown, const XLSXCellKinds& kinds);
// One row per <row> element; with `numbered`, row N of the result is row N
// of the sheet: a row number the part skips is an empty row, a run of more
// than kXLSXRowGapShown of them one row that names them (xlsxRowGapText).
[[nodiscard]] std::vector<std::vector<std::string>> parseXLSXRows(std::string_view sheet,
                                                                  const std::vector<std::string>& shared,
                                                                  const XLSXMarking* marking = nullptr,
                                                                  bool numbered = false);
inline constexpr std::int64_t kXLSXRowGapShown = 100;
// "[rows 5-900 empty]": the one row that stands for the empty rows first..last.
[[nodiscard]] std::string xlsxRowGapText(std::int64_t first, std::int64_t last);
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
                                           const XLSXCellBounds* within = nullptr,
                                           const XLSXMarking* marking = nullptr);

// The line that opens a slide's speaker notes in its text.
inline constexpr std::string_view kPPTXNotesLabel = "备注：";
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
// A slide's paragraphs as its program shows them, in document order: the
// runs and fields of each joined, breaks as line feeds, one branch of each
// mc:AlternateContent; trimmed, blank ones left out.
[[nodiscard]] std::vector<std::string> parsePPTXSlideTexts(std::string_view slide);
// The titles a chart part shows (the chart's and its axes'): the
// paragraphs of their rich text, or the cached text of a title taken from
// cells.
[[nodiscard]] std::vector<std::string> pptxChartTitles(std::string_view chart);


// One slide as the readers take it: its texts (its own shapes', then its
// diagrams' drawn text, then its charts' titles), whether the deck hides
// it, and what it shows that could not be read.
struct PPTXSlide {
  std::string Part;
  std::vector<std::string> Texts;
  // The speaker notes' paragraphs (the notes page's body), apart from the
  // slide's own text.
  std::vector<std::string> Notes;
  bool Hidden = false;
  int DiagramCount = 0, ChartCount = 0;
  std::vector<std::string> PassedOver;
};
// The deck's slides in its order (pptxSlideParts); empty when the budget
// is spent.
[[nodiscard]] std::vector<PPTXSlide> readPPTXSlides(const ZipArchive& zip);

// nullopt when the package cannot be opened or has neither comments nor
// revisions nor a header, footer or note that holds text.
[[nodiscard]] std::optional<DOCXInfo> inspectDOCXPackage(std::string_view bytes);
// The headers, then footers, footnotes and endnotes the document names
// (by its relationships; by part name without them) that hold text.
[[nodiscard]] std::vector<DOCXPartText> parseDOCXOtherParts(const ZipArchive& zip);
[[nodiscard]] std::vector<DOCXComment> parseDOCXComments(const ZipArchive& zip);
[[nodiscard]] std::vector<DOCXRevision> parseDOCXRevisions(std::string_view documentXML);
[[nodiscard]] PPTXInfo inspectPPTXPackage(std::string_view bytes);

}  // namespace sellbox::docs
