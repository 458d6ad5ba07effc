// Tests of the docs command group: shared helpers, chunk and extract per document kind, and the contracts. The
// contract tests build each schema example's document from its bytes and check that every example line reads what
// that document holds, and that every apply example's plan applies to its file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>

#include "app/docs/commands.hpp"
#include "app/docs/internal/docs_commands.hpp"
#include "app/docs/shared.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "cobracmd/command.hpp"
#include "docs/docs.hpp"
#include "docs/readers/pdf_form.hpp"
#include "strutil/base64.hpp"
#include "strutil/scoped_env.hpp"
#include "ziplib/ziplib.hpp"

namespace sellbox::app::docs {
namespace {

using ::testing::ElementsAre;

// A quote inside the argument closes the quoted part, adds an escaped quote and opens it again,
// hence '\'' in the middle of it's.md. Outer blanks are trimmed before quoting, inner ones stay.
TEST(DocsSharedTest, ShellArgQuotesOneArgument) {
  EXPECT_EQ(shellArg("it's.md"), "'it'\\''s.md'");
  EXPECT_EQ(shellArg("  "), "''");
  EXPECT_EQ(shellArg(" a b.md "), "'a b.md'");
}

TEST(DocsSharedTest, PreviewsAndLineCounts) {
  // Trimming comes before counting: the ten-blank-and-letter input is eight letters long, so limit
  // 5 cuts it and limit 8 leaves it whole with no ellipsis. Limit 0 means no limit.
  EXPECT_EQ(compactMarkdownPreview("  abcdefgh  ", 5), "abcde\xE2\x80\xA6");
  EXPECT_EQ(compactMarkdownPreview("  abcdefgh  ", 0), "abcdefgh");
  EXPECT_EQ(compactMarkdownPreview("  abcdefgh  ", 8), "abcdefgh");
  // The cut after three characters leaves "ab " and its trailing blank goes before the ellipsis is
  // added.
  EXPECT_EQ(compactMarkdownPreview("ab cd", 3), "ab\xE2\x80\xA6");
  // The limit counts characters, not bytes: each of these takes three bytes in UTF-8, so a limit
  // of 2 keeps six bytes and never splits a character.
  EXPECT_EQ(compactMarkdownPreview("\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97", 2), "\xE4\xB8\xAD\xE6\x96\x87\xE2\x80\xA6");
  // CRLF, a lone CR and LF each count as one break, and one final break is dropped before
  // counting. So "a\rb\n\n" is a, b and one blank line, which makes 3, while "\n" alone leaves
  // nothing and gives 0.
  const std::vector<std::pair<std::string, int>> counts = {{"", 0},        {"a", 1},         {"a\n", 1},
                                                           {"a\r\nb", 2},  {"a\rb\n\n", 3},  {"\n", 0}};
  for (const auto& [text, n] : counts) EXPECT_EQ(contentLineCount(text), n) << text;
}

// The extension is matched without regard to case and returned in lower case with its dot. It is
// taken from the last path component, so a directory named dir.doc does not make its file a legacy
// document.
TEST(DocsSharedTest, LegacyFormatsAndRangeSupport) {
  EXPECT_EQ(legacyOfficeType("/w/OLD.DOC"), ".doc");
  EXPECT_EQ(legacyOfficeType("a.xls"), ".xls");
  EXPECT_EQ(legacyOfficeType("a.ppt"), ".ppt");
  EXPECT_EQ(legacyOfficeType("a.docx"), "");
  EXPECT_EQ(legacyOfficeType("dir.doc/file"), "");
  EXPECT_EQ(openDocumentType("/w/Notes.ODT"), ".odt");
  EXPECT_EQ(openDocumentType("a.fodt"), "");
  EXPECT_TRUE(rangeSupported(sellbox::docs::documentType("b.XLSM")));
  // A range needs a workbook type; csv is refused although it holds a table.
  EXPECT_FALSE(rangeSupported(sellbox::docs::documentType("b.csv")));
}

TEST(DocsSharedTest, EveryPackageNeedsTheZipLibrary) {
  // A default-constructed ZipLib stands for a machine without the library, so the result does not
  // depend on where the test runs.
  const ziplib::ZipLib missing;  // not loaded
  for (const char* path : {"a.docx", "a.xlsx", "a.XLSM", "a.pptx"}) {
    EXPECT_FALSE(packageLibraryCheck(sellbox::docs::documentType(path), missing).has_value()) << path;
  }
  // These types are not zip packages, so the same missing library must not block them.
  for (const char* path : {"a.pdf", "a.md", "a.csv"}) {
    EXPECT_TRUE(packageLibraryCheck(sellbox::docs::documentType(path), missing).has_value()) << path;
  }
}

TEST(DocsSharedTest, NegativeLimitsAreRefused) {
  // Zero is the lowest value accepted; the flag name is passed in so that the message can quote
  // it.
  EXPECT_TRUE(validateDocsNonNegativeFlag(0, "--max-chars").has_value());
  auto bad = validateDocsNonNegativeFlag(-1, "--max-chars");
  ASSERT_FALSE(bad.has_value());
  const errors::Structured* s = bad.error().Find();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Message, "--max-chars must be non-negative");
  EXPECT_EQ(s->Subreason, "negative_limit_value");
  EXPECT_EQ(s->ExitCode, 30);
  // A failed write has exit code 70 and a refused parameter 30, so a script can tell a disk
  // problem from a wrong call.
  const errors::Error write = artifactWriteError("docs chunk", errors::New("disk full"));
  EXPECT_EQ(write.Find()->ExitCode, 70);
  EXPECT_EQ(write.Find()->Reason, "artifact_write_failed");
}

TEST(DocsChunkCommandTest, ExtractCommandsPerKind) {
  // The chunk's kind picks the selector: pages and slides go by number, a sheet by its quoted
  // title and not its id, and headings and fixed chunks by id through --target.
  sellbox::docs::Chunk page = sellbox::docs::buildChunk("page_3", "Page 3", "page", 0, 3, 3, "x");
  EXPECT_EQ(chunkExtractCommand("r.pdf", page), "sellbox docs extract --file 'r.pdf' --page 3 --format json");
  sellbox::docs::Chunk sheet = sellbox::docs::buildChunk("sheet_1", "Raw Data", "sheet", 0, 1, 2, "x");
  EXPECT_EQ(chunkExtractCommand("b.xlsx", sheet),
            "sellbox docs extract --file 'b.xlsx' --sheet 'Raw Data' --format json");
  sellbox::docs::Chunk slide = sellbox::docs::buildChunk("slide_2", "T", "slide", 0, 2, 2, "x");
  EXPECT_EQ(chunkExtractCommand("d.pptx", slide), "sellbox docs extract --file 'd.pptx' --slide 2 --format json");
  sellbox::docs::Chunk heading = sellbox::docs::buildChunk("h2", "T", "heading", 2, 4, 9, "x");
  EXPECT_EQ(chunkExtractCommand("g.md", heading), "sellbox docs extract --file 'g.md' --target 'h2' --format json");
  // A --target id is read back under the chunking that listed it; the
  // other selectors do not depend on one.
  sellbox::docs::Chunk fixed = sellbox::docs::buildChunk("chunk_2_max900", "md chunk 2", "fixed", 0, 0, 0, "x");
  // The id chunk_2_max900 exists only when the text is split by the same strategy and size, so
  // both flags are repeated in the command. The false and zero options add no flag.
  EXPECT_EQ(chunkExtractCommand("g.md", fixed, {"fixed", 900, false, 0}),
            "sellbox docs extract --file 'g.md' --target 'chunk_2_max900' --strategy fixed --max-chars 900 --format json");
  EXPECT_EQ(chunkExtractCommand("r.pdf", page, {"page", 900, false, 0}),
            "sellbox docs extract --file 'r.pdf' --page 3 --format json");
  // A blank path counts as none and leaves the placeholder unquoted, since it is there to be
  // replaced.
  EXPECT_EQ(chunkCommandForHint(" "), "sellbox docs chunk --file <file> --format json");
  // The suggested selector reads the answer as it prints in this mode.
  {
    // The mode is set explicitly so that the caller's environment cannot change the result, and
    // the inner block ends this setting before the next one starts.
    strutil::ScopedEnv mode("SELLBOX_AGENT_MODE", "0");
    EXPECT_EQ(sheetChunkCommandForHint("b.xlsx"),
              "sellbox docs chunk --file 'b.xlsx' --strategy sheet --format json --jq '.data.chunks[] | {id,title}'");
  }
  // In agent mode the suggested selector starts at .chunks, without the .data level of the
  // ordinary answer.
  strutil::ScopedEnv mode("SELLBOX_AGENT_MODE", "1");
  EXPECT_EQ(sheetChunkCommandForHint("b.xlsx"),
            "sellbox docs chunk --file 'b.xlsx' --strategy sheet --format json --jq '.chunks[] | {id,title}'");
}

TEST(DocsChunkCommandTest, ManifestPreviewsAndLineCounts) {
  // On a page, links are dropped first; what is left here is only separators, which say nothing
  // about the page, so the preview becomes empty.
  EXPECT_EQ(compactChunkPreviewLine("page", " https://x.test/a  - | www.y.test ;"), "");
  EXPECT_EQ(compactChunkPreviewLine("page", "see https://x.test/a  now"), "see now");
  // A heading chunk keeps its link; just the line breaks and runs of blanks shrink to single
  // spaces.
  EXPECT_EQ(compactChunkPreviewLine("heading", "# A\n\n  b https://x.test"), "# A b https://x.test");
  const sellbox::docs::Chunk link = sellbox::docs::buildChunk("page_1", "Page 1", "page", 0, 1, 1,
                                                              "https://example.test/a-very-long-link");
  // Two chunks go in and the limit of 1 lets one through.
  const nlohmann::ordered_json manifest = compactChunkManifest({link, link}, 1);
  ASSERT_EQ(manifest.size(), 1u);
  EXPECT_EQ(manifest[0]["preview"], "");
  // The counts describe the chunk's full content, so they stay above zero even when the preview is
  // empty and a reader can still judge its size.
  EXPECT_EQ(manifest[0]["char_count"], link.CharCount);
  EXPECT_EQ(manifest[0]["token_estimate"], link.TokenEstimate);
  // The manifest leaves out the content, and also the level for a page, whose level is 0.
  EXPECT_FALSE(manifest[0].contains("content"));
  EXPECT_FALSE(manifest[0].contains("level"));

  using sellbox::docs::buildChunk;
  EXPECT_EQ(chunkLineCount({}), 0);
  // Chunks with line ranges are counted from those: 1 to 4 and 5 to 9 give 9, although each
  // content is a single line.
  EXPECT_EQ(chunkLineCount({buildChunk("h1", "a", "heading", 1, 1, 4, "a"), buildChunk("h2", "b", "heading", 1, 5, 9, "b")}), 9);
  // Fixed chunks have 0 for both ends, so their contents are counted instead: 2 lines plus 1 gives
  // 3.
  EXPECT_EQ(chunkLineCount({buildChunk("chunk_1", "t", "fixed", 0, 0, 0, "a\nb"), buildChunk("chunk_2", "t", "fixed", 0, 0, 0, "c")}), 3);
  // Both ends of the range belong to it: 9 - 5 + 1 = 5, even with empty content.
  EXPECT_EQ(selectedChunkLineCount(buildChunk("h1", "a", "heading", 1, 5, 9, "")), 5);
  // Without a range the content decides, and its final break does not start a third line.
  EXPECT_EQ(selectedChunkLineCount(buildChunk("chunk_1", "a", "fixed", 0, 0, 0, "a\nb\n")), 2);
}

TEST(DocsContractsTest, StartUpTables) {
  EXPECT_EQ(requiredFlags("read"), (std::map<std::string, bool>{{"file", true}}));
  EXPECT_EQ(requiredFlags("apply"), (std::map<std::string, bool>{{"file", true}, {"plan", true}, {"out", true}}));
  const auto codes = sharedExitCodes();
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[0].Description, "Document inspected successfully");
  EXPECT_EQ(codes[1].Code, 30);

