#include <gtest/gtest.h>
#include <zlib.h>

#include "docs/budget.hpp"
#include "docs/docs.hpp"
#include "docs/test_support.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::docs {
namespace {

std::string repeated(std::string_view unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out.append(unit);
  return out;
}

std::string zlibOf(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(), 9);
  out.resize(size);
  return out;
}

// A package of the parts `<stem>1.xml` to `<stem>4.xml`, each `unit`
// repeated to 400 KiB between `open` and `close`.
std::string fourLargeParts(const std::string& stem, const std::string& open, std::string_view unit,
                           const std::string& close) {
  std::vector<std::pair<std::string, std::string>> parts;
  for (int i = 1; i <= 4; ++i) {
    parts.emplace_back(stem + std::to_string(i) + ".xml", open + repeated(unit, 400 << 10) + close);
  }
  return testing::makeZip(parts);
}

// Hostile documents whose every part stays under the per-part cap, against a
// budget of 1 MiB: each passes it only through the parts, streams or kept
// texts taken together.
struct Hostile {
  const char* name;
  std::string path;
  std::string content;
};

std::vector<Hostile> hostileDocuments() {
  std::vector<Hostile> out;
  out.push_back({"slides together", "deck.pptx",
                 fourLargeParts("ppt/slides/slide", "<p:sld xmlns:p=\"p\" xmlns:a=\"a\">", "<a:t>slide text</a:t>",
                                "</p:sld>")});
  out.push_back({"sheets together", "book.xlsx",
                 fourLargeParts("xl/worksheets/sheet", "<worksheet><sheetData>", "<row><c><v>7</v></c></row>",
                                "</sheetData></worksheet>")});
  // 600 cells each showing one 4 KiB shared string: 2.4 MiB of text from a
  // few kilobytes of sheet.
  out.push_back({"one shared string in every cell", "fan.xlsx",
                 testing::makeZip({{"xl/sharedStrings.xml", "<sst><si><t>" + std::string(4096, 'x') + "</t></si></sst>"},
                                   {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" +
                                                                    repeated("<row><c t=\"s\"><v>0</v></c></row>",
                                                                             600 * 33) +
                                                                    "</sheetData></worksheet>"}})});
  // Tiny paragraphs in terse markup: what holding them costs, not their
  // bytes, passes the budget.
  out.push_back({"many short paragraphs", "short.docx",
                 testing::makeZip({{"word/document.xml", "<w:document xmlns:w=\"w\"><w:body>" +
                                                             repeated("<p><t>a</t></p>", 900 << 10) +
                                                             "</w:body></w:document>"}})});
  std::string pdf = "%PDF-1.4\n";
  for (int i = 1; i <= 4; ++i) {
    const std::string stream = zlibOf(repeated("BT (hostile text) Tj ET\n", 400 << 10));
    pdf += std::to_string(i) + " 0 obj\n<< /Length " + std::to_string(stream.size()) +
           " /Filter /FlateDecode >>\nstream\n" + stream + "\nendstream\nendobj\n";
  }
  out.push_back({"Flate streams together", "streams.pdf", pdf});
  out.push_back({"many short lines", "lines.txt", std::string(200 << 10, '\n')});
  return out;
}

TEST(DocsBudgetTest, EveryViewOfAHostileDocumentSpendsTheBudgetAndStops) {
  for (const Hostile& doc : hostileDocuments()) {
    for (const char* view : {"parse", "inspect", "read", "chunk", "digest", "validate"}) {
      DocumentBudget budget(1 << 20);
      const std::string v = view;
      if (v == "parse") (void)parseDocument(doc.path, doc.content);
      if (v == "inspect") (void)Inspect(doc.path, doc.content);
      if (v == "read") (void)ReadMarkdown(doc.path, doc.content);
      if (v == "chunk") (void)ChunkDocumentResult(doc.path, doc.content, {});
      if (v == "digest") (void)Digest(doc.path, doc.content);
      if (v == "validate") (void)Validate(doc.path, doc.content);
      if (doc.path == "streams.pdf" && (v == "inspect" || v == "digest" || v == "validate")) continue;  // samples
      if (doc.path == "lines.txt" && v == "read") continue;  // shown as written, nothing kept per line
      EXPECT_TRUE(budget.Exceeded()) << doc.name << ", " << view;
      EXPECT_EQ(budget.Used(), budget.Limit()) << doc.name << ", " << view;
    }
  }
}

