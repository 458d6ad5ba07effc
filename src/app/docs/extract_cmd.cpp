// The `docs extract` command: one part of a document, selected by chunk id (--target), workbook sheet or range, PDF
// page or PPTX slide, printed inline or stored as an artifact when over the inline threshold. A part the document
// has that gave no text (a scanned page, a picture-only slide) is told apart from one it does not have.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/docs/flags.hpp"
#include "app/docs/internal/docs_commands.hpp"
#include "app/docs/reasons.hpp"
#include "app/docs/shared.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/output/structured_render.hpp"
#include "artifact/store.hpp"
#include "cli/tool_run.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "cobracmd/command.hpp"
#include "docs/docs.hpp"
#include "docs/workbook/workbook.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::docs {

using json = nlohmann::ordered_json;

// Extracts one part of a document and prints it or stores it as an artifact. The command's Run
// callback calls runExtract, which checks the flags, refuses conflicting selectors before reading
// the file, and then tries range, page, slide, and finally sheet or target. Extraction runs inside
// withinDocsBudget and reports a hit through Found; every hit ends in writeDocsExtractResult,
// which decides between inline output and artifact. A miss leads to further lookups that serve to
// pick the right refusal, each with its own subreason and a hint naming a command to run next.
bool rangeSupported(const sellbox::docs::DocumentType& type) {
  return type.Format == sellbox::docs::DocumentFormat::Workbook;
}

int selectedChunkLineCount(const sellbox::docs::Chunk& c) {
  // Both ends are included, so 3 to 7 counts as 5. A chunk without a usable span, such as 0 to 0
  // or an end before its start, has the lines of its content counted instead.
  if (c.LineStart >= 1 && c.LineEnd >= c.LineStart) return static_cast<int>(c.LineEnd - c.LineStart + 1);
  return contentLineCount(c.Content);
}