  const nlohmann::ordered_json meta = applyPlanMetadata();
  EXPECT_EQ(meta["plan_version"], "docs-plan/v1");
  // The template and every example are plans the engine takes for their
  // format: no field its operation does not take, none it needs missing.
  const std::vector<std::pair<std::string, std::string>> plans = {
      {"plan_template", "md"}, {"md_replace_text", "md"}, {"xlsx_set_cell", "xlsx"},
      {"csv_append_rows", "csv"}, {"pdf_set_pdf_field", "pdf"}};
  for (const auto& [name, type] : plans) {
    // The template sits at the top level and the others under plan_examples. meta is const, so
    // each name listed must exist: a lookup cannot add a missing key.
    const auto& doc = name == "plan_template" ? meta["plan_template"] : meta["plan_examples"][name];
    // The plan goes through text, as a user's plan file would, so the engine's own reader judges
    // it.
    auto parsed = sellbox::docs::ReadApplyPlan(doc.dump(), type);
    ASSERT_TRUE(parsed.has_value()) << name << ": " << parsed.error().Message;
    // A plan can parse and still carry a FieldRefusal, so has_value alone would let an example
    // with a wrong or missing field pass.
    EXPECT_FALSE(parsed->FieldRefusal) << name << ": " << parsed->FieldRefusal->Message;
  }
  EXPECT_EQ(meta["plan_template"]["operations"][0]["op"], "replace_text");
  const auto& rows = meta["plan_examples"]["csv_append_rows"]["operations"][0]["rows"];
  // The first row holds the three column names and the second their values; the 1000 is a string
  // because the rows field takes strings.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].size(), 3u);
  EXPECT_EQ(rows[1][2], "1000");
  EXPECT_EQ(meta["plan_examples"]["pdf_set_pdf_field"]["operations"][0]["field"], "buyerName");
  const auto& ops = meta["supported_operations"];
  // The groups are addressed by position from here on: 1 is csv and tsv, 2 the workbook, 4 the PDF
  // form. Reordering the engine's table breaks these checks even if its content stays the same.
  ASSERT_EQ(ops.size(), 5u);
  EXPECT_EQ(ops[1]["formats"], nlohmann::ordered_json::array({"csv", "tsv"}));
  EXPECT_EQ(ops[2]["operations"].size(), 7u);
  // A workbook operation without a sheet edits the first one.
  EXPECT_EQ(ops[2]["required_fields"]["insert_rows"], nlohmann::ordered_json::array({"row", "rows"}));
  EXPECT_EQ(ops[2]["optional_fields"]["insert_rows"], nlohmann::ordered_json::array({"sheet", "target"}));
  // A plan may write target in place of field; the required list below still names only field.
  EXPECT_EQ(ops[4]["field_alternatives"]["set_pdf_field"], nlohmann::ordered_json({{"field", "target"}}));
  EXPECT_EQ(ops[0]["required_fields"]["delete_block"], nlohmann::ordered_json::array({"target"}));
  EXPECT_EQ(ops[4]["required_fields"]["set_pdf_field"], nlohmann::ordered_json::array({"field", "value"}));
  // Every field a group takes has its JSON type; a cell value may be a number or boolean.
  EXPECT_EQ(ops[2]["field_types"]["value"], "string, number or boolean");
  EXPECT_EQ(ops[2]["field_types"]["rows"], "array of arrays of strings");
  EXPECT_EQ(ops[0]["field_types"]["replace_all"], "boolean");
}

