// The document engine's shared records and the small pure helpers every
// reader uses: type inference from a path, the file manifest, line splitting.
// Nothing here opens a file or fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sellbox::docs {

// One entry of a document outline. Line is a 1-based index into the parsed
// lines (the XML and HTML readers put the entry's ordinal there instead).
struct Heading {
  std::string ID;
  int Level = 0;
  std::string Text;
  int Line = 0;
  bool operator==(const Heading&) const = default;
};

// One table found in a document: Columns is the first row; Rows the rows
// after it for the readers that keep them (DOCX, XLSX, HTML).
struct TableInfo {
  std::string ID;
  int Line = 0;
  std::vector<std::string> Columns;
  std::vector<std::vector<std::string>> Rows;
  int RowCount = 0;
  std::string Delimiter;
  bool operator==(const TableInfo&) const = default;
};

// A workbook's sheet as the book lists it: its name, its state ("visible",
// "hidden" or "veryHidden") and the id of the table its rows make ("" when
// it has none).
struct XLSXSheetInfo {
  std::string Name;
  std::string State = "visible";
  std::string Table;
  // Its part was read and holds no rows (no table, yet no sheet passed over).
  bool Empty = false;
  [[nodiscard]] bool Hidden() const { return State != "visible"; }
};

// A cell whose shown text alone would mislead a reader: a number its format
// shows as a date, time, date and time or percentage (Kind "date", "time",
// "datetime", "percent"; Value the serial as shown, ISO the date where one
// can be named), a formula without a cached result shown as its formula
// (Kind "formula"), or a value that begins as a shown formula would and is
// shown with a leading apostrophe (Kind "text"; Formula when a formula
// computed it). Cells of one kind one below the other make one mark of
// their column, FirstRow to LastRow (Value and ISO then empty), so that a
// column of dates costs one mark. Row is the first cell's row among the
// rows of its view (0 first).
struct XLSXCellMark {
  std::string Sheet, Kind, Value, ISO;
  bool Formula = false;
  std::int64_t Column = 0, FirstRow = 0, LastRow = 0;
  std::size_t Row = 0;
};

// What a workbook's views carry beside its cell texts: its date system
// (1900 or 1904), every sheet and the marked cells; and the sheets it lists
// whose parts the package lacks, each named as not read.
struct XLSXInfo {
  int DateSystem = 1900;
  std::vector<XLSXSheetInfo> Sheets;
  std::vector<XLSXCellMark> Cells;
  std::vector<std::string> PassedOver;
};

// What parseDocument returns for every type; empty members when nothing
// could be read.
struct ParsedDocument {
  std::string Text;
  std::vector<std::string> Lines;
  std::vector<Heading> Headings;
  std::vector<TableInfo> Tables;
  // Where each table of Tables stands: the number of Lines before it, for
  // the readers whose tables lie between lines of their own (DOCX); empty
  // for the others.
  std::vector<int> TablePlaces;
  // DOCX only: for each table of Tables, the index of the table whose cell
  // holds it, -1 for a table of the body.
  std::vector<int> TableHolders;
  // Presentations only: the deck's number of each heading's slide, which
  // counts the slides without text too.
  std::vector<int> SlideNumbers;
  // Presentations only: the deck's numbers of its hidden slides.
  std::vector<int> HiddenSlides;
  // XML only: where each heading's element first opens in the source, a
  // byte offset. Several elements can open on one line, so XML's sections
  // are cut at these rather than at lines.
  std::vector<std::size_t> HeadingOffsets;
  // Workbooks only.
  std::optional<XLSXInfo> Workbook;
};

// Identifies the document in every result; Size and SHA256 describe the
// content handed to the operation.
struct FileManifest {
  std::string Path;
  std::string Type;
  std::int64_t Size = 0;
  std::string SHA256;
  int LineCount = 0;
};

// The document type from the path's extension alone: "text" without one,
// "md" for markdown, "html" for htm, any other extension lower-cased.
[[nodiscard]] std::string inferType(std::string_view path);

// How a document is read: as text, or by the reader of its format.
enum class DocumentFormat { Text, DOCX, Workbook, PPTX, PDF };