namespace {

// The sheets a workbook holds, for a refusal that names a sheet it lacks.
std::string sheetsOf(std::string_view content) {
  const std::vector<std::string> names = sellbox::docs::WorkbookSheetNames(content);
  // With no names the result is empty, and the refusal simply ends after the sheet's name.
  // Otherwise the text starts with a space, because the caller appends it directly.
  if (names.empty()) return {};
  std::vector<std::string> quoted;
  for (const std::string& n : names) quoted.push_back(strutil::Quote(n));
  return fmt::format(" (the workbook's {} {})", names.size() == 1 ? "only sheet is" : "sheets are",
                     strutil::Join(quoted, ", "));
}

// Filled by the flag parser through pointers and read by runExtract. The initial values here are
// repeated as defaults in newDocsExtractCommand, so a change must be made in both places.
struct ExtractFlags {
  std::string File;
  std::string Target;
  // Zero means not given, for Page and Slide alike; parts are numbered from 1.
  int Page = 0;
  int Slide = 0;
  std::string Sheet;
  std::string Range;
  // Strategy and MaxChars do not shape the output. They tell under which chunking a --target id
  // was listed, since the same document yields different ids under different chunkings.
  std::string Strategy = "auto";
  int MaxChars = 4000;
  bool ArtifactOnly = false;
  int PreviewChars = 1200;
  // Compared with the chunk's character count. Zero switches off storage by size but leaves
  // --artifact-only working.
  int InlineThreshold = 4000;
};

// All refusals built here share one reason and differ in the subreason, which is the part a
// calling program can branch on.
errors::Error extractError(std::string subreason, std::string message, std::string hint) {
  return errors::NewValidation(std::move(message), {errors::WithReason(reasons::kInvalidParameterValue),
                                                    errors::WithSubreason(std::move(subreason)),
                                                    errors::WithHint(std::move(hint))});
}

// A sheet the workbook lists whose part the package lacks: not read, which
// is not the same as a name the workbook does not hold.
errors::Error sheetPartMissingError(const IntakeFile& file, std::string_view sheet, const std::string& displayRaw) {
  // Asks the workbook again for the specific cause; the fixed wording below covers the case where
  // it gives none. The sheet's name is trimmed for the message only, not for this lookup.
  const std::optional<std::string> why = sellbox::docs::WorkbookSheetPartMissing(file.Doc(), sheet);
  return extractError(
      "extract_sheet_part_missing",
      fmt::format("extract sheet {} cannot be read: {}", strutil::Quote(strutil::TrimSpace(sheet)),
                  why.value_or("its worksheet part is not in the package")),
      fmt::format("Save the workbook again from the program that made it so that it holds the sheet, or run `{}` "
                  "to list the sheets that read.",
                  sheetChunkCommandForHint(displayRaw)));
}

std::expected<void, errors::Error> validateDocsExtractSelector(int value, std::string_view flag) {
  // Zero passes because it means the flag was not set. A negative number has to be refused here:
  // later tests ask for values above zero and would treat -1 as a selector that was never given.
  if (value >= 0) return {};
  return std::unexpected(extractError("negative_selector_value",
                                      fmt::format("{} must be a positive integer when set", flag),
                                      fmt::format("Omit {} to choose another selector, or pass a positive integer.",
                                                  flag)));
}

StaticCommandContract extractContract() {
  StaticCommandContract c = readOnlyContract({"book.xlsx", "report.pdf", "deck.pptx"});
  c.RequiredFlags = requiredFlags("extract");
  // The jq operator // falls through to the preview when content is absent, so one selector works
  // for both the inline and the artifact answer.
  c.JQExample = ".data.content // .data.content_preview";
  // A description for callers; the check itself is made in runExtract, which also accepts --sheet
  // beside --range or --target.
  c.Constraints = {{"one_of",
                    {"target", "page", "slide", "sheet", "range"},
                    "Choose a chunk/block target, page, slide, sheet, or cell range to extract"}};
  // These names mirror the keys set in writeDocsExtractResult and must be kept in step with it.
  // Not every key appears in every answer: content belongs to the inline form, while
  // content_preview, content_truncated and artifact_id belong to the artifact form.
  c.OutputFields = {
      {"encoding_note", "string", "Present when the text is neither UTF-8 nor UTF-16: the encoding it was read in"},
      {"file", "object", "Input file manifest"},
      {"target", "string", "Extract target"},
      {"title", "string", "Extracted chunk title"},
      {"kind", "string", "Extracted chunk kind: heading|fixed|sheet|range|page|slide"},
      {"line_start", "integer", "Start line, page, or row depending on kind"},
      {"line_end", "integer", "End line, page, or row depending on kind"},
      {"line_count_scope", "string", "selected because file.line_count describes the extracted chunk/source range"},
      {"content", "string", "Extracted text content"},
      {"content_preview", "string", "Bounded content preview when full content is stored in an artifact"},
      {"content_truncated", "boolean", "Whether full content was stored in an artifact instead of stdout"},
      {"char_count", "integer", "Extracted content character count"},
      {"source_range", "array", "Source range as [start,end]"},
      {"hidden", "boolean", "Present and true when the slide or sheet is hidden in the document"},
      {"xlsx", "object", kXLSXFieldHelp},
      {"next_action", "string", "Suggested next command"},
      {"artifact_id", "string", "Artifact id when extracted content is stored"},
      {"jq", "array", "Suggested jq selectors for artifact or stdout reads"}};
  return c;
}

cobracmd::Result writeDocsExtractResult(cobracmd::Command& cmd, const ExtractFlags& f,
                                        const IntakeFile& file, const sellbox::docs::Chunk& c) {
  // Holds what both forms of the answer share. Each branch below copies it and adds its own keys,
  // so the content is never put into base itself; doing so would print the full text beside the
  // preview.
  json base = json::object();
  base["file"] = manifestJSON(sellbox::docs::Manifest(file.Doc(), selectedChunkLineCount(c)));
  base["target"] = c.ID;
  base["title"] = c.Title;
  base["kind"] = c.Kind;
  base["line_start"] = c.LineStart;
  base["line_end"] = c.LineEnd;
  base["line_count_scope"] = "selected";
  base["char_count"] = c.CharCount;
  base["source_range"] = json::array({c.LineStart, c.LineEnd});
  // Set only when true, so an absent key means the part is visible.
  if (c.Hidden) base["hidden"] = true;
  noteEncoding(base, file);
  // The marks travel with the content: printed with it, stored with it.
  if (c.Workbook) base["xlsx"] = xlsxInfoJSON(*c.Workbook, static_cast<std::size_t>(-1), false);
  // Selectors of the stored content (artifact get prints it as it is), or of
  // this answer when the content is printed inline.
  const json jq = json::array({".content", ".target", ".char_count"});
  const std::string display = shellArg(displayFileOf(f.File, file.Path));
  // An output path on the command keeps the answer inline, even with --artifact-only. Otherwise
  // --artifact-only forces storage, and so does a count above the threshold: with 4000, a chunk of
  // 4000 characters is printed and one of 4001 is stored.
  const bool toArtifact = commandOutputPath(&cmd).empty() &&
                          (f.ArtifactOnly || (f.InlineThreshold > 0 && f.InlineThreshold < c.CharCount));
  if (toArtifact) {
    // The stored JSON gets the full content, the printed one gets a preview and the artifact's id.
    // The write comes first because the answer needs that id.
    json full = base;
    if (c.Workbook) full["xlsx"] = xlsxInfoJSON(*c.Workbook);
    full["content"] = c.Content;
    artifact::WriteOptions write;
    write.Command = "sellbox docs extract";
    write.Path = "docs.extract";
    write.TTL = artifact::kDefaultTTL;
    auto stored = artifact::DefaultStore(cli::CommandContext()).Write(full, write);
    // A failed write fails the command; it does not fall back to printing the long content inline.
    if (!stored) return std::unexpected(artifactWriteError("docs extract", stored.error()));
    json data = base;
    data["content_preview"] = compactMarkdownPreview(c.Content, f.PreviewChars);
    data["content_truncated"] = true;
    data["artifact_id"] = stored->ID;
    // Left unchanged, since these selectors are meant for the stored JSON, where content and
    // target are top-level keys.
    data["jq"] = jq;
    data["next_action"] = fmt::format(
        "Run `sellbox artifact get {} --format json --jq '.content'` to read the full extracted content, or "
        "`sellbox docs digest --file {} --format json` for an overview.",
        stored->ID, display);
    return writeSuccessEnvelopeJSONWithMeta(&cmd, data, nullptr);
  }
  json data = base;
  if (c.Workbook) data["xlsx"] = xlsxInfoJSON(*c.Workbook);
  data["content"] = c.Content;
  data["jq"] = json::array();
  // Inline, the same selectors must address this command's own output, so each one is passed
  // through answerSelector first.
  for (const json& s : jq) data["jq"].push_back(answerSelector(&cmd, s.get<std::string>()));
  data["next_action"] = fmt::format(
      "Use the extracted content directly, or run `sellbox docs digest --file {} --format json` for an overview.",
      display);
  return writeSuccessEnvelopeJSONWithMeta(&cmd, data, nullptr);
}

// A numbered part of one document kind: a PDF page or a PPTX slide.
struct NumberedPart {
  // The views point at string literals in the two constants below, so they never dangle. An
  // instance made from temporary strings would.
  std::string_view part;      // "page": the flag, and the words of the messages
  std::string_view kind;      // "pdf": the inspect member the hint names
  std::string_view kindName;  // "PDF"
  std::string_view needsOCRSubreason, notFoundSubreason, notSupportedSubreason;
  // A plain function pointer: it takes a free function or a lambda without captures, which lets
  // the table be constexpr.
  sellbox::docs::Extracted (*extract)(const sellbox::docs::Document& doc, int number);
  // nullopt when the document is not of this kind; else whether the part
  // `number`, which was not extracted, needs OCR.
  std::optional<bool> (*needsOCR)(const sellbox::docs::InspectResult& info, int number);
};

// With 5 pages, page 3 without text gives true, and page 9 gives false unless the whole document
// is marked as needing OCR, in which case any number gives true.
constexpr NumberedPart kPDFPage{
    "page", "pdf", "PDF", "pdf_needs_ocr", "extract_page_not_found", "extract_page_not_supported",
    sellbox::docs::ExtractPage, [](const sellbox::docs::InspectResult& info, int number) -> std::optional<bool> {
      if (!info.PDF) return std::nullopt;
      // Pages keep their own numbers: one the document has that gave no
      // text is a scanned page, not a missing one.
      return info.PDF->NeedsOCR || number <= info.PDF->PageCount;
    }};

// Differs from the page entry in that the deck's count alone decides: in a deck of 4, slide 4
// without text gives true and slide 5 gives false.
constexpr NumberedPart kPPTXSlide{
    "slide", "pptx", "PPTX", "pptx_needs_ocr", "extract_slide_not_found", "extract_slide_not_supported",
    sellbox::docs::ExtractSlide, [](const sellbox::docs::InspectResult& info, int number) -> std::optional<bool> {
      if (!info.PPTX) return std::nullopt;
      // Slides keep the deck's numbers: one the deck has that gave no text
      // holds only pictures or shapes, not a missing slide; one past the
      // deck's last is missing, pictures or not.
      return number <= info.PPTX->SlideCount;
    }};

// Part `number`; when the document has none, why not: no text to extract
// (OCR needed), no such part, or a document of another kind.
cobracmd::Result extractNumberedPart(cobracmd::Command& cmd, const ExtractFlags& f, const IntakeFile& file,
                                     const NumberedPart& p, int number) {
  // The number is known to be above zero here, as runExtract calls this only then. The document is
  // inspected only after a miss, so a successful extract does not pay for a second pass.
  auto budgeted = withinDocsBudget(file, [&] { return p.extract(file.Doc(), number); });
  if (!budgeted) return std::unexpected(budgeted.error());
  if (budgeted->Found) return writeDocsExtractResult(cmd, f, file, budgeted->Chunk);
  auto inspected = withinDocsBudget(file, [&] { return sellbox::docs::Inspect(file.Doc()); });
  if (!inspected) return std::unexpected(inspected.error());
  const std::string displayRaw = displayFileOf(f.File, file.Path);
  const std::string display = shellArg(displayRaw);
  // Three outcomes drive the refusals below: true means the part is there without text, false
  // means there is no such part, and nullopt means the document is of another kind. The optional
  // must be tested before its value, or the last two would be confused.
  const std::optional<bool> needsOCR = p.needsOCR(*inspected, number);
  if (needsOCR && *needsOCR) {
    return std::unexpected(extractError(
        std::string(p.needsOCRSubreason), fmt::format("{} {} has no extractable text: {}", p.kind, p.part, number),
        fmt::format("This {} has {}s/images but no extractable text. Use OCR or a visual workflow, or run "
                    "`sellbox docs inspect --file {} --format json --jq '{}'`.",
                    p.kindName, p.part, display, suggestedAnswerSelector("." + std::string(p.kind)))));
  }
  // Reached with a value of false, as the true case has returned above.
  if (needsOCR) {
    return std::unexpected(extractError(
        std::string(p.notFoundSubreason), fmt::format("extract {} not found: {}", p.part, number),
        fmt::format("Use a positive {0} number within the parsed {0} count, or run `{1}`.", p.part,
                    chunkCommandForHint(displayRaw))));
  }
  // Left for nullopt. Since page and slide numbers mean nothing in such a file, the hint leads to
  // chunk ids instead.
  return std::unexpected(extractError(
      std::string(p.notSupportedSubreason),
      fmt::format("extract {} is only supported for {} files: {}", p.part, p.kindName, number),
      fmt::format("Use `sellbox docs chunk --file {} --format json` to list valid chunk ids, then retry with "
                  "--target.",
                  display)));
}

std::string chunkingFlags(const sellbox::docs::ChunkOptions& o) {
  // Zero stands for the library's default size, so the message shows the number really used rather
  // than 0. An empty strategy is likewise shown as auto.
  const int size = o.MaxChars > 0 ? o.MaxChars : sellbox::docs::ChunkOptions{}.MaxChars;
  return fmt::format("--strategy {} --max-chars {}", o.Strategy.empty() ? "auto" : o.Strategy, size);
}

// The chunking, other than `given`, that lists `target`: a fixed piece's id
// names its size; any other id is tried under each strategy.
std::optional<sellbox::docs::ChunkOptions> otherChunkingOf(const sellbox::docs::Document& doc,
                                                           std::string_view target,
                                                           const sellbox::docs::ChunkOptions& given) {
  const std::string id = strutil::Trim(target);
  std::vector<sellbox::docs::ChunkOptions> candidates;
  // An id that carries its size needs just two attempts, auto and fixed, at exactly that size. For
  // other ids the five strategies are tried at the default size.
  if (const std::optional<int> size = sellbox::docs::fixedChunkIDSize(id)) {
    candidates.push_back({"auto", *size, false, 0});
    candidates.push_back({"fixed", *size, false, 0});
  } else {
    for (const char* strategy : {"auto", "heading", "sheet", "page", "slide"}) {
      candidates.push_back({strategy, sellbox::docs::ChunkOptions{}.MaxChars, false, 0});
    }
  }
  // Normalised the same way as in chunkingFlags, so that an unset size or strategy compares equal
  // to the default it stands for.
  const int givenSize = given.MaxChars > 0 ? given.MaxChars : sellbox::docs::ChunkOptions{}.MaxChars;
  for (const sellbox::docs::ChunkOptions& o : candidates) {
    // The caller has already missed under this chunking. Both parts must match to skip: for a
    // fixed id of size 2000 with auto and 2000 given, auto is skipped and fixed is tried; with
    // another size given, neither is skipped.
    if ((given.Strategy.empty() ? "auto" : given.Strategy) == o.Strategy && givenSize == o.MaxChars) continue;
    // The first hit wins, so the order of the candidates is also the order of preference in the
    // hint.
    if (sellbox::docs::ExtractTarget(doc, id, o).Found) return o;
  }
  return std::nullopt;
}

cobracmd::Result runExtract(cobracmd::Command& cmd, const ExtractFlags& f) {
  // The flag checks come before the file is read, so a bad value is reported even when the file is
  // missing, and the first bad flag is the one named.
  if (auto ok = validateDocsNonNegativeFlag(f.PreviewChars, "--preview-chars"); !ok) return std::unexpected(ok.error());
  if (auto ok = validateDocsNonNegativeFlag(f.InlineThreshold, "--inline-threshold"); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = validateDocsNonNegativeFlag(f.MaxChars, "--max-chars"); !ok) return std::unexpected(ok.error());
  if (auto ok = validateDocsStrategy(f.Strategy); !ok) return std::unexpected(ok.error());
  if (auto ok = validateDocsExtractSelector(f.Page, "--page"); !ok) return std::unexpected(ok.error());
  if (auto ok = validateDocsExtractSelector(f.Slide, "--slide"); !ok) return std::unexpected(ok.error());
  // A value of spaces counts as not given, both when selectors are counted and when one is chosen.
  const bool targetBlank = strutil::Blank(f.Target);
  const bool sheetBlank = strutil::Blank(f.Sheet);
  const bool rangeBlank = strutil::Blank(f.Range);
  const bool sheetOnly = targetBlank && !sheetBlank && rangeBlank;
  // One part per extract: a range (its --sheet names the range's sheet), a
  // page, a slide, or a chunk by id (--sheet the name tried after it).
  std::vector<std::string> given;
  // Collects what competes. "--target h2 --sheet Summary" yields one entry, because the sheet is
  // then just a fallback name, while "--page 2 --sheet Summary" yields two and is refused. A sheet
  // given with a range is not counted, as it tells where the range lies.
  if (!rangeBlank) given.push_back("--range");
  if (f.Page > 0) given.push_back("--page");
  if (f.Slide > 0) given.push_back("--slide");
  if (rangeBlank && !targetBlank) given.push_back("--target");
  if (rangeBlank && targetBlank && !sheetBlank) given.push_back("--sheet");
  if (given.size() > 1) {
    return std::unexpected(extractError(
        "extract_selector_conflict",
        fmt::format("docs extract takes one selector, but {} were given together", strutil::Join(given, " and ")),
        "Pass one of --target, --sheet, --range, --page or --slide (with --range, --sheet may name the range's "
        "sheet), then retry."));
  }
  if (targetBlank && sheetBlank && rangeBlank && f.Page <= 0 && f.Slide <= 0) {
    return std::unexpected(extractError(
        "missing_extract_target", "docs extract requires --target, --sheet, --range, --page, or --slide",
        fmt::format("Run `{}` first, pass one chunk id such as h2 or slide_2, or use --sheet/--range/--page/--slide "
                    "for structured files.",
                    chunkCommandForHint(f.File))));
  }
  // The file object must outlive the rest of this function: the budgeted lambdas capture it by
  // reference and the refusals read its path and content.
  auto file = readDocsFile(f.File);
  if (!file) return std::unexpected(file.error());
  // Two forms of the name: the raw one goes to the helpers that build hint commands, the
  // shell-quoted one straight into command text written here.
  const std::string displayRaw = displayFileOf(f.File, file->Path);
  const std::string display = shellArg(displayRaw);
  // The chunking the --target id was listed under.
  const sellbox::docs::ChunkOptions chunking{f.Strategy, f.MaxChars, false, 0};

  // Handled completely in this block; each path through it returns, so the code below can rely on
  // a blank range.
  if (!rangeBlank) {
    if (!rangeSupported(file->Type)) {
      return std::unexpected(extractError(
          "extract_range_not_supported", fmt::format("extract range is only supported for spreadsheet files: {}", f.Range),
          fmt::format("Use `sellbox docs chunk --file {} --format json` to list valid chunk ids, then retry with "
                      "--target. For cell ranges, use an .xlsx or .xlsm file.",
                      display)));
    }
    // Starts as NotFound, so a miss for which no other cause is set falls through to the general
    // refusal at the end of the block.
    sellbox::docs::RangeMiss miss = sellbox::docs::RangeMiss::NotFound;
    // miss is captured by reference and filled during the call, so it has meaning only afterwards,
    // and only when Found is false.
    auto budgeted = withinDocsBudget(
        *file, [&] { return sellbox::docs::ExtractRange(file->Doc(), f.Sheet, f.Range, &miss); });
    if (!budgeted) return std::unexpected(budgeted.error());
    const sellbox::docs::Extracted& got = *budgeted;
    if (got.Found) return writeDocsExtractResult(cmd, f, *file, got.Chunk);
    using sellbox::docs::RangeMiss;
    // Two causes share one subreason because the remedy is the same, a smaller range. The text in
    // brackets tells them apart.
    if (miss == RangeMiss::PastTheSheet || miss == RangeMiss::TooManyCells) {
      const std::string why =
          miss == RangeMiss::PastTheSheet
              ? fmt::format("it reaches past the sheet's last row {} or column {}", sellbox::docs::kMaxSheetRows,
                            sellbox::docs::columnLetters(sellbox::docs::kMaxSheetColumns))
              : fmt::format("the sheet holds more than {} cells in it", sellbox::docs::kMaxRangeCells);
      return std::unexpected(extractError(
          "extract_range_too_large", fmt::format("extract range too large: {} ({})", f.Range, why),
          fmt::format("Extract a smaller range, such as --range A1:F20, or run `sellbox docs inspect --file {} "
                      "--format json --jq '{}'` to see each sheet's rows.",
                      display, suggestedAnswerSelector(".tables"))));
    }
    if (miss == RangeMiss::SheetPartMissing) {
      // The sheet may have been named in the range instead of --sheet, so the name is taken from
      // the result, whose Chunk carries a title here even though nothing was found.
      return std::unexpected(sheetPartMissingError(*file, got.Chunk.Title, displayRaw));
    }
    // For instance --sheet Summary with a range written as Other!A1:B2: neither name is preferred
    // over the other.
    if (miss == RangeMiss::SheetConflict) {
      return std::unexpected(extractError(
          "extract_range_sheet_conflict",
          fmt::format("extract range {} names another sheet than --sheet {}", f.Range, f.Sheet),
          "Name the sheet once: in --sheet or in the range, not both."));
    }
    return std::unexpected(extractError(
        "extract_range_not_found", fmt::format("extract range not found: {}", f.Range),
        fmt::format("Run `sellbox docs inspect --file {} --format json --jq '{}'` to inspect available "
                    "sheets and ranges, then retry with an A1 range such as --range A1:F20.",
                    display, suggestedAnswerSelector(".tables"))));
  }
  // At most one of page and slide is set by now, since the conflict check refused the rest, so the
  // order of these two lines does not matter.
  if (f.Page > 0) return extractNumberedPart(cmd, f, *file, kPDFPage, f.Page);
  if (f.Slide > 0) return extractNumberedPart(cmd, f, *file, kPPTXSlide, f.Slide);
  auto budgeted = withinDocsBudget(*file, [&] {
    // --sheet alone looks up a chunk by name. With a target, the id is tried first and the sheet's
    // name only after a miss, inside the same budgeted call.
    if (sheetOnly) return sellbox::docs::ExtractNamedChunk(file->Doc(), f.Sheet, chunking);
    sellbox::docs::Extracted found = sellbox::docs::ExtractTarget(file->Doc(), f.Target, chunking);
    if (!found.Found && !sheetBlank) found = sellbox::docs::ExtractNamedChunk(file->Doc(), f.Sheet, chunking);
    return found;
  });
  if (!budgeted) return std::unexpected(budgeted.error());
  const sellbox::docs::Extracted& got = *budgeted;
  if (got.Found) return writeDocsExtractResult(cmd, f, *file, got.Chunk);
  if (sheetOnly) {
    // A sheet the workbook lists without rows has no chunk: it is an empty
    // extract, not a missing sheet.
    auto empty = withinDocsBudget(*file, [&] { return sellbox::docs::ExtractEmptySheet(file->Doc(), f.Sheet); });
    // Running out of budget is reported as such and must not be mistaken for a missing sheet.
    if (!empty) return std::unexpected(empty.error());
    if (empty->Found) return writeDocsExtractResult(cmd, f, *file, empty->Chunk);
    // Asked after the empty-sheet case and before the general refusal, so a sheet that the
    // workbook lists but cannot supply is not reported as an unknown name.
    if (sellbox::docs::WorkbookSheetPartMissing(file->Doc(), f.Sheet)) {
      return std::unexpected(sheetPartMissingError(*file, f.Sheet, displayRaw));
    }
    return std::unexpected(extractError(
        "extract_sheet_not_found", fmt::format("extract sheet not found: {}{}", f.Sheet, sheetsOf(file->Content)),
        fmt::format("Run `{}` to list valid sheet names and ids, then retry with one returned title or id.",
                    sheetChunkCommandForHint(displayRaw))));
  }
  // An id another chunking lists is refused, never answered with this
  // chunking's piece of that name; the refusal names the chunking.
  auto elsewhere = withinDocsBudget(*file, [&] { return otherChunkingOf(file->Doc(), f.Target, chunking); });
  // Two layers: the outer value tells whether the search finished, the inner optional whether some
  // other chunking lists the id. Hence the single and double dereference below.
  if (!elsewhere) return std::unexpected(elsewhere.error());
  if (*elsewhere) {
    // The chunk built for the hint holds just the trimmed id with empty text and zero counts,
    // because it serves only to phrase the extract command.
    return std::unexpected(extractError(
        "extract_target_not_found",
        fmt::format("extract target not found: {} under {}; {} lists it", f.Target, chunkingFlags(chunking),
                    chunkingFlags(**elsewhere)),
        fmt::format("Run `{}` to read it, or `{}` to list valid chunk ids.",
                    chunkExtractCommand(displayRaw, sellbox::docs::buildChunk(strutil::Trim(f.Target), "", "", 0, 0,
                                                                              0, ""),
                                        **elsewhere),
                    chunkCommandForHint(displayRaw))));
  }
  // No chunking that was tried lists the id. A target given with a sheet also ends here when both
  // missed, so the message names the target.
  return std::unexpected(extractError("extract_target_not_found", fmt::format("extract target not found: {}", f.Target),
                                      fmt::format("Run `{}` to list valid chunk ids.",
                                                  chunkCommandForHint(displayRaw))));
}

}  // namespace

