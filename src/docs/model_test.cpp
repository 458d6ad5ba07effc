/*
 * Checks the document model's naming and parsing helpers: type inference, line splitting,
 * manifests, A1 references and workbook targets. The table-driven tests stream each row's input
 * into the failure message, so a failing row names itself. The tests share no state and need no
 * order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "docs/model.hpp"
#include "docs/test_support.hpp"
#include "docs/workbook/workbook.hpp"

namespace sellbox::docs {
namespace {

using ::testing::ElementsAre;

// Both '/' and '\\' end a directory, so the dot in "dir.v2/notes" does not count. Case is folded,
// and MARKDOWN and HTM map to one canonical name, while yml keeps its own. A trailing dot leaves
// no extension and falls back to text.
TEST(DocsModelTest, InferTypeFromTheLastPathElementOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"notes", "text"},           {"dir.v2/notes", "text"},      {"guide.MARKDOWN", "md"},
      {"page.HTM", "html"},        {"a/b.tar.gz", "gz"},          {".env", "env"},
      {"C:\\docs\\Report.PDF", "pdf"}, {"sheet.xlsm", "xlsm"},   {"conf.yml", "yml"},
      {"old.doc", "doc"},          {"trailing.", "text"}};
  for (const auto& [path, type] : cases) EXPECT_EQ(inferType(path), type) << path;
}

// The name must agree with inferType even where the format is the fallback: "x.doc" keeps the name
// "doc" but is read as Text and is no package.
TEST(DocsModelTest, OneTypeDecisionNamesTheFormatThatReadsIt) {
  struct Case {
    std::string path;
    DocumentFormat format;
    bool package;
  };
  const std::vector<Case> cases = {
      {"r.docx", DocumentFormat::DOCX, true},      {"B.XLSX", DocumentFormat::Workbook, true},
      {"m.xlsm", DocumentFormat::Workbook, true},  {"d.PPTX", DocumentFormat::PPTX, true},
      {"f.pdf", DocumentFormat::PDF, false},       {"n.md", DocumentFormat::Text, false},
      {"dir.docx/notes", DocumentFormat::Text, false}, {"x.doc", DocumentFormat::Text, false}};
  for (const Case& c : cases) {
    const DocumentType t = documentType(c.path);
    EXPECT_EQ(t.Name, inferType(c.path)) << c.path;
    EXPECT_EQ(t.Format, c.format) << c.path;
    EXPECT_EQ(t.Package(), c.package) << c.path;
  }
}

// A line end closes a line and does not open another: "a\n" is one line, "a\n\n" is two. "\r\n"
// counts once.
TEST(DocsModelTest, SplitLinesNormalisesLineEnds) {
  EXPECT_THAT(splitLines("a\rb\r\nc\nd"), ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(splitLines(""), ElementsAre());
  EXPECT_THAT(splitLines("\n"), ElementsAre(""));
  EXPECT_THAT(splitLines("a\n"), ElementsAre("a"));
  EXPECT_THAT(splitLines("a\n\n"), ElementsAre("a", ""));
  EXPECT_THAT(splitLines("a\r"), ElementsAre("a"));
}

// The digest is the SHA-256 of zero bytes, so empty content is hashed like the rest.
TEST(DocsModelTest, ManifestOfEmptyContent) {
  const FileManifest m = Manifest("/w/x.md", "", 0);
  EXPECT_EQ(m.Type, "md");
  EXPECT_EQ(m.Size, 0);
  EXPECT_EQ(m.SHA256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(DocsA1Test, Cells) {
  struct Case {
    std::string text;
    bool ok;
    std::int64_t column, row;
  };
  // Letters count in base 26 without a zero, so AA is 1 * 26 + 1 = 27. Outer spaces and a plus
  // sign before the row pass; row 0 and dollar signs do not. The long run of letters would
  // overflow a 64-bit column.
  const std::vector<Case> cases = {{"a1", true, 1, 1},   {"AA10", true, 27, 10}, {" b7 ", true, 2, 7},
                                   {"A+3", true, 1, 3},  {"A0", false, 0, 0},    {"A", false, 0, 0},
                                   {"1A", false, 0, 0},  {"$A$1", false, 0, 0},  {"A1B", false, 0, 0},
                                   {"", false, 0, 0},    {"AAAAAAAAAAAAAAAAAAAAA1", false, 0, 0}};
  for (const Case& c : cases) {
    const A1Cell cell = parseA1Cell(c.text);
    EXPECT_EQ(cell.ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(cell.Column, c.column) << c.text;
      EXPECT_EQ(cell.Row, c.row) << c.text;
    }
  }
}

// Corners may come in either order, and a one-cell range formats without a colon. ZZ is 26 * 26 +
// 26 = 702, so 703 is the first three-letter column.
TEST(DocsA1Test, RangesNormaliseAndFormat) {
  const A1Range r = parseA1Range("B7:A2");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(formatA1Range(r.FirstColumn, r.FirstRow, r.LastColumn, r.LastRow), "A2:B7");
  const A1Range one = parseA1Range("b2");
  ASSERT_TRUE(one.ok);
  EXPECT_EQ(formatA1Range(one.FirstColumn, one.FirstRow, one.LastColumn, one.LastRow), "B2");
  EXPECT_TRUE(parseA1Range("A1 : C3").ok);
  EXPECT_FALSE(parseA1Range("A1:B2:C3").ok);
  EXPECT_FALSE(parseA1Range("A1:").ok);
  EXPECT_EQ(columnLetters(702), "ZZ");
  EXPECT_EQ(columnLetters(703), "AAA");
  EXPECT_EQ(columnLetters(0), "");
}

// A leading slash means the package root; other targets are taken relative to xl/. An empty target
// stays empty and does not become the folder.
TEST(DocsWorkbookTest, TargetsNameTheSameEntry) {
  EXPECT_EQ(normalizeWorkbookTarget("/xl/worksheets/sheet3.xml"), "xl/worksheets/sheet3.xml");
  EXPECT_EQ(normalizeWorkbookTarget("worksheets/sheet3.xml"), "xl/worksheets/sheet3.xml");
  EXPECT_EQ(normalizeWorkbookTarget("./worksheets//../worksheets/sheet3.xml"), "xl/worksheets/sheet3.xml");
  EXPECT_EQ(normalizeWorkbookTarget(""), "");
}

}  // namespace
}  // namespace sellbox::docs