// The one decision of what a document is: the type's name (inferType of the
// path) and the format that reads it. The intake takes it once, checks the
// content against it (documentOpenFault) and carries it with the file; every
// reader dispatches on it.
struct DocumentType {
  std::string Name;
  DocumentFormat Format = DocumentFormat::Text;
  // A ZIP package (DOCX, XLSX, XLSM, PPTX): nothing of it reads without the
  // ZIP library.
  [[nodiscard]] bool Package() const {
    return Format == DocumentFormat::DOCX || Format == DocumentFormat::Workbook || Format == DocumentFormat::PPTX;
  }
};
[[nodiscard]] DocumentType documentType(std::string_view path);

// A document as the intake hands it over: the resolved path that results
// name, the content (decoded text for the text formats, the file's bytes
// otherwise) and what it is. The engine reads the type from here, never again
// from the path.
struct Document {
  std::string_view Path;
  std::string_view Content;
  DocumentType Type;
};

[[nodiscard]] FileManifest Manifest(const Document& doc, int lineCount);
// CR LF and lone CR become LF; no lines for an empty text; one final empty
// piece (a trailing LF) dropped.
[[nodiscard]] std::vector<std::string> splitLines(std::string_view text);
// The number of lines splitLines gives, counted without keeping them.
[[nodiscard]] int countLines(std::string_view text);
// The line, numbered from 1 as splitLines numbers them, that byte `offset`
// of `text` lies on.
[[nodiscard]] int lineOfOffset(std::string_view text, std::size_t offset);
[[nodiscard]] std::string joinLines(const std::vector<std::string>& lines);

// Unicode white space trimmed at both ends.
[[nodiscard]] std::string trimSpace(std::string_view s);
// Split at runs of Unicode white space.
[[nodiscard]] std::vector<std::string> unicodeFields(std::string_view s);
// Number of code points, an invalid byte counting as one.
[[nodiscard]] int runeCount(std::string_view s);

// What inspection reads of each kind of document.
struct DOCXComment {
  std::string ID, Author, Date, Text;
};
struct DOCXRevision {
  std::string Type, ID, Author, Date, Text;
};
// A part of a DOCX read apart from the body: its kind ("header",
// "footer", "footnotes", "endnotes"), its name and its paragraphs.
struct DOCXPartText {
  std::string Kind, Part;
  std::vector<std::string> Lines;
};
struct DOCXInfo {
  bool HasComments = false;
  int CommentCount = 0;
  std::vector<DOCXComment> Comments;
  int RevisionCount = 0;
  std::vector<DOCXRevision> Revisions;
  // The headers, footers and notes that hold text.
  std::vector<DOCXPartText> OtherParts;
};
struct PPTXInfo {
  int SlideCount = 0;
  int TextSlideCount = 0;
  int TextLineCount = 0;
  int ImageCount = 0;
  bool HasText = false;
  // No text but pictures, or content whose text could not be read.
  bool NeedsOCR = false;
  // Diagrams (SmartArt) and charts on the slides: their drawn text and
  // titles are read after each slide's own.
  int DiagramCount = 0;
  int ChartCount = 0;
  // Positions (1-based, in the deck's order) of the slides the deck hides.
  std::vector<int> HiddenSlides;
  // What a slide shows that could not be read, each "slide N: what".
  std::vector<std::string> PassedOver;
};

// An interactive form field: its own name, its type (Tx, Btn, Ch, Sig), its
// value and, where the form's tree was read, its fully qualified name.
struct PDFField {
  std::string Name;
  std::string Type;
  std::string Value;
  std::string QualifiedName;
};

struct PDFInfo {
  int PageCount = 0;
  int StreamCount = 0;
  int TextLineCount = 0;
  int ImageCount = 0;
  bool HasText = false;
  bool NeedsOCR = false;
  bool Sampled = false;
  std::vector<PDFField> Fields;  // the form's fields, without values, where inspection lists them
};

struct StructureInfo {
  std::string Kind;
  std::string Title;
  std::string Root;
  std::vector<std::string> Keys;
  std::vector<std::string> Paths;
  std::vector<std::string> Links;
  std::vector<std::string> Namespaces;
};

}  // namespace sellbox::docs
