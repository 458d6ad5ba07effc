// docs inspect, read, digest and validate: views of one document that never
// change it.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/docs/flags.hpp"
#include "app/docs/internal/docs_commands.hpp"
#include "app/docs/shared.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/output/structured_render.hpp"
#include "artifact/store.hpp"
#include "cli/tool_run.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "cobracmd/command.hpp"
#include "docs/docs.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::docs {

using json = nlohmann::ordered_json;
namespace d = sellbox::docs;

// Both inspectNextAction and digestNextAction come here. The display name must arrive unquoted,
// because shellArg quotes it in this function. In the format string the doubled braces print as
// single ones, so the hint ends in `{id,title,kind,preview}`, which jq reads as an object built
// from those four fields.
std::string pdfPageListNextAction(std::string_view display) {
  return fmt::format(
      "Run `sellbox docs chunk --file {} --manifest-only --limit-chunks 12 --format json --jq '{} | "
      "{{id,title,kind,preview}}'` to list the first PDF pages, then extract the needed page.",
      shellArg(display), suggestedAnswerSelector(".chunks[]"));
}

// The order of the tests decides the hint: a PDF with readable text is sent to its page list, a
// PDF that needs OCR to a visual workflow, and the rest to chunking. NeedsOCR is consulted for
// PDFs alone.
std::string inspectNextAction(std::string_view display, const d::InspectResult& r) {
  if (r.File.Type == "pdf" && !r.Summary.NeedsOCR) return pdfPageListNextAction(display);
  // The test above has already returned for PDFs that do not need OCR, so a PDF that gets this far
  // needs it.
  if (r.File.Type == "pdf") {
    return fmt::format(
        "Use an OCR or visual document workflow for {}; text-only chunk/extract cannot read scanned PDF pages.",
        shellArg(display));
  }
  return fmt::format("Run `sellbox docs chunk --file {} --format json` to split this document into readable chunks.",
                     shellArg(display));
}

// Picks the first hint that applies: OCR, then a section to extract, then the PDF page list, then
// a full read. Unlike inspectNextAction, the OCR test here covers every document type.
std::string digestNextAction(std::string_view display, const d::DigestResult& r) {
  if (r.NeedsOCR) {
    return fmt::format(
        "Use an OCR or visual document workflow for {}; text-only digest/read cannot extract image-only content.",
        shellArg(display));
  }
  // Returns on the first heading with a usable ID, so at most one section is suggested. Headings
  // with a blank ID are passed over, since `--target` would have nothing to name; with outline IDs
  // "", "s2", "s3" the hint names s2.
  for (const d::Heading& h : r.Outline) {
    if (strutil::Blank(h.ID)) continue;
    return fmt::format(
        "Run `sellbox docs extract --file {} --target {} --format json` when this section needs closer reading.",
        shellArg(display), shellArg(h.ID));
  }
  // Reached only when no heading had an ID. A sampled digest saw just part of the text, so a PDF
  // is pointed to its page list rather than to a read of the whole document.
  if (r.Sampled && r.File.Type == "pdf") return pdfPageListNextAction(display);
  return fmt::format("Run `sellbox docs read --file {} --format json` if the full document content is needed.",
                     shellArg(display));
}