TEST(DocsBudgetTest, AnOrdinaryDocumentStaysWithinAndReadsWhole) {
  const std::string deck = testing::makeZip({{"ppt/slides/slide1.xml", "<p:sld><a:t>One</a:t><a:t>two</a:t></p:sld>"},
                                             {"ppt/slides/slide2.xml", "<p:sld><a:t>Three</a:t></p:sld>"}});
  DocumentBudget budget(1 << 20);
  const ParsedDocument doc = parseDocument("deck.pptx", deck);
  EXPECT_FALSE(budget.Exceeded());
  EXPECT_GT(budget.Used(), 0u);
  EXPECT_EQ(doc.Lines, (std::vector<std::string>{"One", "two", "Three"}));
  // A deck of many short paragraphs costs what every view keeps of them, not
  // what reading them held for a moment: each view stays within.
  const std::string paragraphs = "<p:sld xmlns:p=\"p\" xmlns:a=\"a\">" +
                                 repeated("<a:p><a:r><a:t>slide text run</a:t></a:r></a:p>", 4000 * 47) + "</p:sld>";
  const std::string many =
      testing::makeZip({{"ppt/slides/slide1.xml", paragraphs}, {"ppt/slides/slide2.xml", paragraphs}});
  for (const char* view : {"inspect", "read", "chunk", "digest", "validate"}) {
    DocumentBudget within(1 << 20);
    const std::string v = view;
    if (v == "inspect") {
      EXPECT_EQ(Inspect("many.pptx", many).PPTX->TextLineCount, 8000);
    }
    if (v == "read") (void)ReadMarkdown("many.pptx", many);
    if (v == "chunk") (void)ChunkDocumentResult("many.pptx", many, {});
    if (v == "digest") (void)Digest("many.pptx", many);
    if (v == "validate") (void)Validate("many.pptx", many);
    EXPECT_FALSE(within.Exceeded()) << view;
  }
}

TEST(DocsBudgetTest, AnOrdinaryWorkbookCostsEveryViewTheSameBytes) {
  // Its parts and what is held of it each stay under the budget, though not
  // together; every view charges the same inflated bytes.
  const std::string book = testing::benchWorkbook(3000);
  std::size_t parts = 0;
  for (const char* view : {"parse", "inspect", "read", "chunk", "digest", "validate"}) {
    DocumentBudget budget(1 << 20);
    const std::string v = view;
    if (v == "parse") (void)parseDocument("book.xlsx", book);
    if (v == "inspect") (void)Inspect("book.xlsx", book);
    if (v == "read") {
      EXPECT_GT(ReadMarkdown("book.xlsx", book).CharCount, 100000);
    }
    if (v == "chunk") (void)ChunkDocumentResult("book.xlsx", book, {});
    if (v == "digest") (void)Digest("book.xlsx", book);
    if (v == "validate") (void)Validate("book.xlsx", book);
    EXPECT_FALSE(budget.Exceeded()) << view;
    EXPECT_GT(budget.Used() + budget.Held(), budget.Limit()) << view;
    if (parts == 0) parts = budget.Used();
    EXPECT_EQ(budget.Used(), parts) << view;
  }
}

TEST(DocsBudgetTest, WithoutABudgetOnlyThePartCapApplies) {
  const std::string deck = hostileDocuments().front().content;
  EXPECT_FALSE(documentBudgetSpent());
  EXPECT_EQ(parseDocument("deck.pptx", deck).Headings.size(), 4u);
  {
    DocumentBudget outer(1 << 30);
    {
      DocumentBudget inner(1 << 10);
      (void)parseDocument("deck.pptx", deck);
      EXPECT_TRUE(inner.Exceeded());
    }
    EXPECT_FALSE(documentBudgetSpent());
    EXPECT_EQ(outer.Used(), 0u);
  }
}

TEST(DocsBudgetTest, DeepNestingIsShownAsWrittenNotIndentedQuadratically) {
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  EXPECT_FALSE(reindentJSON(deep).has_value());
  EXPECT_TRUE(isOneJSONValue(deep));
  const MarkdownResult r = ReadMarkdown("deep.json", deep);
  EXPECT_EQ(r.Markdown, deep);
  // Ordinary nesting is still indented.
  EXPECT_EQ(reindentJSON(R"({"a":{"b":[1,[]]}})").value(),
            "{\n  \"a\": {\n    \"b\": [\n      1,\n      []\n    ]\n  }\n}");
  const std::string fifty = std::string(50, '[') + "1" + std::string(50, ']');
  EXPECT_TRUE(reindentJSON(fifty).has_value());
}

TEST(DocsBudgetTest, TheParseBesideAnEditIsChargedToTheDocumentsBudget) {
  // A text edit reads little itself; the line count parsed beside it keeps
  // every heading, and used to run with no budget at all on its own thread.
  const std::string headings = repeated("# h\n", 512 << 10);
  ApplyPlan plan{"docs-plan/v1", strutil::SHA256Hex(headings), {}, {}};
  ApplyOperation op;
  op.Op = "replace_text";
  op.Old = "# h";
  op.Text = "# g";
  op.Given = {"op", "old", "text"};
  plan.Operations.push_back(op);
  {
    DocumentBudget budget(1 << 20);
    (void)Apply("notes.md", headings, plan, "out.md");
    EXPECT_TRUE(budget.Exceeded());
    EXPECT_FALSE(budget.Stopped());
  }
  // Without a budget on the calling thread only the per-part caps apply.
  EXPECT_TRUE(Apply("notes.md", headings, plan, "out.md").has_value());
  EXPECT_FALSE(documentBudgetSpent());
}

}  // namespace
}  // namespace sellbox::docs