// A file's schema example as the bytes it stands for: a whole file
// ({"base64", "media_type"}) decoded, a text as it is.
std::string exampleDocumentBytes(const nlohmann::ordered_json& example) {
  // A text example is a plain JSON string and needs no decoding.
  if (!example.is_object()) return example.get<std::string>();
  // Exactly the two keys, so nothing else slips into the schema. gtest's ASSERT macros return void
  // and cannot be used in a function that returns a value, so failures are recorded here and the
  // caller goes on.
  EXPECT_EQ(example.size(), 2u);
  auto bytes = strutil::Base64Decode(example["base64"].get<std::string>());
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

// Every document a read-only example line names is given whole, of the
// type its media_type says, and holds what the line reads: the headings
// chunk and digest split on, the sheet and range, the page and slide.
TEST(DocsContractsTest, EveryReadOnlyExampleLineNamesADocumentItsSchemaGivesWhole) {
  // Keep this ahead of building the group and looking up its contracts; the apply test below keeps
  // the same order.
  wantStaticExampleFiles();  // as the schema command does
  // The keys are the names documentType gives. Types not listed, such as md and csv, are passed
  // over in the loop below.
  const std::map<std::string, std::string> media = {
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"pdf", "application/pdf"}};
  const std::map<std::string, std::vector<std::string>> holds = {
      {"input.docx", {"## Quarterly report", "### Sales", "### Returns"}},
      {"report.docx", {"## Quarterly report", "Sales rose 12% on the quarter."}},
      {"workbook.xlsx", {"## Sheet: Summary", "| Month | Region | Orders | Units | Revenue | Returns |"}},
      {"book.xlsx", {"## Sheet: Summary", "| 2026-07 | North | 30 | 600 | 9000 | 2 |"}},
      {"deck.pptx", {"Quarterly review", "Next quarter"}},
      {"report.pdf", {"Quarterly report", "Next quarter"}},
      {"form.pdf", {"Buyer name:"}}};
  std::set<std::string> seen;
  auto group = newDocsCommand();
  for (const auto& c : group->Commands()) {
    // apply takes a second input file, the plan, and has its own test below.
    if (c->Use == "apply") continue;
    const ContractLookup found = staticCommandContractFor(c);
    ASSERT_TRUE(found.found) << c->Use;
    const StaticInputFile& file = found.contract.InputFiles.at(0);
    // A command without its own examples gets the generated one, whose
    // document input is named input.docx.
    const bool own = c->Example.find("--file ") != std::string::npos;
    std::istringstream lines(own ? c->Example : "sellbox docs " + c->Use + " --file input.docx ");
    for (std::string line; std::getline(lines, line);) {
      const std::size_t at = line.find("--file ");
      if (at == std::string::npos) continue;
      // Skips the seven characters of "--file " and reads to the next blank. If there is none, the
      // count is still far past the end and substr takes the rest of the line. Example names
      // therefore must not contain blanks.
      const std::string path = line.substr(at + 7, line.find(' ', at + 7) - at - 7);
      const std::string type = sellbox::docs::documentType(path).Name;
      if (!media.contains(type)) continue;
      // The && order matters: the table's pointer is tested before it is used, and the lookup that
      // follows relies on the key being there.
      ASSERT_TRUE(file.ExamplesByPath && file.ExamplesByPath->contains(path)) << c->Use << ": " << path;
      const auto& example = (*file.ExamplesByPath)[path];
      EXPECT_EQ(example["media_type"], media.at(type)) << path;
      const std::string bytes = exampleDocumentBytes(example);
      // The document travels whole inside the schema as base64, which adds a third: 8192 bytes
      // already become about 10,900 characters.
      EXPECT_LT(bytes.size(), 8u * 1024) << path;
      const sellbox::docs::Document doc{path, bytes, sellbox::docs::documentType(path)};
      const auto checked = sellbox::docs::Validate(doc);
      EXPECT_TRUE(checked.Valid) << path;
      const std::string markdown = sellbox::docs::ReadMarkdown(doc).Markdown;
      // holds.at throws for a path not listed, so a new example document needs its expected text
      // added above.
      for (const std::string& text : holds.at(path)) EXPECT_THAT(markdown, ::testing::HasSubstr(text)) << path;
      seen.insert(path);
    }
  }
  // Together with holds.at this makes the two sets equal: seven documents expected, and each must
  // be named by at least one line. An entry that no example uses any longer fails here.
  EXPECT_EQ(seen.size(), holds.size()) << ::testing::PrintToString(seen);
  // Two pages, two slides: what --page 2 and --slide 2 select.
  const auto pdf = sellbox::docs::ReadMarkdown({"report.pdf", exampleDocument("report.pdf")->Bytes,
                                                sellbox::docs::documentType("report.pdf")});
  // The rendered text states the page count, so this finds a document that lost its second page.
  EXPECT_THAT(pdf.Markdown, ::testing::HasSubstr("2 页"));
  // A form that cannot be read becomes an empty list, so the size check reports it and no
  // exception is thrown.
  ASSERT_EQ(sellbox::docs::pdfFormFields(exampleDocument("form.pdf")->Bytes).value_or(
                std::vector<sellbox::docs::PDFField>{}).size(), 1u);
}