namespace {

// Writes one JSON payload to the artifact store with the default lifetime, recording the given
// command and path with it. The label is used only on failure, where artifactWriteError combines
// it with the store's own error; callers return that error as the command's result.
std::expected<artifact::StoredArtifact, errors::Error> storeDocsArtifact(const json& payload, const char* command,
                                                                         const char* path, const char* label) {
  artifact::WriteOptions write;
  write.Command = command;
  write.Path = path;
  write.TTL = artifact::kDefaultTTL;
  auto stored = artifact::DefaultStore(cli::CommandContext()).Write(payload, write);
  if (!stored) return std::unexpected(artifactWriteError(label, stored.error()));
  return stored;
}

// Gives an absent part an explicit null, so its key still appears in the answer. Both arguments
// are evaluated before the call, so the flag cannot guard a dereference in the second one; callers
// therefore repeat the presence test in a conditional and pass an empty json when the part is
// missing.
json nullable(bool present, json value) { return present ? std::move(value) : json(nullptr); }

// --- inspect ---------------------------------------------------------------

struct InspectFlags {
  std::string File;
  // Zero means no cap, and negative values are refused in runInspect. The same 50 is given to
  // IntVar as the flag's default, so the two have to change together.
  int MaxOutline = 50;
};

// Starts from the contract shared by the read-only commands and replaces its output fields. The
// names listed are the keys that runInspect puts in its compact answer, so a key added, renamed or
// dropped there needs the same change here.
StaticCommandContract inspectContract() {
  StaticCommandContract c = readOnlyContract({"input.docx"});
  c.OutputFields = {
      {"encoding_note", "string", "Present when the text is neither UTF-8 nor UTF-16: the encoding it was read in"},
      {"file", "object", "Input file manifest with path/type/size/sha256/line_count"},
      {"summary", "object", "Compact document structure summary"},
      {"outline", "array", "Capped document outline; full outline is in artifact_id"},
      {"outline_count", "integer", "Full outline item count before stdout capping"},
      {"outline_truncated", "boolean", "Whether outline was capped in stdout"},
      {"tables", "array", "Compact table manifests with columns, row counts, and sample rows"},
      {"docx", "object", "DOCX comments and tracked-change metadata when present"},
      {"pptx", "object", "PPTX slide/text/image metadata when applicable"},
      {"pdf", "object", "PDF page/text/image and form field metadata when applicable"},
      {"structure", "object", "YAML/XML/HTML rule-based structure metadata when applicable"},
      {"xlsx", "object", kXLSXFieldHelp},
      {"artifact_id", "string", "Artifact id for full document IR when compacted or forced"},
      {"jq", "array", "Suggested jq selectors for artifact reads"},
      {"next_action", "string", "Suggested next command for the agent"}};
  return c;
}

// Builds the full record first, then either writes it whole to the output path or stores it as an
// artifact and prints a shortened answer that carries the artifact's id.
cobracmd::Result runInspect(cobracmd::Command& cmd, const InspectFlags& f) {
  // Checked before the file is touched, so a bad flag fails without any reading. The later casts
  // of MaxOutline to size_t also rely on it, as a negative int would turn into a huge count.
  if (auto ok = validateDocsNonNegativeFlag(f.MaxOutline, "--max-outline"); !ok) return std::unexpected(ok.error());
  auto file = readDocsFile(f.File);
  if (!file) return std::unexpected(file.error());
  // The engine call is passed as a lambda so that it runs while the budget made inside
  // withinDocsBudget exists. Afterwards an interruption is reported first, then a refusal, then an
  // exceeded budget; in each case the engine's output is dropped.
  auto result = withinDocsBudget(*file, [&] { return d::Inspect(file->Doc()); });
  if (!result) return std::unexpected(result.error());
  // A reference into `result`, which therefore has to stay alive and unchanged for the rest of the
  // function.
  const d::InspectResult& r = *result;
  json full = inspectResultJSON(r);
  // Must come before the branch below, because this same record goes either to the output file or
  // into the artifact. The compact answer is a separate object and gets its own note later.
  noteEncoding(full, *file);
  // With an output path there is no need to shorten anything: the full record is written, no
  // artifact is stored, and the caps, selectors and next action below are skipped.
  if (!commandOutputPath(&cmd).empty()) return writeSuccessEnvelopeJSONWithMeta(&cmd, full, nullptr);
  // Stored on every run without an output path, even when nothing is cut from the outline. If the
  // store fails, the whole command fails, as the printed answer would have no artifact id to
  // offer.
  auto stored = storeDocsArtifact(full, "sellbox docs inspect", "docs.inspect", "docs inspect");
  if (!stored) return std::unexpected(stored.error());
  const std::size_t total = r.Outline.size();
  // The comparison is strict, so an outline exactly at the cap is not marked as cut. With a cap of
  // 50, 120 headings print 50 with outline_count 120 and outline_truncated true; 50 headings print
  // in full with false.
  const bool cut = f.MaxOutline > 0 && static_cast<std::size_t>(f.MaxOutline) < total;
  json tables = json::array();
  for (const d::TableInfo& t : r.Tables) {
    json e = json::object();
    e["id"] = t.ID;
    e["line"] = t.Line;
    // A table without columns reports null rather than an empty array.
    e["columns"] = t.Columns.empty() ? json(nullptr) : json(t.Columns);
    e["row_count"] = t.RowCount;
    e["delimiter"] = t.Delimiter;
    if (!t.Rows.empty()) {
      // Takes at most three rows, and the bound on the size keeps the end iterator inside the
      // vector. Five rows give three sample rows and `truncated`; two rows give both and no
      // `truncated` key. row_count comes from the table itself and does not depend on the sample.
      const std::size_t n = std::min<std::size_t>(3, t.Rows.size());
      e["sample_rows"] = std::vector<std::vector<std::string>>(t.Rows.begin(), t.Rows.begin() + static_cast<std::ptrdiff_t>(n));
      if (t.Rows.size() > 3) e["truncated"] = true;
    }
    // A workbook's table is a sheet: whether the workbook hides it.
    for (const d::XLSXSheetInfo& s : r.XLSX ? r.XLSX->Sheets : std::vector<d::XLSXSheetInfo>{}) {
      // Sheets are matched to tables by table ID, so `state` and `hidden` appear only on a table
      // that a sheet refers to. In other documents the list walked here is empty and the entry
      // gets neither key.
      if (s.Table != t.ID) continue;
      e["state"] = s.State;
      e["hidden"] = s.Hidden();
    }
    tables.push_back(std::move(e));
  }
  json data = json::object();
  data["file"] = full["file"];
  noteEncoding(data, *file);
  data["summary"] = full["summary"];
  data["outline"] = headingsJSON(r.Outline, cut ? static_cast<std::size_t>(f.MaxOutline) : total);
  // Counts the whole outline, not the printed part, so a reader can tell how much the cap left
  // out.
  data["outline_count"] = total;
  data["outline_truncated"] = cut;
  data["tables"] = std::move(tables);
  data["docx"] = nullable(r.DOCX.has_value(), r.DOCX ? docxInfoJSON(*r.DOCX) : json());
  data["pptx"] = nullable(r.PPTX.has_value(), r.PPTX ? pptxInfoJSON(*r.PPTX) : json());
  data["pdf"] = nullable(r.PDF.has_value(), r.PDF ? pdfInfoJSON(*r.PDF) : json());
  data["structure"] = nullable(r.Struct.has_value(), r.Struct ? structureJSON(*r.Struct) : json());
  // The marks of the cells printed here: the columns row and the sample rows.
  if (r.XLSX) data["xlsx"] = xlsxInfoJSON(*r.XLSX, 3);
  data["artifact_id"] = stored->ID;
  // Selectors of this answer as printed, as every docs view gives them, for
  // the parts this document has.
  json jq = json::array();
  for (const char* member : {".summary", ".outline", ".tables"}) jq.push_back(answerSelector(&cmd, member));
  for (const char* part : {"docx", "pptx", "pdf", "structure", "xlsx"}) {
    // The contains test has to come first: `xlsx` is set only for workbooks, and indexing a
    // missing key on a mutable json object would insert it as null and so add it to the answer.
    if (data.contains(part) && !data[part].is_null()) jq.push_back(answerSelector(&cmd, std::string(".") + part));
  }
  data["jq"] = std::move(jq);
  data["next_action"] = inspectNextAction(displayFileOf(f.File, file->Path), r);
  return writeSuccessEnvelopeJSONWithMeta(&cmd, data, nullptr);
}

// --- read ------------------------------------------------------------------

struct ReadFlags {
  std::string File;
  // Stores the Markdown in an artifact whatever its length, unless an output path is set, which
  // takes precedence in runRead.
  bool ArtifactOnly = false;
  int PreviewChars = 1200;
  // Zero turns off storing by size, so long Markdown is printed inline unless ArtifactOnly is set.
  // The default is repeated where the flag is declared.
  int InlineThreshold = 12000;
};

StaticCommandContract readContract() {
  StaticCommandContract c = readOnlyContract({"report.docx", "workbook.xlsx", "deck.pptx", "form.pdf"});
  // The jq operator `//` falls back to its right side when the left is null or missing. runRead
  // sets exactly one of the two keys, so this one selector finds the text in inline and stored
  // answers alike.
  c.JQExample = ".data.markdown // .data.markdown_preview";
  c.OutputFields = {
      {"encoding_note", "string", "Present when the text is neither UTF-8 nor UTF-16: the encoding it was read in"},
      {"file", "object", "Input file manifest"},
      {"markdown", "string", "Full document content rendered as Markdown for READ_MODE workflows"},
      {"markdown_preview", "string", "Bounded Markdown preview when full Markdown is stored in an artifact"},
      {"markdown_truncated", "boolean", "Whether full Markdown was stored in an artifact instead of stdout"},
      {"artifact_id", "string", "Artifact id for full Markdown when stored"},
      {"char_count", "integer", "Markdown character count"},
      {"line_count", "integer", "Markdown line count"},
      {"xlsx", "object", kXLSXFieldHelp},
      {"jq", "array", "Suggested jq selectors for artifact or stdout reads"},
      {"next_action", "string", "Suggested next command"}};
  return c;
}

// Renders the document once, then answers in one of two shapes: the Markdown itself, or a preview
// with the id of an artifact that holds the whole. Both shapes carry the file manifest, the
// character and line counts, selectors and a next action.
cobracmd::Result runRead(cobracmd::Command& cmd, const ReadFlags& f) {
  if (auto ok = validateDocsNonNegativeFlag(f.PreviewChars, "--preview-chars"); !ok) return std::unexpected(ok.error());
  if (auto ok = validateDocsNonNegativeFlag(f.InlineThreshold, "--inline-threshold"); !ok) {
    return std::unexpected(ok.error());
  }
  auto file = readDocsFile(f.File);
  if (!file) return std::unexpected(file.error());
  auto result = withinDocsBudget(*file, [&] { return d::ReadMarkdown(file->Doc()); });
  if (!result) return std::unexpected(result.error());
  const d::MarkdownResult& r = *result;
  const std::string display = displayFileOf(f.File, file->Path);
  const json manifest = manifestJSON(r.File);
  // An output path always gets the full text. Otherwise ArtifactOnly or a length above the
  // threshold sends it to the store. With the default of 12000, a text of 12000 characters stays
  // inline and one of 12001 is stored.
  const bool toArtifact = commandOutputPath(&cmd).empty() &&
                          (f.ArtifactOnly || (f.InlineThreshold > 0 && f.InlineThreshold < r.CharCount));
  json data = json::object();
  data["file"] = manifest;
  noteEncoding(data, *file);
  if (toArtifact) {
    // The stored record is built separately from the printed answer, so the encoding note has to
    // be set on it as well; otherwise someone reading the artifact later would not see which
    // encoding was used.
    json storedResult = markdownResultJSON(r);
    noteEncoding(storedResult, *file);
    auto stored = storeDocsArtifact(storedResult, "sellbox docs read", "docs.read", "docs read");
    if (!stored) return std::unexpected(stored.error());
    data["markdown_preview"] = compactMarkdownPreview(r.Markdown, f.PreviewChars);
    data["markdown_truncated"] = true;
    data["char_count"] = r.CharCount;
    data["line_count"] = r.LineCount;
    data["artifact_id"] = stored->ID;
    // The marks went with the Markdown; the workbook's system and sheets stay here.
    if (r.XLSX) data["xlsx"] = xlsxInfoJSON(*r.XLSX, static_cast<std::size_t>(-1), false);
    // Selectors of the stored Markdown, which artifact get prints as it is.
    data["jq"] = json::array({".markdown", ".file", ".char_count"});
    // Two ways onward: the artifact for the whole text, or chunking the source file for parts of
    // it. Only the file name is shell-quoted; the artifact id is inserted as it is.
    data["next_action"] = fmt::format(
        "Run `sellbox artifact get {} --format json --jq '.markdown'` to read the full Markdown, or `sellbox docs "
        "chunk --file {} --format json` to read selected chunks.",
        stored->ID, shellArg(display));
  } else {
    data["markdown"] = r.Markdown;
    data["char_count"] = r.CharCount;
    data["line_count"] = r.LineCount;
    if (r.XLSX) data["xlsx"] = xlsxInfoJSON(*r.XLSX);
    // These selectors address the answer being printed, so they are built by answerSelector for
    // this command, unlike the bare ones in the other branch, which address the stored record.
    data["jq"] = json::array(
        {answerSelector(&cmd, ".markdown"), answerSelector(&cmd, ".file"), answerSelector(&cmd, ".char_count")});
    data["next_action"] = fmt::format(
        "Use `{}` directly, or run `sellbox docs chunk --file {} --format json` when only part of the "
        "document is needed.",
        answerSelector(&cmd, ".markdown"), shellArg(display));
  }
  return writeSuccessEnvelopeJSONWithMeta(&cmd, data, nullptr);
}

// --- digest ----------------------------------------------------------------

StaticCommandContract digestContract() {
  StaticCommandContract c = readOnlyContract({"input.docx"});
  c.OutputFields = {
      {"encoding_note", "string", "Present when the text is neither UTF-8 nor UTF-16: the encoding it was read in"},
      {"file", "object", "Input file manifest"},
      {"title_guess", "object", "Rule-based title candidate with source/confidence/evidence"},
      {"outline", "array", "Rule-based outline"},
      {"extractive_summary", "array", "Extracted summary sentences or samples"},
      {"needs_llm", "boolean", "Whether rule confidence is low and the agent may need model reasoning"},
      {"needs_ocr", "boolean", "Whether the file appears image-only and needs OCR or visual extraction"},
      {"signals", "object", "Rule signal counts used by digest"},
      {"sampled", "boolean", "Whether digest used an early-stopping content sample instead of full text"},
      {"sample_line_count", "integer", "Number of sampled text lines used by digest when sampled=true"},
      {"jq", "array", "Suggested jq selectors for digest fields"},
      {"next_action", "string", "Suggested next command"}};
  return c;
}

// The simplest of the four views: it has no limits to check, stores no artifact, and builds the
// same answer whether or not an output path is set.
cobracmd::Result runDigest(cobracmd::Command& cmd, const std::string& fileFlag) {
  auto file = readDocsFile(fileFlag);
  if (!file) return std::unexpected(file.error());
  auto result = withinDocsBudget(*file, [&] { return d::Digest(file->Doc()); });
  if (!result) return std::unexpected(result.error());
  const d::DigestResult& r = *result;
  json data = json::object();
  data["file"] = manifestJSON(r.File);
  noteEncoding(data, *file);
  data["title_guess"] =
      json{{"title", r.TitleGuess.Title}, {"source", r.TitleGuess.Source}, {"confidence", r.TitleGuess.Confidence}};
  // Passing the outline's own size as the cap prints every heading.
  data["outline"] = headingsJSON(r.Outline, r.Outline.size());
  data["extractive_summary"] = r.ExtractiveSummary;
  data["needs_llm"] = r.NeedsLLM;
  data["needs_ocr"] = r.NeedsOCR;
  if (r.Signals) {
    json signals = json::object();
    // Copies just these three counts, in this order, which ordered_json keeps in the output. When
    // the digest has no signals the key is still present, as null.
    for (const char* key : {"error", "warn", "info"}) signals[key] = r.Signals->at(key);
    data["signals"] = std::move(signals);
  } else {
    data["signals"] = nullptr;
  }
  data["sampled"] = r.Sampled;
  data["sample_line_count"] = r.SampleLineCount;
  data["jq"] = json::array();
  // A fixed list, given whatever the digest found; it does not drop members that came back empty.
  for (const char* member : {".title_guess", ".outline", ".extractive_summary", ".needs_ocr", ".sampled"}) {
    data["jq"].push_back(answerSelector(&cmd, member));
  }
  data["next_action"] = digestNextAction(displayFileOf(fileFlag, file->Path), r);
  return writeSuccessEnvelopeJSONWithMeta(&cmd, data, nullptr);
}

// --- validate --------------------------------------------------------------

struct ValidateFlags {
  std::string File;
  int MaxIssues = 50;
};

StaticCommandContract validateContract() {
  StaticCommandContract c = readOnlyContract({"input.docx"});
  c.OutputFields = {
      {"encoding_note", "string", "Present when the text is neither UTF-8 nor UTF-16: the encoding it was read in"},
      {"file", "object", "Input file manifest"},
      {"valid", "boolean", "Whether the document passed rule-based validation"},
      {"issues", "array", "Validation issues with type/severity/location"},
      {"warnings", "array", "Non-blocking validation warnings"},
      {"issue_count", "integer", "Total number of validation issues before stdout capping"},
      {"warning_count", "integer", "Total number of warnings before stdout capping"},
      {"issues_truncated", "boolean", "Whether issues/warnings were capped in stdout"},
      {"artifact_id", "string", "Artifact id for the full validation result when capped"},
      {"docx", "object", "DOCX comment and tracked-change validation stats when applicable"},
      {"xlsx", "object", "Spreadsheet validation stats when applicable"},
      {"pptx", "object", "PPTX text/image validation stats when applicable"},
      {"pdf", "object", "PDF form metadata when applicable"},
      {"jq", "array", "Suggested jq selectors for validation fields"},
      {"next_action", "string", "Suggested next command for fixing or extracting the document"}};
  return c;
}

// Answers with a verdict rather than an error wherever it can: damaged files are let through the
// intake, and some refusals of packages are turned into findings below. Failures left after that
// still end the command.
cobracmd::Result runValidate(cobracmd::Command& cmd, const ValidateFlags& f) {
  if (auto ok = validateDocsNonNegativeFlag(f.MaxIssues, "--max-issues"); !ok) return std::unexpected(ok.error());
  // A file that does not open as its type is reported invalid, not refused.
  auto file = readDocsFile(f.File, Intake::Examine);
  if (!file) return std::unexpected(file.error());
  auto result = withinDocsBudget(*file, [&] { return d::Validate(file->Doc()); });
  // Only a failed result for a package type is considered here. Interruptions and errors with
  // other subreasons keep their error and are returned after this block.
  if (!result && file->Type.Package()) {
    // A package that every view refuses (past the document's budget or its
    // nesting bound, or carrying a document type declaration) is invalid,
    // answered as a damaged one is: one issue naming the bound.
    const errors::Structured* refused = result.error().Find();
    // The pointer is tested first because an error may carry no structured part, in which case it
    // is left alone.
    if (refused && (refused->Subreason == "document_budget_exceeded" ||
                    refused->Subreason == "document_type_declaration_refused")) {
      // Said of the package, as its other findings are: the manifest names the file.
      std::string message = refused->Message;
      // Swaps the leading file name for the package type. For a type named docx at /w/a.docx,
      // "document /w/a.docx is too large" becomes "DOCX package is too large". The prefix includes
      // its trailing space, so the rest joins without a double one. A message that starts
      // differently is kept unchanged.
      if (const std::string framed = "document " + file->Path + " "; message.starts_with(framed)) {
        message = strutil::Upper(file->Type.Name) + " package " + message.substr(framed.size());
      }
      // Replaces the error with a validation result, so the check below passes and the refusal
      // takes the normal path through issues, counts and next action.
      result = d::refusedPackageValidation(file->Doc(), refused->Subreason, std::move(message));
    }
  }
  if (!result) return std::unexpected(result.error());
  const d::ValidationResult& r = *result;
  // Quoted once here, so the hints below insert it directly; calling shellArg on it again would
  // quote the quotes.
  const std::string display = shellArg(displayFileOf(f.File, file->Path));
  // Zero means no cap, expressed as the largest size so that no list can exceed it.
  const std::size_t cap = f.MaxIssues > 0 ? static_cast<std::size_t>(f.MaxIssues) : SIZE_MAX;
  // The cap applies to each list by itself, not to their sum. With a cap of 50, 40 issues and 40
  // warnings print whole; 30 issues and 60 warnings count as capped, giving all 30 issues, the
  // first 50 warnings, and counts of 30 and 60.
  const bool capped = f.MaxIssues > 0 && (r.Issues.size() > cap || r.Warnings.size() > cap);
  const bool toFile = !commandOutputPath(&cmd).empty();
  json data = json::object();
  data["file"] = manifestJSON(r.File);
  noteEncoding(data, *file);
  data["valid"] = r.Valid;
  // An output path lifts the cap, since the file can hold every issue and nothing is then stored
  // as an artifact.
  data["issues"] = issuesJSON(r.Issues, capped && !toFile ? cap : r.Issues.size());
  data["warnings"] = issuesJSON(r.Warnings, capped && !toFile ? cap : r.Warnings.size());
  data["issue_count"] = r.Issues.size();
  data["warning_count"] = r.Warnings.size();
  // The default hint follows the verdict: inspect a valid document, fix and rerun for an invalid
  // one. The capped case below replaces it.
  std::string next = r.Valid ? fmt::format("Run `sellbox docs inspect --file {} --format json` to inspect the document "
                                           "structure.",
                                           display)
                             : fmt::format("Fix the reported issues, then rerun `sellbox docs validate --file {} "
                                           "--format json`.",
                                           display);
  // Only a shortened answer needs the full result stored. `issues_truncated` and `artifact_id` are
  // set nowhere else, so their absence means that nothing was cut.
  if (capped && !toFile) {
    auto stored =
        storeDocsArtifact(validationResultJSON(r), "sellbox docs validate", "docs.validate", "docs validate");
    if (!stored) return std::unexpected(stored.error());
    data["issues_truncated"] = true;
    data["artifact_id"] = stored->ID;
    next = fmt::format(
        "Run `sellbox artifact get {} --format json --jq '.issues'` to inspect all issues, then rerun `sellbox docs "
        "validate --file {} --format json` after fixes.",
        stored->ID, display);
  }
  data["docx"] = nullable(r.DOCX.has_value(), r.DOCX ? docxInfoJSON(*r.DOCX) : json());
  // The spreadsheet and PDF parts are taken from the serialized result instead of being built
  // here. The contains tests are needed because indexing a const json object with a missing key is
  // not allowed.
  const json full = validationResultJSON(r);
  data["xlsx"] = full.contains("xlsx") ? full["xlsx"] : json(nullptr);
  data["pptx"] = nullable(r.PPTX.has_value(), r.PPTX ? pptxInfoJSON(*r.PPTX) : json());
  data["pdf"] = full.contains("pdf") ? full["pdf"] : json(nullptr);
  // Selectors of this answer, for the parts this document has.
  data["jq"] = json::array();
  for (const char* member : {"valid", "issues", "warnings", "docx", "xlsx", "pptx", "pdf"}) {
    // Runs after all seven members are set, so the null test sees their final values and indexing
    // adds no keys. Parts that the document lacks are null and get no selector.
    if (!data[member].is_null()) data["jq"].push_back(answerSelector(&cmd, std::string(".") + member));
  }
  data["next_action"] = next;
  return writeSuccessEnvelopeJSONWithMeta(&cmd, data, nullptr);
}

std::unique_ptr<cobracmd::Command> viewCommand(const char* use, const char* shortText) {
  auto cmd = newNoArgsCommand(use, shortText);
  return cmd;
}

}  // namespace