std::unique_ptr<cobracmd::Command> newDocsExtractCommand() {
  auto cmd = newNoArgsCommand("extract", "Extract a selected document chunk, page, slide, sheet, or range");
  cmd->Example =
      "sellbox docs extract --file guide.md --target h2 --format json\n"
      "sellbox docs extract --file guide.md --target h2 --artifact-only --format json\n"
      "sellbox docs extract --file book.xlsx --sheet Summary --format json\n"
      "sellbox docs extract --file book.xlsx --sheet Summary --range A1:F20 --format json\n"
      "sellbox docs extract --file report.pdf --page 2 --format json\n"
      "sellbox docs extract --file deck.pptx --slide 2 --format json";
  // Shared, because the flag set stores raw pointers into this object while the Run callback reads
  // it later. The callback's copy of the pointer keeps it alive after this function returns.
  auto f = std::make_shared<ExtractFlags>();
  addDocsFileFlag(*cmd, &f->File);
  cmd->Flags().StringVar(&f->Target, "target", "", "", "Chunk or block id to extract");
  cmd->Flags().IntVar(&f->Page, "page", "", 0, "Page number to extract for paged documents");
  cmd->Flags().IntVar(&f->Slide, "slide", "", 0, "Slide number to extract for presentations");
  cmd->Flags().StringVar(&f->Sheet, "sheet", "", "", "Sheet name to extract for spreadsheets");
  cmd->Flags().StringVar(&f->Range, "range", "", "", "Cell range to extract for spreadsheets");
  // The default must be the same as in ExtractFlags; a listing made with another strategy has to
  // be matched by passing that strategy here.
  cmd->Flags().StringVar(&f->Strategy, "strategy", "", "auto",
                         "Chunk strategy the --target id was listed under: auto|heading|sheet|page|slide|fixed");
  cmd->Flags().IntVar(&f->MaxChars, "max-chars", "", 4000,
                      "Maximum characters per fixed chunk the --target id was listed under");
  cmd->Flags().BoolVar(&f->ArtifactOnly, flagnames::kFlagArtifactOnly, "", false,
                       "Store full extracted content in an artifact and only print a preview");
  cmd->Flags().IntVar(&f->PreviewChars, flagnames::kFlagPreviewChars, "", 1200,
                      "Maximum extracted content preview characters with --artifact-only");
  cmd->Flags().IntVar(&f->InlineThreshold, flagnames::kFlagInlineThreshold, "", 4000,
                      "Maximum extracted content characters to print inline; 0 disables automatic artifact storage");
  // Passes the function itself, not its result.
  attachStaticContract(cmd.get(), extractContract);
  // Captures the pointer by value; capturing it by reference would leave a dangling reference once
  // this function returns.
  cmd->Run = [f](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result { return runExtract(c, *f); };
  return cmd;
}

}  // namespace sellbox::app::docs