// Each example line's plan, as schema gives it for the line's --plan, is
// bound to and applies to the document schema gives for its --file.
TEST(DocsContractsTest, EveryApplyExampleLinesPlanAppliesToItsFile) {
  wantStaticExampleFiles();  // as the schema command does
  // The command is built on its own, without the group, because its contract is looked up by the
  // command itself.
  auto cmd = newDocsApplyCommand();
  const ContractLookup found = staticCommandContractFor(cmd.get());
  ASSERT_TRUE(found.found);
  const auto& files = found.contract.InputFiles;
  // The order is part of the contract here: the document comes first and the plan second, and the
  // indexes below depend on it.
  ASSERT_EQ(files.size(), 2u);
  const StaticInputFile& file = files[0];
  const StaticInputFile& plan = files[1];
  ASSERT_NE(file.ExamplesByPath, nullptr);
  ASSERT_NE(plan.ExamplesByPath, nullptr);
  // Looks for the path's own example first, then the input's general text, then the example inside
  // its schema. The return type is written out because these sources have different types; the
  // last one needs a Schema whenever Example is empty.
  auto exampleFor = [](const StaticInputFile& f, const std::string& path) -> nlohmann::ordered_json {
    if (f.ExamplesByPath->contains(path)) return (*f.ExamplesByPath)[path];
    return f.Example.empty() ? (*f.Schema)["example"] : nlohmann::ordered_json(f.Example);
  };
  // The edit shows in the output as its reader renders it (a package's
  // text is compressed), a form's in its field.
  const std::vector<std::tuple<std::string, std::string, std::string>> lines = {
      {"guide.md", "docs-plan.json", "Sales rose 14%"},
      {"scores.csv", "scores-plan.json", "2026-06-02,GMV,1000\n"},
      {"workbook.xlsx", "workbook-plan.json", "| 已更新 |"},
      {"report.docx", "report-plan.json", "Sales rose 14% on the quarter."},
      {"deck.pptx", "deck-plan.json", "Open three new markets."},
      {"form.pdf", "form-plan.json", "buyerName=Bob Example"}};
  for (const auto& [path, planPath, written] : lines) {
    // The plan must follow its file directly, and the closing blank stops a plan name from
    // matching the start of a longer one.
    ASSERT_NE(cmd->Example.find("--file " + path + " --plan " + planPath + " "), std::string::npos) << path;
    const std::string source = exampleDocumentBytes(exampleFor(file, path));
    const sellbox::docs::Document doc{path, source, sellbox::docs::documentType(path)};
    // The plan names its source by hash, so changing an example document's bytes means its plan's
    // source_sha256 has to change too.
    auto parsed = sellbox::docs::ReadApplyPlan(exampleFor(plan, planPath).dump(), doc.Type.Name);
    ASSERT_TRUE(parsed.has_value()) << path << ": " << parsed.error().Message;
    auto applied = sellbox::docs::Apply(doc, *parsed, "out");
    ASSERT_TRUE(applied.has_value()) << path << ": " << applied.error().Message;
    // The edited bytes keep the source's path, so they are read back as the same document type.
    const sellbox::docs::Document out{path, applied->Bytes, sellbox::docs::documentType(path)};
    // Text formats are searched as raw bytes. The PDF and package branches replace this value,
    // since their edit cannot be found in the bytes directly.
    std::string shown = applied->Bytes;
    if (doc.Type.Name == "pdf") {
      // The form's fields are written as name=value lines, so the check ties the new value to
      // buyerName and not just to some field.
      shown.clear();
      for (const auto& field : sellbox::docs::pdfFormFields(applied->Bytes).value_or(std::vector<sellbox::docs::PDFField>{}))
        shown += field.QualifiedName + "=" + field.Value + "\n";
    } else if (doc.Type.Name != "md" && doc.Type.Name != "csv") {
      shown = sellbox::docs::ReadMarkdown(out).Markdown;
    }
    EXPECT_THAT(shown, ::testing::HasSubstr(written)) << path;
  }
  // A table plan keeps the operations plan_examples shows for a table.
  EXPECT_EQ((*plan.ExamplesByPath)["scores-plan.json"]["operations"],
            applyPlanMetadata()["plan_examples"]["csv_append_rows"]["operations"]);
}

