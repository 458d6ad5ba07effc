// What the docs commands share: the --file intake, the limit-flag checks, the
// artifact-write error, the shell quoting of hints, previews and line counts,
// the static contracts' start-up tables, and the JSON of engine records.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/frame/contracts/static_contracts.hpp"
#include "cobracmd/fwd.hpp"
#include "docs/budget.hpp"
#include "docs/fwd.hpp"
#include "docs/model.hpp"
#include "errors/error.hpp"
#include "output/render.hpp"
#include "textencoding/textencoding.hpp"

namespace re2 {
class RE2;
}
namespace sellbox::ziplib {
struct ZipLib;
}
namespace sellbox::docs {
struct FileManifest;
struct Heading;
struct TableInfo;
struct DOCXInfo;
struct PPTXInfo;
struct PDFInfo;
struct StructureInfo;
struct Summary;
struct InspectResult;
struct MarkdownResult;
struct ValidationIssue;
struct ValidationResult;
}  // namespace sellbox::docs

namespace sellbox::app::docs {

// The intake's result: the resolved absolute path, the content (UTF-8 for
// text formats, the raw bytes otherwise) and what the document is, decided
// once from the path.
struct IntakeFile {
  std::string Path;
  std::string Content;
  sellbox::docs::DocumentType Type;
  // How a text document's bytes carried its text, so an edit writes it back
  // the same way.
  textencoding::TextForm Form = textencoding::TextForm::AsIs;
  // The encoding a text document was read in when its bytes are neither
  // UTF-8 nor UTF-16 ("GB18030", or the charset an HTML page declares);
  // empty otherwise.
  std::string Encoding;
  // The engine's view of it; valid while this record is.
  [[nodiscard]] sellbox::docs::Document Doc() const { return {Path, Content, Type}; }
};

// What the intake does with a file that does not open as its type: refuse
// it (every view that reads the document), or hand it on to be reported
// (validate, which judges it invalid).
enum class Intake { Open, Examine };

// Path check (inside the working directory), read, legacy-format refusal,
// the ZIP library a package needs, text decoding, and (with Open) the
// refusal of a file that does not open as its type. Errors: the path
// check's own, input_file_unreadable, unsupported_legacy_format,
// unsupported_format (OpenDocument), the missing
// library's, invalid_pdf / invalid_docx_zip / invalid_xlsx_zip /
// invalid_pptx_zip, other read and decoding failures unchanged.
[[nodiscard]] std::expected<IntakeFile, errors::Error> readDocsFile(std::string_view file,
                                                                  Intake intake = Intake::Open);
// No error unless `type` is a package and `zip` did not load.
[[nodiscard]] std::expected<void, errors::Error> packageLibraryCheck(const sellbox::docs::DocumentType& type,
                                                                         const ziplib::ZipLib& zip);
// The refusal of a document that spent `budget`, naming the account it passed.
[[nodiscard]] errors::Error budgetError(const IntakeFile& file, const sellbox::docs::DocumentBudget& budget);
// The same refusal for the document at `path`, its budget `limit` bytes,
// passed through what is held of it (`holding`) or through its own bytes.
[[nodiscard]] errors::Error budgetPassed(std::string_view path, std::size_t limit, bool holding);
// The refusal of a document for `why`, what one of its parts holds.
[[nodiscard]] errors::Error refusedError(const IntakeFile& file, std::string_view why);

// The note naming the encoding a text document was read in when it is
// neither UTF-8 nor UTF-16; empty otherwise. noteEncoding sets it as the
// result's `encoding_note`.
[[nodiscard]] std::string encodingNote(const IntakeFile& file);
void noteEncoding(nlohmann::ordered_json& data, const IntakeFile& file);

// The invocation's interrupt, which stops engine work under a budget.
[[nodiscard]] std::stop_token interrupt();
// The error of engine work stopped by an interrupt.
[[nodiscard]] errors::Error interruptedError();

// Runs one engine call on `file` under a budget of its own; the budget's
// refusal in place of the result when the document spent it, the
// interruption when a signal stopped the work.
template <class Engine>
[[nodiscard]] auto withinDocsBudget(const IntakeFile& file, Engine&& engine)
    -> std::expected<decltype(engine()), errors::Error> {
  sellbox::docs::DocumentBudget budget(sellbox::docs::kDocumentBudgetBytes, interrupt());
  if (file.Type.Package()) budget.BoundXMLDepth(sellbox::docs::kMaxPackageXMLDepth);
  auto out = engine();
  if (budget.Stopped()) return std::unexpected(interruptedError());
  if (!budget.Refusal().empty()) return std::unexpected(refusedError(file, budget.Refusal()));
  if (budget.Exceeded()) return std::unexpected(budgetError(file, budget));
  return out;
}

// ".doc", ".xls" or ".ppt" (lower case) for the legacy Office formats; "" else.
[[nodiscard]] std::string legacyOfficeType(std::string_view path);
// ".odt", ".ods" or ".odp" (lower case) for the OpenDocument formats; "" else.
[[nodiscard]] std::string openDocumentType(std::string_view path);
[[nodiscard]] std::expected<void, errors::Error> validateDocsNonNegativeFlag(int value, std::string_view flag);
[[nodiscard]] errors::Error artifactWriteError(std::string_view label, const errors::Error& cause);
// A hint's shell word: the output renderer's one form.
using output::shellArg;
[[nodiscard]] std::string compactMarkdownPreview(std::string_view text, int limit);
[[nodiscard]] int contentLineCount(std::string_view text);
// The --file value trimmed, or the resolved path when that is empty.
[[nodiscard]] std::string displayFileOf(std::string_view file, std::string_view resolved);

// --file bound to `file`, and the output flags with default "json".
void addDocsFileFlag(cobracmd::Command& cmd, std::string* file);

// Start-up tables of the contracts: the required flags of each docs command,
// the exit codes the read-only commands share, the apply plan metadata, and
// the pattern that removes links from page previews.
// `binaryExamples`: the document paths the command's examples name whose
// schema example is the whole file (examplesByPath).
[[nodiscard]] StaticCommandContract readOnlyContract(std::initializer_list<std::string_view> binaryExamples = {});

// A small document of the type a docs example path names (report.docx,
// book.xlsx, deck.pptx, form.pdf, ...), made by this program; nullptr for a
// path with none, when the archive library is missing, or when no schema
// reader asked for example files (staticExampleFilesWanted).
struct ExampleDocument {
  std::string Path, Bytes, MediaType;
};
[[nodiscard]] const ExampleDocument* exampleDocument(std::string_view path);
// A file's schema example given whole: {"base64": bytes, "media_type": type}.
[[nodiscard]] nlohmann::ordered_json exampleFileJSON(const ExampleDocument& document);
// The examples_by_path of those of `paths` that have a document; nullptr for none.
[[nodiscard]] std::shared_ptr<nlohmann::ordered_json> examplesByPath(std::initializer_list<std::string_view> paths);
[[nodiscard]] std::map<std::string, bool> requiredFlags(std::string_view command);
[[nodiscard]] std::vector<StaticExitCode> sharedExitCodes();
[[nodiscard]] nlohmann::ordered_json applyPlanMetadata();
[[nodiscard]] const re2::RE2& previewURLPattern();

[[nodiscard]] nlohmann::ordered_json manifestJSON(const sellbox::docs::FileManifest& manifest);
[[nodiscard]] nlohmann::ordered_json chunkJSON(const sellbox::docs::Chunk& chunk);
[[nodiscard]] nlohmann::ordered_json headingJSON(const sellbox::docs::Heading& heading);
// The first `cap` headings.
[[nodiscard]] nlohmann::ordered_json headingsJSON(const std::vector<sellbox::docs::Heading>& headings,
                                                      std::size_t cap);
[[nodiscard]] nlohmann::ordered_json tableJSON(const sellbox::docs::TableInfo& table);
[[nodiscard]] nlohmann::ordered_json docxInfoJSON(const sellbox::docs::DOCXInfo& info);
[[nodiscard]] nlohmann::ordered_json pptxInfoJSON(const sellbox::docs::PPTXInfo& info);
[[nodiscard]] nlohmann::ordered_json pdfInfoJSON(const sellbox::docs::PDFInfo& info);
[[nodiscard]] nlohmann::ordered_json structureJSON(const sellbox::docs::StructureInfo& info);
[[nodiscard]] nlohmann::ordered_json summaryJSON(const sellbox::docs::Summary& summary);
// A workbook's date system, its sheets (name, state, hidden, the table of
// their rows) and its marks with their count: all of them, those starting
// in the first `lastRow` + 1 rows of their views, or none (cells false);
// cells_truncated when fewer are listed than counted. A mark names its
// cell, or a column's run of cells of one kind by range and count.
[[nodiscard]] nlohmann::ordered_json xlsxInfoJSON(const sellbox::docs::XLSXInfo& info,
                                                      std::size_t lastRow = static_cast<std::size_t>(-1),
                                                      bool cells = true);
inline constexpr const char* kXLSXFieldHelp =
    "Workbook date system (1900/1904), sheets with state/hidden, and cells whose text alone misleads: "
    "date/time/datetime/percent serials (ISO value per single cell), formulas without a cached value, text shown "
    "after '; a column's run of one kind as range/count";
[[nodiscard]] nlohmann::ordered_json inspectResultJSON(const sellbox::docs::InspectResult& result);
[[nodiscard]] nlohmann::ordered_json markdownResultJSON(const sellbox::docs::MarkdownResult& result);
// The first `cap` issues.
[[nodiscard]] nlohmann::ordered_json issuesJSON(const std::vector<sellbox::docs::ValidationIssue>& issues,
                                                    std::size_t cap);
[[nodiscard]] nlohmann::ordered_json validationResultJSON(const sellbox::docs::ValidationResult& result);

}  // namespace sellbox::app::docs