std::unique_ptr<cobracmd::Command> newDocsInspectCommand() {
  auto cmd = viewCommand("inspect", "Inspect a document and return compact structure metadata");
  // The flags write through raw pointers into this struct, so it must outlive this function. The
  // Run lambda keeps a shared_ptr to it, which holds it for as long as the command can run.
  auto f = std::make_shared<InspectFlags>();
  addDocsFileFlag(*cmd, &f->File);
  cmd->Flags().IntVar(&f->MaxOutline, "max-outline", "", 50, "Maximum outline items to print inline; 0 prints all");
  attachStaticContract(cmd.get(), inspectContract);
  // Captures the pointer, not the values: at this point the struct holds only defaults, and the
  // parsed flags are read when Run is called.
  cmd->Run = [f](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result { return runInspect(c, *f); };
  return cmd;
}

std::unique_ptr<cobracmd::Command> newDocsReadCommand() {
  auto cmd = viewCommand("read", "Render a local document as Markdown for READ_MODE workflows");
  cmd->Example =
      "sellbox docs read --file report.docx --format json\n"
      "sellbox docs read --file workbook.xlsx --format json\n"
      "sellbox docs read --file deck.pptx --format json\n"
      "sellbox docs read --file form.pdf --format json\n"
      "sellbox docs read --file report.docx --artifact-only --format json";
  auto f = std::make_shared<ReadFlags>();
  addDocsFileFlag(*cmd, &f->File);
  cmd->Flags().BoolVar(&f->ArtifactOnly, flagnames::kFlagArtifactOnly, "", false,
                       "Store full Markdown in an artifact and only print a preview");
  cmd->Flags().IntVar(&f->PreviewChars, flagnames::kFlagPreviewChars, "", 1200,
                      "Maximum Markdown preview characters with --artifact-only");
  cmd->Flags().IntVar(&f->InlineThreshold, flagnames::kFlagInlineThreshold, "", 12000,
                      "Maximum Markdown characters to print inline; 0 disables automatic artifact storage");
  attachStaticContract(cmd.get(), readContract);
  cmd->Run = [f](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result { return runRead(c, *f); };
  return cmd;
}

std::unique_ptr<cobracmd::Command> newDocsDigestCommand() {
  auto cmd = viewCommand("digest", "Create a rule-based title, outline, and extractive summary");
  // With a single flag a shared string takes the place of a flags struct; the lambda below keeps
  // it alive in the same way.
  auto file = std::make_shared<std::string>();
  addDocsFileFlag(*cmd, file.get());
  attachStaticContract(cmd.get(), digestContract);
  cmd->Run = [file](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result { return runDigest(c, *file); };
  return cmd;
}

std::unique_ptr<cobracmd::Command> newDocsValidateCommand() {
  auto cmd = viewCommand("validate", "Validate office documents with deterministic local rules");
  auto f = std::make_shared<ValidateFlags>();
  addDocsFileFlag(*cmd, &f->File);
  // One limit serves both lists, which runValidate cuts separately, so up to twice this number of
  // entries can be printed.
  cmd->Flags().IntVar(&f->MaxIssues, "max-issues", "", 50, "Maximum issues and warnings to print inline; 0 prints all");
  attachStaticContract(cmd.get(), validateContract);
  cmd->Run = [f](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result { return runValidate(c, *f); };
  return cmd;
}

}  // namespace sellbox::app::docs