TEST(DocsGroupTest, SubcommandsInOrderWithTheirShortHelp) {
  auto group = newDocsCommand();
  std::vector<std::string> names;
  std::map<std::string, std::string> shorts;
  for (const auto& c : group->Commands()) {
    names.push_back(c->Use);
    shorts[c->Use] = c->Short;
  }
  // Commands() returns the names sorted, although the group attaches inspect first and apply last,
  // so this list does not change when the attachment table is reordered.
  EXPECT_THAT(names, ElementsAre("apply", "chunk", "digest", "extract", "inspect", "read", "validate"));
  // The whole map is compared, so a subcommand that is added, removed or reworded has to be
  // changed here as well.
  EXPECT_EQ(shorts, (std::map<std::string, std::string>{
                        {"apply", "Apply a deterministic edit plan to local documents"},
                        {"chunk", "Split a document into agent-readable chunks"},
                        {"digest", "Create a rule-based title, outline, and extractive summary"},
                        {"extract", "Extract a selected document chunk, page, slide, sheet, or range"},
                        {"inspect", "Inspect a document and return compact structure metadata"},
                        {"read", "Render a local document as Markdown for READ_MODE workflows"},
                        {"validate", "Validate office documents with deterministic local rules"},
                    }));
}

TEST(DocsApplyCommandTest, HintCommandsAndPlanErrorHints) {
  // An empty value and a blank one both leave their placeholder, each on its own.
  EXPECT_EQ(applyCommandForHint("", " ", ""),
            "sellbox docs apply --file <file> --plan <plan.json> --out <output> --format json");
  // Real paths are quoted while the missing plan keeps its bare placeholder, so the two can be
  // mixed in one command.
  EXPECT_EQ(applyCommandForHint("a b.md", "", "o.md"),
            "sellbox docs apply --file 'a b.md' --plan <plan.json> --out 'o.md' --format json");
  // The refusal's fault picks the hint, whatever words its message holds.
  using sellbox::docs::EditFault;
  using sellbox::docs::PlanFault;
  using sellbox::docs::PlanRefusal;
  // The first message mentions an unsupported operation on purpose: a hint chosen by its words
  // would point to the schema, while the Source fault must lead to inspect. The third value
  // matters only for Edit faults, which it splits between read, chunk and schema.
  const std::vector<std::pair<PlanRefusal, std::string>> cases = {
      {{PlanFault::Source, "source_sha256 mismatch in unsupported operation"},
       "Run `sellbox docs inspect --file 'f.md'"},
      {{PlanFault::Edit, "replace_text target text not found", EditFault::TargetText},
       "Run `sellbox docs read --file 'f.md'"},
      {{PlanFault::Edit, "delete_block target not found: h9", EditFault::Target},
       "Run `sellbox docs chunk --file 'f.md'"},
      {{PlanFault::Edit, "unsupported xlsx operation \"merge\"", EditFault::Unsupported},
       "Run `sellbox schema docs apply"},
      {{PlanFault::Version, "unsupported plan version \"v2\""}, "Use a docs-plan/v1 JSON plan"}};
  for (const auto& [refusal, hint] : cases) {
    const std::string& message = refusal.Message;
    const errors::Error e = applyRefusalError(refusal, "f.md");
    const errors::Structured* s = e.Find();
    ASSERT_NE(s, nullptr);
    // All the refusals share one subreason and exit code 30; what tells the caller the next step
    // is the hint alone.
    EXPECT_EQ(s->Subreason, "invalid_docs_apply_plan");
    EXPECT_EQ(s->ExitCode, 30);
    // Only the start of the hint is fixed, so the rest of its wording can change without touching
    // this table.
    EXPECT_TRUE(s->Hint.starts_with(hint)) << message << " -> " << s->Hint;
  }
}

}  // namespace
}  // namespace sellbox::app::docs
