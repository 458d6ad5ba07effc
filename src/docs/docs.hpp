// The document engine's operations: parsing dispatch, inspection, chunking
// and extraction. Pure functions of a Document (its path named in results,
// its content, and the type the intake decided): they open no files, keep no
// state and never fail.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "docs/model.hpp"

namespace sellbox::docs {

[[nodiscard]] ParsedDocument parseDocument(const Document& doc);
// As parseDocument, but a PDF is read from its first `pdfSampleLines` text
// lines only and `pdfPages` receives its page count (left as it is for the
// other formats).
[[nodiscard]] ParsedDocument parseDocumentSample(const Document& doc, int pdfSampleLines, int* pdfPages);

// Why `content` does not open as a document of `type`: the validation issue
// code (invalid_docx_zip, invalid_xlsx_zip, invalid_pptx_zip for a file that
// is no ZIP package or lacks its format's main part; invalid_pdf; for the
// text formats binary_content, which names what the bytes hold, and
// invalid_text_encoding for UTF-16 cut short), its message, and, where the
// content shows what the file really is, what to do (else empty). Nothing
// for a document that opens.
struct DocumentOpenFault {
  std::string Code;
  std::string Message;
  std::string Hint;
  // The parts together pass the document's budget, as a view reading them
  // would find (Message then names the budget).
  bool OverBudget = false;
};
[[nodiscard]] std::optional<DocumentOpenFault> documentOpenFault(const DocumentType& type,
                                                                 std::string_view content);
// A workbook that lists a sheet its package lacks the part of: the views
// read the other sheets, but an edit, which writes the package again,
// refuses it (the issue code xlsx_sheet_part_missing and its message).
// Nothing for any other document.
[[nodiscard]] std::optional<DocumentOpenFault> workbookEditFault(const Document& doc);
[[nodiscard]] ParsedDocument parsedTextDocument(std::string_view text);

struct Summary {
  std::string Title;
  std::string TitleSource;
  double TitleConfidence = 0;
  int OutlineCount = 0;
  int TableCount = 0;
  int ChunkCount = 0;
  bool NeedsLLM = false;
  bool NeedsOCR = false;
};

struct TitleGuess {
  std::string Title;
  std::string Source;
  double Confidence = 0;
};

struct InspectResult {
  FileManifest File;
  docs::Summary Summary;
  std::vector<Heading> Outline;
  std::vector<TableInfo> Tables;
  std::optional<DOCXInfo> DOCX;
  std::optional<PPTXInfo> PPTX;
  std::optional<PDFInfo> PDF;
  std::optional<StructureInfo> Struct;
  // Workbooks: the date system, the sheets and their states, the marked cells.
  std::optional<XLSXInfo> XLSX;
};

[[nodiscard]] InspectResult Inspect(const Document& doc);
[[nodiscard]] TitleGuess inferTitle(std::string_view path, const std::vector<std::string>& lines,
                                    const std::vector<Heading>& outline);
[[nodiscard]] std::string cleanTitleCandidate(std::string_view text, int limit);

struct Chunk {
  std::string ID;
  std::string Title;
  std::string Kind;
  int Level = 0;
  std::int64_t LineStart = 0;
  std::int64_t LineEnd = 0;
  int CharCount = 0;
  int TokenEstimate = 0;
  std::string Preview;
  std::string Content;
  // A workbook's sheet or range: its date system, its sheet and the marks
  // of the cells the content shows.
  std::optional<XLSXInfo> Workbook;
  // A hidden slide or sheet: its text is read, but a viewer does not show it.
  bool Hidden = false;
};

struct ChunkOptions {
  std::string Strategy = "auto";
  int MaxChars = 4000;
  bool ManifestOnly = false;
  int Limit = 0;
};

struct ChunkResult {
  std::vector<Chunk> Chunks;
  bool Limited = false;
};

[[nodiscard]] ChunkResult ChunkDocumentResult(const Document& doc, const ChunkOptions& options);
[[nodiscard]] Chunk buildChunk(std::string id, std::string title, std::string kind, int level,
                               std::int64_t lineStart, std::int64_t lineEnd, std::string content);
[[nodiscard]] ChunkResult chunksByHeadingLimited(const std::vector<std::string>& lines,
                                                 const std::vector<Heading>& headings, int limit);
// Sections cut at byte offsets of `text` (a heading's section runs to the
// next heading's offset), each trimmed of the white space around it.
[[nodiscard]] ChunkResult chunksByHeadingOffsets(std::string_view text, const std::vector<Heading>& headings,
                                                 const std::vector<std::size_t>& offsets, int limit);
// The heading sections of a parsed document, at the headings' places: its
// lines, or for XML its source (`source`) at the offsets the reader gave.
[[nodiscard]] ChunkResult headingChunks(std::string_view source, const ParsedDocument& doc, int limit);
[[nodiscard]] ChunkResult chunksByXLSXSheetLimited(const ParsedDocument& workbook, int limit);
[[nodiscard]] ChunkResult chunksByPPTXSlideLimited(const ParsedDocument& presentation, int limit);
[[nodiscard]] ChunkResult chunksByPDFPage(std::string_view pdf, bool manifestOnly, int limit);
// Titled "<type name> chunk <n>"; ids chunk_<n>, or chunk_<n>_max<size>
// for pieces of another size than the default 4,000 characters.
[[nodiscard]] std::string fixedChunkID(int number, int maxChars);
// The piece size a fixed chunk's id names (4,000 for chunk_<n>); nullopt
// for any other id.
[[nodiscard]] std::optional<int> fixedChunkIDSize(std::string_view id);
[[nodiscard]] ChunkResult fixedChunks(std::string_view typeName, std::string_view text, int maxChars, int limit);
// A cell as one field of a tab-separated text: quoted, its quotes doubled,
// when a tab, a line end or a leading quote would read as structure.
void appendTabField(std::string& out, std::string_view cell);
// A row's cells as one line of tab-separated fields.
[[nodiscard]] std::string tabSeparatedRow(const std::vector<std::string>& cells);
// Rows joined by the delimiter; tab-separated cells are quoted as
// appendTabField quotes them.
[[nodiscard]] std::string delimitedRows(const std::vector<std::string>& columns,
                                        const std::vector<std::vector<std::string>>& rows,
                                        std::string_view delimiter);

// A DOCX's chunks as read shows the document: the body by headings (or in
// fixed pieces), each table where it stands with the tables its cells hold,
// then the headers, footers, notes, comments and revisions of `info`.
[[nodiscard]] ChunkResult docxChunks(std::string_view typeName, const ParsedDocument& doc,
                                     const std::optional<DOCXInfo>& info, const ChunkOptions& options);
// What read writes for a DOCX's other parts: a part's heading text, and
// the comment and revision lists (a line each).
[[nodiscard]] std::string docxPartTitle(const DOCXPartText& part);
[[nodiscard]] std::string docxCommentList(const std::vector<DOCXComment>& comments);
[[nodiscard]] std::string docxRevisionList(const std::vector<DOCXRevision>& revisions);

// Extraction: the chunk and whether one was found (an empty chunk when not).
struct Extracted {
  docs::Chunk Chunk;
  bool Found = false;
};
[[nodiscard]] Extracted ExtractTarget(const Document& doc, std::string_view target, const ChunkOptions& options);
[[nodiscard]] Extracted ExtractNamedChunk(const Document& doc, std::string_view name, const ChunkOptions& options);
// The sheet names of a workbook, in its order (empty for any other content).
[[nodiscard]] std::vector<std::string> WorkbookSheetNames(std::string_view content);
// Why a range was not extracted.
enum class RangeMiss {
  None,
  NotFound,       // not a workbook, or its sheet's part cannot be read
  Unreadable,     // the text is no range
  PastTheSheet,   // it reaches past the format's last row or column
  TooManyCells,   // the cells the sheet holds in it are more than kMaxRangeCells
  NoSheet,        // the workbook has no such sheet
  SheetConflict,  // the range names another sheet than the one asked for
  SheetPartMissing,  // the workbook lists the sheet, but the package lacks its part
};
// The range text may name its sheet ("Sheet!A1:B2", "'My sheet'!A1") and
// take whole columns ("A:C") or rows ("2:5"); a range past the cells the
// sheet holds gives those it holds. On SheetPartMissing the chunk's title
// names the sheet.
[[nodiscard]] Extracted ExtractRange(const Document& doc, std::string_view sheet, std::string_view range,
                                     RangeMiss* miss = nullptr);
// A sheet the workbook lists that holds no rows, as an empty extract;
// not found when the workbook lists no such sheet.
[[nodiscard]] Extracted ExtractEmptySheet(const Document& doc, std::string_view name);
// Why `name`, a sheet the workbook lists, cannot be read at all: a clause
// naming its part the package lacks; nullopt for any other sheet.
[[nodiscard]] std::optional<std::string> WorkbookSheetPartMissing(const Document& doc, std::string_view name);
[[nodiscard]] Extracted ExtractPage(const Document& doc, int page);
[[nodiscard]] Extracted ExtractSlide(const Document& doc, int slide);

// Markdown rendering: the whole document as one Markdown text.
struct MarkdownResult {
  FileManifest File;
  std::string Markdown;
  int CharCount = 0;
  int LineCount = 0;
  std::optional<XLSXInfo> XLSX;
};
[[nodiscard]] MarkdownResult ReadMarkdown(const Document& doc);
// The charset an HTML page whose bytes are no UTF-8 is read in, as its first
// bytes declare it (a converter name such as "windows-1252"); empty when it
// is UTF-8, declares none, or declares one there is no converter for.
[[nodiscard]] std::string htmlReadCharset(std::string_view content);
[[nodiscard]] std::string renderMarkdown(const Document& doc);
[[nodiscard]] std::string renderDelimitedMarkdown(std::string_view content, char delimiter);
// Valid JSON re-indented by two blanks per level, members in their order and
// scalars copied byte for byte; nullopt when the text is not one JSON value.
[[nodiscard]] std::optional<std::string> reindentJSON(std::string_view text);
// Exactly one JSON value, white space around it allowed; duplicate keys pass.
[[nodiscard]] bool isOneJSONValue(std::string_view text);

// Digest: a rule-based title, outline and extractive summary.
struct DigestResult {
  FileManifest File;
  docs::TitleGuess TitleGuess;
  std::vector<Heading> Outline;
  std::vector<std::string> ExtractiveSummary;
  bool NeedsLLM = false;
  bool NeedsOCR = false;
  std::optional<std::map<std::string, int>> Signals;
  bool Sampled = false;
  int SampleLineCount = 0;
};
[[nodiscard]] DigestResult Digest(const Document& doc);
[[nodiscard]] std::string cleanSummaryTextLine(std::string_view line);

// Validation.
struct ValidationIssue {
  std::string Type;
  std::string Severity;
  std::string Message;
  int Line = 0;
  std::string Sheet;
  std::string Cell;
  std::string Formula;
  std::string Value;
};
struct XLSXValidation {
  std::optional<std::vector<std::string>> Sheets;
  int FormulaCount = 0;
  int ErrorCount = 0;
  int StyleIssueCount = 0;
  int UnknownNameCount = 0;
  std::vector<std::string> Features;
};
struct PDFFormValidation {
  int PageCount = 0;
  int ImageCount = 0;
  int TextLineCount = 0;
  bool NeedsOCR = false;
  bool HasFields = false;
  int FieldCount = 0;
  std::vector<PDFField> Fields;
};
struct ValidationResult {
  FileManifest File;
  bool Valid = true;
  std::vector<ValidationIssue> Issues;
  std::vector<ValidationIssue> Warnings;
  std::optional<DOCXInfo> DOCX;
  std::optional<XLSXValidation> XLSX;
  std::optional<PPTXInfo> PPTX;
  std::optional<PDFFormValidation> PDF;
};
[[nodiscard]] ValidationResult Validate(const Document& doc);
// The answer for a package that is not read (damaged, or past a bound of
// its parts or of the document): its manifest, empty facts and one issue.
[[nodiscard]] ValidationResult refusedPackageValidation(const Document& doc, std::string code, std::string message);
[[nodiscard]] std::vector<ValidationIssue> validateXML(std::string_view content);
[[nodiscard]] std::vector<ValidationIssue> validateDelimited(std::string_view content, char separator);
[[nodiscard]] XLSXValidation validateXLSX(std::string_view bytes, std::vector<ValidationIssue>& findings);
// A workbook's tables: the name in upper case to its columns' names in
// upper case (names compare without regard to case).
using WorkbookTables = std::map<std::string, std::set<std::string>>;
// The names `formula` uses that nothing defines. A structured reference
// (Tbl[col], Tbl[[#Headers],[col]], Tbl[#All]) resolves against `tables`:
// a table it lacks is reported by its name, a column the table lacks as
// the reference ("Tbl[col]").
[[nodiscard]] std::vector<std::string> formulaUnknownNames(std::string_view formula,
                                                           const std::set<std::string>& definedNames,
                                                           const std::set<std::string>& sheetNames,
                                                           const WorkbookTables& tables = {});
[[nodiscard]] PDFFormValidation inspectPDFForm(std::string_view pdf);
// The form fields of a PDF as inspection and validation list them.
[[nodiscard]] std::vector<PDFField> pdfFormFieldList(std::string_view pdf);
[[nodiscard]] std::string unescapePDFLiteral(std::string_view text);

// Edit plans and the apply engine. Errors are plain messages.
struct ApplyOperation {
  std::string Op, Target, Sheet, Name, Old, Text, Cell, Column;
  std::int64_t Row = 0;
  std::string Formula, Field, Value;
  // The JSON type `value` was given as. A number is held as its shortest
  // decimal text, a truth value as TRUE or FALSE; a workbook cell takes
  // either as a number or a truth value, other documents take the text.
  enum class ValueType { Text, Number, Boolean };
  ValueType ValueKind = ValueType::Text;
  std::vector<std::string> Values;
  std::vector<std::vector<std::string>> Rows;
  bool ReplaceAll = false;
  // The keys the plan gave, in its order: the plan's own fields
  // lower-cased and only when not null, any other key as written. An
  // operation built in code fills it for the fields it sets.
  std::vector<std::string> Given;
};
struct ApplyPlan {
  std::string Version;
  std::string SourceSHA256;
  std::vector<ApplyOperation> Operations;
  // What decoding passed over that may lose an edit: a key given twice
  // (the last value is used) and a key of the plan that nothing reads.
  std::vector<std::string> Warnings;
  // The warnings among them of keys likely meant as `operations`: a plan
  // left with no operations names them.
  std::vector<std::string> MisspeltOperations = {};
};
struct ApplyResult {
  FileManifest File;
  std::string OutPath;
  int OperationCount = 0;
  int AppliedCount = 0;
  std::string SourceSHA256;
  std::string GeneratedSHA256;
  // What the edit could not carry through exactly as asked, each a sentence.
  std::vector<std::string> Warnings;
};
struct Applied {
  std::string Bytes;
  ApplyResult Result;
};
// The largest row and column a CSV or TSV set_cell may pad the table to.
inline constexpr std::int64_t kMaxDelimitedRows = 1048576;
inline constexpr std::int64_t kMaxDelimitedColumns = 16384;

// What a refused plan is at fault in, so that a caller advises on it
// without reading the message.
enum class PlanFault {
  Syntax,     // not one JSON value, or a field of the plan's own of the wrong type
  Operation,  // an operation's field of the wrong type, or one its kind does not take or needs
  Size,       // nested too deep, or expanding past the budget
  Version,    // not a version this program reads
  Source,     // source_sha256 absent, or not the file's
  Empty,      // no operations
  Edit,       // the edit itself refused an operation; the message says how
};
// What an edit engine refused, for the same reason.
enum class EditFault {
  Refused,       // the edit cannot be made as asked; the message says why
  Unsupported,   // an operation the document's type does not take
  Target,        // a block target (a chunk id) the document does not hold
  TargetText,    // the old text of a replace_text, shown nowhere in the document
  Sheet,         // a sheet the workbook does not have; the message lists those it has
  PDFField,      // a form field not found, named ambiguously or given a value it does not take
  PDFEncrypted,  // the file, not the plan: its strings are ciphertext
  PDFDamaged,    // the file, not the plan: no cross-reference an update could chain onto
};
struct EditRefusal {
  EditFault Fault = EditFault::Refused;
  std::string Message;
  // The plan's operation (from 1) the message already names, 0 when it
  // names none.
  std::size_t Operation = 0;

  EditRefusal() = default;
  // A refusal its message alone explains: an engine's step that fails with
  // a message fails the edit with it.
  EditRefusal(std::string message) : Message(std::move(message)) {}  // NOLINT(google-explicit-constructor)
  EditRefusal(const char* message) : Message(message) {}             // NOLINT(google-explicit-constructor)
  EditRefusal(EditFault fault, std::string message, std::size_t operation = 0)
      : Fault(fault), Message(std::move(message)), Operation(operation) {}
};
struct PlanRefusal {
  PlanFault Fault = PlanFault::Edit;
  std::string Message;
  EditFault Edit = EditFault::Refused;  // what the edit refused, for PlanFault::Edit
};

// A plan read through once for the type of document it edits: what it says
// besides its operations, which are not held but read again from its text
// as the edit takes them (a long workbook plan so costs one operation's
// record while the workbook is edited, not one for each).
struct ReadPlan {
  std::string Text;
  std::string Type;  // the document type its operations were checked for
  std::string Version;
  std::string SourceSHA256;
  std::size_t OperationCount = 0;
  std::size_t OperationsAt = 0;  // where the list of operations opens in Text
  // Each `op` the operations name, once, in the order they first do.
  std::vector<std::string> OperationKinds;
  std::vector<std::string> Warnings;
  std::vector<std::string> MisspeltOperations;
  // The first operation the type's fields refuse (a field its kind does not
  // take, one it needs left out), refused only after the plan's own checks.
  std::optional<PlanRefusal> FieldRefusal;
};

[[nodiscard]] std::expected<ReadPlan, PlanRefusal> ReadApplyPlan(std::string text, std::string_view type);
[[nodiscard]] std::expected<Applied, PlanRefusal> Apply(const Document& doc, const ApplyPlan& plan,
                                                        std::string_view outPath);
// The same for a plan read through, its operations read again as they are applied.
[[nodiscard]] std::expected<Applied, PlanRefusal> Apply(const Document& doc, const ReadPlan& plan,
                                                        std::string_view outPath);
// The edited text of `doc`, a text document.
[[nodiscard]] std::expected<std::string, EditRefusal> applyText(const Document& doc,
                                                                const std::vector<ApplyOperation>& ops);
[[nodiscard]] std::expected<std::string, EditRefusal> applyDelimited(std::string_view content, char delimiter,
                                                                     const std::vector<ApplyOperation>& ops);
// Every record followed by `eol`.
[[nodiscard]] std::string writeDelimited(const std::vector<std::vector<std::string>>& records, char delimiter,
                                         std::string_view eol = "\n");
[[nodiscard]] std::expected<std::string, EditRefusal> applyXLSX(std::string_view bytes,
                                                                const std::vector<ApplyOperation>& ops);
// The same with the operations read in turn: `next` gives each, nullptr
// past the last; what it gave is read only until it is called again.
[[nodiscard]] std::expected<std::string, EditRefusal> applyXLSXEach(
    std::string_view bytes, const std::function<const ApplyOperation*()>& next);
[[nodiscard]] std::expected<std::string, EditRefusal> applyOOXMLText(std::string_view type, std::string_view bytes,
                                                                     const std::vector<ApplyOperation>& ops);
// `file` names the document in refusals; what the edit could not carry
// through as asked (characters a field's font cannot draw, the form's XFA
// updated or removed) is added to `warnings`.
[[nodiscard]] std::expected<std::string, EditRefusal> applyPDF(std::string_view bytes,
                                                               const std::vector<ApplyOperation>& ops,
                                                               std::string_view file = {},
                                                               std::vector<std::string>* warnings = nullptr);
// The start of the refusal of an encrypted PDF, whatever the edit path.
inline constexpr std::string_view kPDFEncryptedRefusal = "set_pdf_field cannot edit an encrypted PDF";
// The start of the refusal of a PDF whose cross-reference had to be rebuilt
// or that does not open at all.
inline constexpr std::string_view kPDFDamagedRefusal = "set_pdf_field cannot update a damaged PDF";
[[nodiscard]] std::string escapeXMLText(std::string_view text);
// Whether a cell text may be stored as a number without the number changing
// it: a plain decimal (an optional minus, no exponent, no "+") without
// leading zeros ("007"), with at most 15 significant digits, within a
// double's range and not a negative zero. Anything else stays text.
[[nodiscard]] bool cellNumberKeepsText(std::string_view text);
// A number as every workbook writer stores it: the shortest digits that
// read back as `v`, placed positionally while that stays short (1e-10 up to
// 1e21: 0.00000015, 100000000000000000000), with an exponent past it
// (-1e-300, 1e+308); a negative zero is 0.
[[nodiscard]] std::string cellNumberText(double v);
// Workbook strings hold characters XML cannot carry as _xHHHH_ (control
// characters, U+FFFE, U+FFFF); a text that already reads as such an escape
// has its underscore escaped (_x005F_) so it reads back as written.
[[nodiscard]] std::string escapeOOXMLControls(std::string_view text);
[[nodiscard]] std::string unescapeOOXMLControls(std::string_view text);
// `text` with & < > and " as entities and all else as it is: the escaping
// of formula text and of attribute values in the sheet XML written.
[[nodiscard]] std::string escapeXMLMarkup(std::string_view text);

}  // namespace sellbox::docs
