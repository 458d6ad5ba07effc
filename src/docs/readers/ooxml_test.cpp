// The Office Open XML readers on hand-made packages and real fixtures: DOCX
// bodies, comments and revisions, XLSX rows and cells, PPTX slides in the
// deck's order, A1 notation, the XML tokenizer and inspection's package facts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "docs/budget.hpp"
#include "docs/docs.hpp"
#include "docs/package/xml.hpp"
#include "docs/readers/ooxml.hpp"
#include "docs/test_support.hpp"
#include "docs/workbook/workbook.hpp"

namespace sellbox::docs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::makeZip;

// Binary mode keeps zip and PDF bytes as stored. A file that cannot be opened gives an empty
// string without failing here, so a missing fixture shows up only in the expectations of the
// calling test.
std::string readFixture(const std::string& name) {
  std::ifstream in(testing::fixturePath(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Flattens the walk's events into one list, an element as "<" plus its local name and text as it
// stands, so a single matcher checks both content and order. End tags leave no entry, and the
// walk's outcome is not looked at: malformed input shows as a list that stops early.
std::vector<std::string> xmlTexts(std::string_view xml) {
  std::vector<std::string> out;
  XMLHandlers h;
  h.Start = [&](std::string_view local, const std::vector<XMLAttr>&) {
    out.push_back("<" + std::string(local));
    return true;
  };
  h.Text = [&](std::string_view t) {
    out.emplace_back(t);
    return true;
  };
  walkXML(xml, h);
  return out;
}

TEST(DocsXMLTest, TokenizerIsStrictButKeepsWhatCameBefore) {
  // Several roots and text around them are read; prefixes drop to local names.
  EXPECT_THAT(xmlTexts("lead<a/><w:b>x&amp;y</w:b>"), ElementsAre("lead", "<a", "<b", "x&y"));
  // The closing c does not match the open b, but "two" was reported before the mismatch was met,
  // so it stays.
  EXPECT_THAT(xmlTexts("<a>one</a><b>two</c>"), ElementsAre("<a", "one", "<b", "two"));
  // nbsp is an HTML name, not one of XML's five predefined entities. The start of b is reported
  // and the text holding the reference is not.
  EXPECT_THAT(xmlTexts("<a>ok</a><b>&nbsp;</b>"), ElementsAre("<a", "ok", "<b"));
  // The byte 0xFF never occurs in UTF-8, so the text is dropped while the element before it stays.
  EXPECT_THAT(xmlTexts("<a>\xff</a>"), ElementsAre("<a"));
  // A declared encoding other than UTF-8 stops the walk before the first element, even though
  // these bytes are plain ASCII.
  EXPECT_THAT(xmlTexts("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>x</a>"), ElementsAre());
  EXPECT_THAT(xmlTexts("<?xml version=\"1.1\"?><a>x</a>"), ElementsAre());
  // The declaration may use single quotes and a lower-case encoding name. CDATA arrives as text,
  // so its "<c>" is a string and not an element.
  EXPECT_THAT(xmlTexts("<?xml version='1.0' encoding='utf-8'?><a><![CDATA[<c>]]></a>"), ElementsAre("<a", "<c>"));
  // The tokenizer steps over a document type declaration and its internal subset. Refusing a part
  // because of one is done above this level, as APartWithADoctypeIsNeverReadAndRefusesTheDocument
  // checks.
  EXPECT_THAT(xmlTexts("<!DOCTYPE a [<!ELEMENT a ANY>]><a>&#65;</a>"), ElementsAre("<a", "A"));
}

TEST(DocsDOCXTest, HeadingsLinesAndTablesFromARealDocument) {
  const ParsedDocument doc = parseDOCX(readFixture("report.docx"));
  EXPECT_THAT(doc.Lines, ElementsAre("Quarterly Report", "Sales grew in every region.", "Details",
                                     "North led the growth.", "Closing remarks."));
  ASSERT_EQ(doc.Headings.size(), 2u);
  // A heading is compared as ID, level, text and line. The ID counts headings and the line counts
  // from 1 in Lines, so "Details" is the second heading and stands on the third line.
  EXPECT_EQ(doc.Headings[1], (Heading{"h2", 2, "Details", 3}));
  ASSERT_EQ(doc.Tables.size(), 1u);
  EXPECT_THAT(doc.Tables[0].Columns, ElementsAre("Region", "Sales"));
  // The first row supplies Columns and is not counted, so a table of a header and one data row has
  // a RowCount of 1.
  EXPECT_EQ(doc.Tables[0].RowCount, 1);
  EXPECT_EQ(doc.Tables[0].Delimiter, "cell");
  // A body line also begins with "North", so the tab is what would give away a table row that had
  // leaked into the text.
  EXPECT_EQ(doc.Text.find("North\t"), std::string::npos);
}

// Builds the smallest package these tests need: a document part, and a comments part only when one
// is given. There are no content types or relationships, so the reader has to find the parts by
// their names. The body goes in unescaped, which lets a caller plant malformed XML.
std::string docxPackage(const std::string& body, const std::string& comments = "") {
  std::vector<std::pair<std::string, std::string>> entries = {
      {"word/document.xml", "<w:document xmlns:w=\"w\"><w:body>" + body + "</w:body></w:document>"}};
  if (!comments.empty()) entries.push_back({"word/comments.xml", comments});
  return makeZip(entries);
}

// A paragraph or a page line that would open a heading or a list item in
// Markdown is read as the text it is.
TEST(DocsDOCXTest, BodyTextThatLooksLikeMarkdownReadsAsText) {
  const std::string doc = docxPackage("<w:p><w:r><w:t># not a heading</w:t></w:r></w:p>"
                                      "<w:p><w:r><w:t>- not an item</w:t></w:r></w:p><w:p><w:r><w:t>a - b #c</w:t>"
                                      "</w:r></w:p>");
  // Only a mark at the start of a line is escaped. The " - " and "#c" inside the third paragraph
  // cannot open a list or a heading and stay bare.
  EXPECT_THAT(ReadMarkdown("d.docx", doc).Markdown, HasSubstr("\\# not a heading\n\n\\- not an item\n\na - b #c"));
  const std::string content = "BT /F1 12 Tf 10 50 Td (# Total) Tj ET";
  // The objects refer to each other by their place in this list, counted from 1: pages 2, page 3,
  // content stream 4, font 5. Inserting an object means renumbering the references. The stream's
  // Length is computed so that the text can be changed freely.
  const std::string pdf = classicPDF(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
       "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
       "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
  EXPECT_THAT(ReadMarkdown("p.pdf", pdf).Markdown, HasSubstr("\\# Total"));
}

TEST(DocsDOCXTest, HandMadeEdgeCases) {
  // The pieces run in order: a heading without text, a heading split over two runs, a table with a
  // self-closed cell, a table without rows, a one-cell table, and a paragraph mixing deleted and
  // kept text.
  const std::string body =
      "<w:p><w:pPr><w:pStyle w:val=\"Heading2\"/></w:pPr></w:p>"  // empty heading: nothing
      "<w:p><w:pPr><w:pStyle w:val=\"heading 2\"/></w:pPr><w:r><w:t>Sec</w:t></w:r><w:r><w:t>tion</w:t></w:r></w:p>"
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>only</w:t></w:r></w:p></w:tc><w:tc/></w:tr></w:tbl>"
      "<w:tbl></w:tbl>"
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>b</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
      "<w:p><w:r><w:delText>gone</w:delText><w:t>kept</w:t></w:r></w:p>";
  const ParsedDocument doc = parseDOCX(docxPackage(body));
  // The two runs join without a space, the deleted text is left out, and no cell text enters the
  // lines.
  EXPECT_THAT(doc.Lines, ElementsAre("Section", "kept"));
  ASSERT_EQ(doc.Headings.size(), 1u);
  // The ID and the level are separate numbers: this is the first heading, so h1, at level 2. The
  // empty Heading2 paragraph before it used up neither an ID nor a line.
  EXPECT_EQ(doc.Headings[0], (Heading{"h1", 2, "Section", 1}));
  ASSERT_EQ(doc.Tables.size(), 2u);
  EXPECT_EQ(doc.Tables[0].ID, "table_1");
  // The self-closed cell still holds its column, as an empty name.
  EXPECT_THAT(doc.Tables[0].Columns, ElementsAre("only", ""));
  EXPECT_EQ(doc.Tables[0].RowCount, 0);
  // The table without rows takes no number, so the one after it is table_2 and not table_3.
  EXPECT_EQ(doc.Tables[1].ID, "table_2");
  EXPECT_TRUE(parseDOCX("not a zip").Lines.empty());
  // Malformed XML ends the part where the fault is; what came before stays.
  const ParsedDocument broken = parseDOCX(makeZip(
      {{"word/document.xml", "<w:document><w:body><w:p><w:r><w:t>first</w:t></w:r></w:p><w:p><w:r><w:t>x&nbsp;y"
                             "</w:t></w:r></w:p><w:p><w:r><w:t>never</w:t></w:r></w:p></w:body></w:document>"}}));
  // The paragraph with the fault is dropped whole, including the "x" ahead of the bad reference,
  // and nothing after it is read.
  EXPECT_THAT(broken.Lines, ElementsAre("first"));
}

TEST(DocsDOCXTest, NestedTablesKeepTheirOuterTableAndEveryTableItsPlace) {
  // These three lambdas nest freely: a cell's content may be paragraphs, a whole table, or both,
  // which is how the inner table gets into the Chair row.
  auto para = [](const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; };
  auto cell = [](const std::string& inner) { return "<w:tc>" + inner + "</w:tc>"; };
  auto table = [](const std::string& rows) { return "<w:tbl>" + rows + "</w:tbl>"; };
  const std::string inner = table("<w:tr>" + cell(para("Colour")) + "</w:tr><w:tr>" + cell(para("Grey")) + "</w:tr>");
  const std::string body =
      para("Intro") +
      table("<w:tr>" + cell(para("Item")) + cell(para("Details")) + "</w:tr><w:tr>" + cell(para("Chair")) +
            cell(para("see") + inner) + "</w:tr><w:tr>" + cell(para("Desk")) + cell(para("Oak")) + "</w:tr>") +
      para("Between") + table("<w:tr>" + cell(para("Last")) + "</w:tr>") + para("End");
  const std::string docx = docxPackage(body);
  const ParsedDocument doc = parseDOCX(docx);
  // Neither the outer nor the nested table leaves text among the body lines.
  EXPECT_THAT(doc.Lines, ElementsAre("Intro", "Between", "End"));
  ASSERT_EQ(doc.Tables.size(), 3u);
  EXPECT_EQ(doc.Tables[0].ID, "table_1");
  EXPECT_THAT(doc.Tables[0].Columns, ElementsAre("Item", "Details"));
  // A nested table is replaced in its cell by its ID in brackets, set off by a space from the
  // cell's own text, and its rows are kept in a table of their own. The outer table goes on with
  // its next row afterwards.
  EXPECT_THAT(doc.Tables[0].Rows, ElementsAre(ElementsAre("Chair", "see [table_2]"), ElementsAre("Desk", "Oak")));
  EXPECT_EQ(doc.Tables[0].RowCount, 2);
  // Numbers follow the order in which tables open. The inner table closes first but still comes
  // second.
  EXPECT_EQ(doc.Tables[1].ID, "table_2");
  EXPECT_THAT(doc.Tables[1].Columns, ElementsAre("Colour"));
  EXPECT_THAT(doc.Tables[1].Rows, ElementsAre(ElementsAre("Grey")));
  EXPECT_EQ(doc.Tables[2].ID, "table_3");
  // A place is the number of body lines read before the table. The first two tables both follow
  // "Intro" and share place 1; the third also has "Between" ahead of it and gets 2.
  EXPECT_THAT(doc.TablePlaces, ElementsAre(1, 1, 2));
  // The Markdown puts tables back by those places, so both tables of place 1 stand between "Intro"
  // and "Between", the outer one first. A table with only a header row still gets its separator
  // line.
  EXPECT_EQ(ReadMarkdown("n.docx", docx).Markdown,
            "## 文档内容\n\nIntro\n\n### 表格 1\n\n| Item | Details |\n| --- | --- |\n| Chair | see [table_2] |\n"
            "| Desk | Oak |\n\n### 表格 2\n\n| Colour |\n| --- |\n| Grey |\n\nBetween\n\n### 表格 3\n\n| Last |\n"
            "| --- |\n\nEnd");
  // A table cut off by a fault in the part keeps the rows read before it.
  const ParsedDocument cut = parseDOCX(docxPackage(para("A") + "<w:tbl><w:tr>" + cell(para("kept")) + "</w:tr><w:tr>" +
                                                   cell(para("x&nbsp;")) + "</w:tr></w:tbl>"));
  // The fault lies in the second row, before the table is closed. The finished first row is enough
  // to keep the table, and the row being read is lost.
  ASSERT_EQ(cut.Tables.size(), 1u);
  EXPECT_THAT(cut.Tables[0].Columns, ElementsAre("kept"));
}

TEST(DocsDOCXTest, ReadAsAWordProcessorShowsTheBody) {
  // The prefixes w and mc are bound to made-up names, while wps and w16se carry their real
  // namespaces, because a Choice's Requires attribute names prefixes that must be resolved to
  // decide which branch is read.
  const std::string ns =
      " xmlns:w=\"w\" xmlns:mc=\"mc\" xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\""
      " xmlns:w16se=\"http://schemas.microsoft.com/office/word/2015/wordml/symex\"";
  // The same box content goes into the Choice and the Fallback, so a reader that took both
  // branches would show "Box text" twice.
  auto box = [](const std::string& text) {
    return "<w:txbxContent><w:p><w:r><w:t>" + text + "</w:t></w:r></w:p></w:txbxContent>";
  };
  const std::string body =
      // A text box saved in both alternatives, anchored in a paragraph with text of its own.
      "<w:p><w:r><w:t xml:space=\"preserve\">Outer </w:t></w:r><w:r><mc:AlternateContent><mc:Choice Requires=\"wps\">"
      "<w:drawing><wps:txbx>" + box("Box text") + "</wps:txbx></w:drawing></mc:Choice><mc:Fallback><w:pict>" +
      box("Box text") + "</w:pict></mc:Fallback></mc:AlternateContent></w:r><w:r><w:t>text</w:t></w:r></w:p>"
      // A Choice whose namespace the reader does not follow gives way to the Fallback.
      "<w:p><w:r><mc:AlternateContent><mc:Choice Requires=\"w16se\"><w:sym w:char=\"1F600\"/></mc:Choice>"
      "<mc:Fallback><w:t>smile</w:t></mc:Fallback></mc:AlternateContent></w:r></w:p>"
      // Breaks, carriage returns and tabs; tab stops of the paragraph's properties and deleted runs show nothing.
      "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr><w:r><w:t>Line A</w:t><w:br/>"
      "<w:t>Line B</w:t><w:tab/><w:t>Tabbed</w:t><w:cr/><w:t>After CR</w:t></w:r>"
      "<w:del><w:r><w:br/></w:r></w:del></w:p>"
      // A field nested in a field's instruction shows only the outer field's result.
      "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/><w:instrText>IF </w:instrText><w:fldChar w:fldCharType=\"begin\"/>"
      "<w:instrText>MERGEFIELD X</w:instrText><w:fldChar w:fldCharType=\"separate\"/><w:t>xx</w:t>"
      "<w:fldChar w:fldCharType=\"end\"/><w:instrText> = 1 \"a\" \"b\"</w:instrText>"
      "<w:fldChar w:fldCharType=\"separate\"/><w:t>RESULT</w:t><w:fldChar w:fldCharType=\"end\"/></w:r></w:p>"
      // A cell's paragraphs are its lines.
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>one</w:t></w:r></w:p><w:p><w:r><w:t>two</w:t></w:r></w:p></w:tc></w:tr>"
      "</w:tbl>";
  const std::string docx =
      makeZip({{"word/document.xml", "<w:document" + ns + "><w:body>" + body + "</w:body></w:document>"}});
  const ParsedDocument doc = parseDOCX(docx);
  // The box is stored between "Outer " and "text", yet the paragraph comes out whole first and the
  // box follows as its own line. A break and a carriage return become newlines inside one line, a
  // tab becomes a tab, and the break in the deleted run adds nothing. The inner field's "xx"
  // belongs to the outer field's instruction, so only "RESULT" remains.
  EXPECT_THAT(doc.Lines, ElementsAre("Outer text", "Box text", "smile", "Line A\nLine B\tTabbed\nAfter CR", "RESULT"));
  ASSERT_EQ(doc.Tables.size(), 1u);
  // A cell has one string for all its paragraphs, so they are joined by a newline inside that
  // string.
  EXPECT_THAT(doc.Tables[0].Columns, ElementsAre("one\ntwo"));
}

TEST(DocsDOCXTest, CellsTakeTheGridColumnsTheySpan) {
  // The optional properties are put ahead of the paragraph, where tcPr belongs, and left out
  // altogether for a plain cell.
  auto cell = [](const std::string& text, const std::string& props = "") {
    return "<w:tc>" + (props.empty() ? "" : "<w:tcPr>" + props + "</w:tcPr>") + "<w:p><w:r><w:t>" + text +
           "</w:t></w:r></w:p></w:tc>";
  };
  // Three grid columns set the width that each row below is laid out against.
  const std::string grid = "<w:tblGrid><w:gridCol/><w:gridCol/><w:gridCol/></w:tblGrid>";
  const std::string body =
      "<w:tbl>" + grid + "<w:tr>" + cell("Name") + cell("Qty") + cell("Price") + "</w:tr>" +
      "<w:tr>" + cell("Widget", "<w:gridSpan w:val=\"2\"/>") + cell("478.50") + "</w:tr>" +
      "<w:tr><w:trPr><w:gridBefore w:val=\"1\"/></w:trPr>" + cell("3") + cell("9.00") + "</w:tr>" +
      // A span past the grid is held to the grid's width.
      "<w:tr>" + cell("All", "<w:gridSpan w:val=\"999999999\"/>") + "</w:tr></w:tbl>";
  const ParsedDocument doc = parseDOCX(docxPackage(body));
  ASSERT_EQ(doc.Tables.size(), 1u);
  EXPECT_THAT(doc.Tables[0].Columns, ElementsAre("Name", "Qty", "Price"));
  // "Widget" spans columns 1 and 2, so its text goes in the first, the second stays empty and
  // 478.50 keeps to Price. gridBefore skips one column, which puts 3 under Qty. The huge span on
  // "All" ends at the third column instead of creating 999999999 cells.
  EXPECT_THAT(doc.Tables[0].Rows, ElementsAre(ElementsAre("Widget", "", "478.50"), ElementsAre("", "3", "9.00"),
                                              ElementsAre("All", "", "")));
}

TEST(DocsDOCXTest, APartWithADoctypeIsNeverReadAndRefusesTheDocument) {
  // The comment before the declaration checks that the search for a document type does not stop at
  // the first markup it meets. The entity is declared in the part itself, so expanding it would
  // show "boom".
  const std::string pkg = makeZip(
      {{"word/document.xml", "<?xml version=\"1.0\"?>\n<!-- x --><!DOCTYPE d [<!ENTITY e \"boom\">]><w:document "
                             "xmlns:w=\"w\"><w:body><w:p><w:r><w:t>&e;</w:t></w:r></w:p></w:body></w:document>"}});
  EXPECT_TRUE(parseDOCX(pkg).Lines.empty());
  {
    // The budget is not passed to the parser, yet it receives the reason: parsing reports to the
    // budget alive at the time. The braces end this one before the next is made, so the refusal
    // cannot carry over into the second half of the test.
    DocumentBudget budget;
    EXPECT_TRUE(parseDOCX(pkg).Lines.empty());
    EXPECT_EQ(budget.Refusal(), "its part word/document.xml has a document type declaration");
  }
  DocumentBudget budget;
  // The escaped "&lt;!DOCTYPE" is ordinary text that only looks like a declaration once decoded,
  // so the check has to work on the markup and leave the budget without a refusal.
  EXPECT_THAT(parseDOCX(docxPackage("<w:p><w:r><w:t>&lt;!DOCTYPE</w:t></w:r></w:p>")).Lines,
              ElementsAre("<!DOCTYPE"));
  EXPECT_EQ(budget.Refusal(), "");
  // Only what stands before the root element counts; the same characters inside it are not a
  // declaration for this check.
  EXPECT_FALSE(xmlDeclaresDoctype("<?xml version=\"1.0\"?><a><!DOCTYPE x></a>"));
  // A byte order mark and blanks are skipped, and the keyword matches in lower case too, which is
  // wider than XML's own spelling.
  EXPECT_TRUE(xmlDeclaresDoctype("\xEF\xBB\xBF <!doctype a>"));
}

TEST(DocsDOCXTest, HeadingLevels) {
  // A style counts as a heading when its name is "heading" in any case, an optional space and a
  // level digit, with nothing after it. 7 is past the accepted levels, "Heading1Char" has trailing
  // text, and a bare number or a bare "Heading" is not enough.
  const std::vector<std::pair<std::string, int>> cases = {{"Heading1", 1}, {"heading 2", 2}, {"HEADING3", 3},
                                                          {"Heading7", 0}, {"Title", 0},     {"Heading1Char", 0},
                                                          {"12", 0},       {"Heading", 0}};
  for (const auto& [style, level] : cases) EXPECT_EQ(docxHeadingLevel(style), level) << style;
}

TEST(DocsDOCXTest, ReviewDataOfCommentsAndRevisions) {
  // With neither comments nor revisions there is no review data at all, rather than an empty
  // record.
  EXPECT_FALSE(inspectDOCXPackage(docxPackage("<w:p><w:r><w:t>x</w:t></w:r></w:p>")).has_value());
  // A comment without text does not count, so a comments part holding only such entries gives no
  // value either.
  EXPECT_FALSE(inspectDOCXPackage(docxPackage("", "<w:comments><w:comment w:id=\"1\"/></w:comments>")).has_value());
  // The first insertion sits in a paragraph's run properties and marks the paragraph mark itself,
  // so it has no text. The second revision is a plain deletion with padded text. The third is an
  // insertion with a deletion nested in it.
  const std::string body =
      "<w:p><w:pPr><w:rPr><w:ins w:id=\"1\" w:author=\"Ann\"/></w:rPr></w:pPr></w:p>"
      "<w:p><w:del w:id=\"2\"><w:r><w:delText> old </w:delText></w:r></w:del>"
      "<w:ins w:id=\"3\"><w:r><w:t>new</w:t></w:r><w:del><w:r><w:delText>er</w:delText></w:r></w:del></w:ins></w:p>";
  const std::string comments =
      "<w:comments xmlns:w=\"w\"><w:comment w:id=\"7\" w:author=\"Bo\" w:date=\"2026-01-02T00:00:00Z\">"
      "<w:p><w:r><w:t>Check</w:t></w:r></w:p><w:p><w:r><w:t> this</w:t></w:r></w:p></w:comment></w:comments>";
  const auto info = inspectDOCXPackage(docxPackage(body, comments));
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->HasComments);
  ASSERT_EQ(info->Comments.size(), 1u);
  // Each paragraph of a comment is a line of its own.
  EXPECT_EQ(info->Comments[0].Text, "Check\nthis");
  EXPECT_EQ(info->Comments[0].Author, "Bo");
  // There are four revision elements but three revisions: the deletion nested in the insertion is
  // not counted separately. This is an ASSERT because the lines below index the list.
  ASSERT_EQ(info->RevisionCount, 3);
  EXPECT_EQ(info->Revisions[0].Type, "insert");
  EXPECT_EQ(info->Revisions[0].Text, "");
  EXPECT_EQ(info->Revisions[1].Type, "delete");
  // The blanks around the deleted text are trimmed.
  EXPECT_EQ(info->Revisions[1].Text, "old");
  // The nested deletion's "er" joins the text of the insertion around it, giving "newer".
  EXPECT_EQ(info->Revisions[2].Text, "newer");
}

// Builds a workbook from pairs of sheet name and raw row XML. Sheet i gets the relationship
// rId(i+1) and the part sheet(i+1).xml, so list order, IDs and part names agree. Names and rows
// are not escaped, so a name must not hold quotes or ampersands.
std::string workbookPackage(const std::vector<std::pair<std::string, std::string>>& sheets,
                            const std::string& shared = "") {
  std::string wb = "<workbook xmlns:r=\"r\"><sheets>";
  std::string rels = "<Relationships>";
  std::vector<std::pair<std::string, std::string>> entries;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    wb += "<sheet name=\"" + sheets[i].first + "\" r:id=\"rId" + n + "\"/>";
    // The targets start with a slash and so resolve from the package root. Other tests here use
    // targets relative to the workbook's folder, which covers the second spelling.
    rels += "<Relationship Id=\"rId" + n + "\" Target=\"/xl/worksheets/sheet" + n + ".xml\"/>";
    entries.push_back({"xl/worksheets/sheet" + n + ".xml", "<worksheet><sheetData>" + sheets[i].second +
                                                               "</sheetData></worksheet>"});
  }
  // Each package carries one defined name padded with blanks and one empty name, for the check on
  // DefinedNames in RowsCellsAndSheets.
  entries.push_back({"xl/workbook.xml", wb + "</sheets><definedNames><definedName name=\" Total \"/>"
                                             "<definedName name=\"\"/></definedNames></workbook>"});
  entries.push_back({"xl/_rels/workbook.xml.rels", rels + "</Relationships>"});
  // Without a table of shared strings the part is left out altogether, rather than stored empty.
  if (!shared.empty()) entries.push_back({"xl/sharedStrings.xml", shared});
  return makeZip(entries);
}

TEST(DocsXLSXTest, RowsCellsAndSheets) {
  const std::string shared =
      "<sst><si><t>zero</t></si><si><r><t>o</t></r><r><t>ne </t></r></si><si><t>two</t></si></sst>";
  // The cell without a reference follows C1 and so lands in column D. In row 5 B5 is stored ahead
  // of A5 and must still be shown after it, and its index 99 lies past the three strings. The last
  // row has no number and takes the one after 5.
  const std::string sheet2 =
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>1</v></c><c r=\"C1\"><v>3</v></c><c><v>4</v></c></row>"
      "<row r=\"5\"><c r=\"B5\" t=\"s\"><v>99</v></c><c r=\"A5\" t=\"inlineStr\"><is><t> in</t><t>line </t></is></c>"
      "<c r=\"C5\" t=\"b\"><v>1</v></c></row><row/>";
  const std::string pkg = workbookPackage({{"Empty", ""}, {"Data", sheet2}}, shared);
  const ParsedDocument doc = parseXLSX(pkg);
  // A shared-string index with no string behind it shows nothing, never the
  // index; an inline string keeps its spaces as a shared one does. Line N
  // is row N: rows 2 to 4 are not stored, row 6 is stored empty.
  EXPECT_THAT(doc.Lines, ElementsAre("one \t\t3\t4", "", "", "", " inline \t\t1", ""));
  // The sheet "Empty" has no rows and gets neither a heading nor a table, so "Data" starts the
  // numbering with h1 and sheet_1 although it is second in the workbook.
  ASSERT_EQ(doc.Headings.size(), 1u);
  EXPECT_EQ(doc.Headings[0], (Heading{"h1", 1, "Data", 1}));
  ASSERT_EQ(doc.Tables.size(), 1u);
  EXPECT_EQ(doc.Tables[0].ID, "sheet_1");
  // Only three rows are stored, so a count of 5 takes in the unstored rows 2 to 4. It is one less
  // than the number of lines.
  EXPECT_EQ(doc.Tables[0].RowCount, 5);
  EXPECT_EQ(doc.Tables[0].Delimiter, "\t");
  // A run of more than a hundred unstored rows is one row that names them.
  const ParsedDocument far = parseXLSX(workbookPackage(
      {{"Far", "<row r=\"2\"><c r=\"A2\"><v>1</v></c></row><row r=\"900\"><c r=\"A900\"><v>2</v></c></row>"}}, ""));
  // Row 1 is a gap of a single row and stays an empty line. Rows 3 to 899 are 897 unstored rows
  // and collapse into one line, so from there on a line's number no longer equals its row's.
  EXPECT_THAT(far.Lines, ElementsAre("", "1", "[rows 3-899 empty]", "2"));

  auto zip = ZipArchive::Open(pkg);
  ASSERT_TRUE(zip.has_value());
  const Workbook wb = parseWorkbook(*zip);
  // The blanks around "Total" are trimmed and the empty name is dropped.
  EXPECT_EQ(wb.DefinedNames, (std::set<std::string>{"Total"}));
}

// A cell whose text alone does not say what it is carries a mark: a shared
// string the table lacks (shown empty, refused by validate) and a date
// stored as its ISO text.
TEST(DocsXLSXTest, MissingSharedStringsAndStoredDatesAreMarked) {
  // The table passed below holds one string, so index 0 finds it and index 7 does not. The two
  // dates differ only in having a time of day.
  const std::string sheet =
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>7</v></c>"
      "<c r=\"C1\" t=\"d\"><v>2024-03-05</v></c><c r=\"D1\" t=\"d\"><v>2024-03-05T10:30:00</v></c></row>";
  const std::string pkg = workbookPackage({{"Data", sheet}}, "<sst><si><t>only</t></si></sst>");
  const ParsedDocument doc = parseXLSX(pkg);
  EXPECT_THAT(doc.Lines, ElementsAre("only\t\t2024-03-05\t2024-03-05T10:30:00"));
  // The marks live on the optional workbook record. Asserting it here keeps the loop below from
  // dereferencing an empty optional.
  ASSERT_TRUE(doc.Workbook.has_value());
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> marks;
  // Flattens each mark into a tuple led by its cell's address, so that one matcher compares cell,
  // kind, value and ISO text together and in order.
  for (const XLSXCellMark& m : doc.Workbook->Cells) {
    marks.emplace_back(columnLetters(m.Column) + std::to_string(m.FirstRow), m.Kind, m.Value, m.ISO);
  }
  using Mark = std::tuple<std::string, std::string, std::string, std::string>;
  // A1 is found in the table and carries no mark. For a missing string the value is the index that
  // led nowhere, and there is no ISO text. The time part is what makes D1 a datetime instead of a
  // date.
  EXPECT_THAT(marks, ElementsAre(Mark{"B1", "missing_string", "7", ""}, Mark{"C1", "date", "2024-03-05", "2024-03-05"},
                                 Mark{"D1", "datetime", "2024-03-05T10:30:00", "2024-03-05T10:30:00"}));
  // The range view marks them the same.
  const Extracted range = ExtractRange("b.xlsx", pkg, "", "B1");
  ASSERT_TRUE(range.Found && range.Chunk.Workbook.has_value());
  // The range covers B1 alone, so the marks of C1 and D1 must not come along.
  ASSERT_EQ(range.Chunk.Workbook->Cells.size(), 1u);
  EXPECT_EQ(range.Chunk.Workbook->Cells[0].Kind, "missing_string");
  const ValidationResult v = Validate("b.xlsx", pkg);
  EXPECT_FALSE(v.Valid);
  // The stored dates are marked but are no validation issue; the missing string is the only one.
  ASSERT_EQ(v.Issues.size(), 1u);
  EXPECT_EQ(v.Issues[0].Type, "shared_string_missing");
  EXPECT_EQ(v.Issues[0].Cell, "B1");
  // The same bare package with index 0 is valid, which shows that the issue above comes from the
  // index and not from the parts these packages leave out.
  EXPECT_TRUE(Validate("b.xlsx", workbookPackage({{"Data", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>"}},
                                                 "<sst><si><t>only</t></si></sst>"))
                  .Valid);
}

TEST(DocsXLSXTest, WorkbookWithoutSheetListFallsBackToWorksheetParts) {
  // sheet2 is stored ahead of sheet1, so the expected order can come only from the part names. The
  // rows and cells have no references and are placed by position.
  const std::string pkg = makeZip({{"xl/worksheets/sheet2.xml", "<worksheet><sheetData><row><c><v>b</v></c></row></sheetData></worksheet>"},
                                   {"xl/worksheets/sheet1.xml", "<worksheet><sheetData><row><c><v>a</v></c></row></sheetData></worksheet>"}});
  auto zip = ZipArchive::Open(pkg);
  ASSERT_TRUE(zip.has_value());
  const Workbook wb = parseWorkbook(*zip);
  ASSERT_EQ(wb.Sheets.size(), 2u);
  // With no workbook part to name them, the sheets get made-up names and relationship IDs: Sheet1
  // with auto_1, then auto_2. The targets under those IDs are relative to the xl folder, so later
  // lookups work as they do for a real workbook.
  EXPECT_EQ(wb.Sheets[0].Name, "Sheet1");
  EXPECT_EQ(wb.Sheets[0].RelID, "auto_1");
  EXPECT_EQ(wb.Targets.at("auto_2"), "worksheets/sheet2.xml");
  EXPECT_THAT(parseXLSX(pkg).Lines, ElementsAre("a", "b"));
}

TEST(DocsXLSXTest, RealWorkbook) {
  const ParsedDocument doc = parseXLSX(readFixture("book.xlsx"));
  // Lines run on from one sheet to the next. "Orders\t42" has no tab at its end, since empty cells
  // at the end of a row are not shown in this view, whereas a range keeps them.
  EXPECT_THAT(doc.Lines, ElementsAre("Metric\tValue\tNote", "GMV\t1000\tJune", "Orders\t42", "Date\tVisitors",
                                     "2026-06-01\t7"));
  ASSERT_EQ(doc.Headings.size(), 2u);
  EXPECT_EQ(doc.Headings[1].Text, "Raw Data");
  EXPECT_EQ(doc.Headings[1].Line, 4);
}

// Wraps raw run XML in one shape with one paragraph. A caller can close and reopen that paragraph
// within the runs to get several.
std::string slide(const std::string& runs) {
  return "<p:sld xmlns:a=\"a\" xmlns:p=\"p\"><p:cSld><p:spTree><p:sp><p:txBody><a:p>" + runs +
         "</a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

// A slide of one-run paragraphs.
std::string slideOf(std::initializer_list<const char*> paragraphs) {
  std::string runs;
  for (const char* p : paragraphs) {
    // Every paragraph but the first is preceded by a closing and an opening paragraph tag, while
    // slide() supplies the outermost pair. {"First", "same"} therefore gives two paragraphs of one
    // run each.
    runs += std::string(runs.empty() ? "" : "</a:p><a:p>") + "<a:r><a:t>" + p + "</a:t></a:r>";
  }
  return slide(runs);
}

TEST(DocsPPTXTest, SlidesInNumberOrderSkippingEmptyOnes) {
  // The parts are stored as 10, 2, 1, and there is no presentation part to give an order, so the
  // slides are sorted by number. Sorting by name would put slide10 ahead of slide2.
  const std::string pkg = makeZip({{"ppt/slides/slide10.xml", slide("<a:r><a:t>Ten</a:t></a:r>")},
                                   {"ppt/slides/slide2.xml", slide("<a:r><a:t>  </a:t></a:r>")},
                                   {"ppt/slides/slide1.xml", slide("<a:r><a:t>A</a:t></a:r><a:r><a:t>B</a:t></a:r>"
                                                                   "<a:r><a:t>C</a:t></a:r>")},
                                   {"ppt/slides/_rels/slide1.xml.rels", "<Relationships/>"},
                                   {"ppt/media/image1.png", "png"}});
  const ParsedDocument doc = parsePPTX(pkg);
  // The runs of one paragraph are one line, as a presentation program shows them.
  EXPECT_THAT(doc.Lines, ElementsAre("ABC", "Ten"));
  ASSERT_EQ(doc.Headings.size(), 2u);
  // A slide's heading takes its ID from the slide's position, not from a count of headings: "Ten"
  // is the third slide, so h3, although the blank slide 2 has no heading. Its line is 2 because
  // the blank slide adds no lines.
  EXPECT_EQ(doc.Headings[1], (Heading{"h3", 1, "Ten", 2}));
  const PPTXInfo info = inspectPPTXPackage(pkg);
  // The blank slide counts as a slide but not as a text slide, and the relationship part beneath
  // the slides folder is not taken for a slide.
  EXPECT_EQ(info.SlideCount, 3);
  EXPECT_EQ(info.TextSlideCount, 2);
  EXPECT_EQ(info.TextLineCount, 2);
  EXPECT_EQ(info.ImageCount, 1);
  // A picture alone does not call for OCR as long as some slide has text.
  EXPECT_FALSE(info.NeedsOCR);
  EXPECT_EQ(slideNumber("ppt/slides/slide10.xml"), 10);
  // A part name without digits in the number's place gives 0 instead of failing.
  EXPECT_EQ(slideNumber("ppt/slides/slideX.xml"), 0);
}

// Slide parts 1..3 shown as 3, 1, 2 (slide3 holds "Third"); slide4.xml is in
// the package but not in the deck. `relTarget` spells slide 3's target.
std::string reorderedDeck(const std::string& relTarget = "slides/slide3.xml") {
  // The slide list names rId4, rId2, rId3 and rId8. The last has no relationship and so adds no
  // slide. rId9 belongs to a master and stands outside the slide list, so it must not be taken for
  // a slide either.
  return makeZip(
      {{"ppt/presentation.xml",
        "<p:presentation xmlns:p=\"p\" xmlns:r=\"r\"><p:sldMasterIdLst><p:sldMasterId id=\"1\" r:id=\"rId9\"/>"
        "</p:sldMasterIdLst><p:sldIdLst><p:sldId id=\"258\" r:id=\"rId4\"/><p:sldId id=\"256\" r:id=\"rId2\"/>"
        "<p:sldId id=\"257\" r:id=\"rId3\"/><p:sldId id=\"259\" r:id=\"rId8\"/></p:sldIdLst></p:presentation>"},
       {"ppt/_rels/presentation.xml.rels",
        "<Relationships><Relationship Id=\"rId9\" Target=\"slideMasters/slideMaster1.xml\"/>"
        "<Relationship Id=\"rId2\" Target=\"slides/slide1.xml\"/>"
        "<Relationship Id=\"rId3\" Target=\"/ppt/slides/slide2.xml\"/>"
        "<Relationship Id=\"rId4\" Target=\"" + relTarget + "\"/></Relationships>"},
       {"ppt/slides/slide1.xml", slideOf({"First", "same"})},
       {"ppt/slides/slide2.xml", slideOf({"Second", "same"})},
       {"ppt/slides/slide3.xml", slideOf({"Third", "same"})},
       {"ppt/slides/slide4.xml", slideOf({"Orphan", "same"})}});
}

TEST(DocsPPTXTest, SlidesInTheDecksOrder) {
  // The same part is spelled three ways: relative to the ppt folder, with dot segments, and from
  // the package root. "../ppt/slides/./slide3.xml" taken from ppt resolves to
  // ppt/slides/slide3.xml like the others.
  for (const std::string target : {"slides/slide3.xml", "../ppt/slides/./slide3.xml", "/ppt/slides/slide3.xml"}) {
    const std::string deck = reorderedDeck(target);
    const auto zip = ZipArchive::Open(deck);
    EXPECT_THAT(pptxSlideParts(*zip), ElementsAre("ppt/slides/slide3.xml", "ppt/slides/slide1.xml",
                                                  "ppt/slides/slide2.xml"))
        << target;
  }
  // A slide part is named by its relationship, not by its file name.
  const std::string named = makeZip(
      {{"ppt/presentation.xml",
        "<p:presentation xmlns:p=\"p\" xmlns:r=\"r\"><p:sldIdLst><p:sldId id=\"256\" r:id=\"rId2\"/>"
        "<p:sldId id=\"257\" r:id=\"rId3\"/></p:sldIdLst></p:presentation>"},
       {"ppt/_rels/presentation.xml.rels",
        "<Relationships><Relationship Id=\"rId2\" Target=\"slides/intro.xml\"/>"
        "<Relationship Id=\"rId3\" Target=\"slides/slide1.xml\"/></Relationships>"},
       {"ppt/slides/slide1.xml", slide("<a:r><a:t>Body</a:t></a:r>")},
       {"ppt/slides/intro.xml", slide("<a:r><a:t>Intro</a:t></a:r>")}});
  // intro.xml has no number in its name and would be lost or put last by number order. The slide
  // list puts it first.
  EXPECT_THAT(parsePPTX(named).Lines, ElementsAre("Intro", "Body"));
  const std::string deck = reorderedDeck();
  const ParsedDocument doc = parsePPTX(deck);
  EXPECT_THAT(doc.Lines, ElementsAre("Third", "same", "First", "same", "Second", "same"));
  // slide4.xml is in the package but not in the slide list, so the count is 3.
  EXPECT_EQ(inspectPPTXPackage(deck).SlideCount, 3);
  EXPECT_EQ(Inspect("d.pptx", deck).Summary.Title, "Third");
  // The argument is a position in the deck, so 1 gives slide3.xml and not slide1.xml.
  const Extracted first = ExtractSlide("d.pptx", deck, 1);
  ASSERT_TRUE(first.Found);
  EXPECT_EQ(first.Chunk.Content, "Third\nsame");
  const ChunkResult chunks = ChunkDocumentResult("d.pptx", deck, {});
  ASSERT_EQ(chunks.Chunks.size(), 3u);
  EXPECT_EQ(chunks.Chunks[1].Title, "First");
  // The first occurrence is the one on the slide shown first.
  ApplyOperation op;
  // "same" occurs on every slide, the unlisted one included, so where the change lands shows the
  // order in which the edit searches.
  op.Op = "replace_text";
  op.Old = "same";
  op.Text = "changed";
  const auto edited = applyOOXMLText("pptx", deck, {op});
  ASSERT_TRUE(edited.has_value()) << edited.error().Message;
  EXPECT_THAT(parsePPTX(*edited).Lines, ElementsAre("Third", "changed", "First", "same", "Second", "same"));
  // The second edit starts again from the original deck, not from the edited one, so all the
  // occurrences are still there to replace.
  op.ReplaceAll = true;
  const auto all = applyOOXMLText("pptx", deck, {op});
  ASSERT_TRUE(all.has_value()) << all.error().Message;
  const auto allZip = ZipArchive::Open(*all);
  // Even a replacement of all occurrences keeps to the slides of the deck; the part that no slide
  // list names is left as it was.
  EXPECT_THAT(readZipEntry(*allZip, "ppt/slides/slide4.xml").value(), ::testing::HasSubstr("same"));
}

// A slide's shapes as a presentation program shows them: runs, breaks and
// fields of one paragraph on one line, one branch of each alternative.
std::string shownSlide() {
  // Each call makes a separate shape, so its paragraphs follow those of the shapes before it. The
  // empty body properties come first, and a test below checks that they survive an edit.
  auto shape = [](const std::string& paragraphs) {
    return "<p:sp><p:txBody><a:bodyPr/>" + paragraphs + "</p:txBody></p:sp>";
  };
  // The p14 prefix is declared on the Choice itself, so Requires must be resolved with that
  // element's own declarations and not only those of the root. The prefix cx is bound to a
  // namespace that the reader does not follow.
  return "<p:sld xmlns:a=\"a\" xmlns:p=\"p\" xmlns:mc=\"mc\"><p:cSld><p:spTree>" +
         shape("<a:p><a:r><a:t>Hel</a:t></a:r><a:r><a:rPr b=\"1\"/><a:t>lo </a:t></a:r><a:r><a:t>world</a:t></a:r>"
               "</a:p>"
               // A break holding its run properties; a tab stop that is no text; a tab in a run.
               "<a:p><a:pPr><a:tabLst><a:tab pos=\"0\" algn=\"l\"/></a:tabLst></a:pPr><a:r><a:t>Line A</a:t></a:r>"
               "<a:br><a:rPr lang=\"en-US\"/></a:br><a:r><a:t>Line B\tTabbed</a:t></a:r></a:p>"
               "<a:p><a:r><a:t xml:space=\"preserve\">Slide </a:t></a:r><a:fld id=\"{1}\" type=\"slidenum\">"
               "<a:t>7</a:t></a:fld></a:p>"
               // A run stored in two alternatives of its own.
               "<a:p><a:r><a:t xml:space=\"preserve\">Price </a:t></a:r><mc:AlternateContent><mc:Choice "
               "xmlns:p14=\"http://schemas.microsoft.com/office/powerpoint/2010/main\" Requires=\"p14\"><a:r>"
               "<a:t>new</a:t></a:r></mc:Choice><mc:Fallback><a:r><a:t>old</a:t></a:r></mc:Fallback>"
               "</mc:AlternateContent></a:p>") +
         // A Choice the reader follows, and one it passes over for its Fallback.
         "<mc:AlternateContent><mc:Choice xmlns:p14=\"http://schemas.microsoft.com/office/powerpoint/2010/main\" "
         "Requires=\"p14\">" + shape("<a:p><a:r><a:t>Chosen</a:t></a:r></a:p>") + "</mc:Choice><mc:Fallback>" +
         shape("<a:p><a:r><a:t>Chosen</a:t></a:r></a:p>") + "</mc:Fallback></mc:AlternateContent>"
         "<mc:AlternateContent><mc:Choice xmlns:cx=\"urn:chart-ex\" Requires=\"cx\">" +
         shape("<a:p><a:r><a:t>Chart</a:t></a:r></a:p>") + "</mc:Choice><mc:Fallback>" +
         shape("<a:p><a:r><a:t>Fallback text</a:t></a:r></a:p>") + "</mc:Fallback></mc:AlternateContent>"
         "</p:spTree></p:cSld></p:sld>";
}

TEST(DocsPPTXTest, ReadAsAPresentationProgramShowsTheSlide) {
  const std::string deck = makeZip({{"ppt/slides/slide1.xml", shownSlide()}});
  const ParsedDocument doc = parsePPTX(deck);
  // The three runs of "Hello world" join with no blank added, and the break is a newline inside
  // one line. The field shows its stored "7". "Price new" takes the Choice's run only, "Chosen"
  // appears once, and the last shape comes from its Fallback.
  EXPECT_THAT(doc.Lines, ElementsAre("Hello world", "Line A\nLine B\tTabbed", "Slide 7", "Price new", "Chosen",
                                     "Fallback text"));
  ASSERT_EQ(doc.Headings.size(), 1u);
  EXPECT_EQ(doc.Headings[0].Text, "Hello world");
  // This counts paragraphs: the one with a break is a single line, although it prints as two.
  EXPECT_EQ(inspectPPTXPackage(deck).TextLineCount, 6);
  const Extracted slide = ExtractSlide("d.pptx", deck, 1);
  ASSERT_TRUE(slide.Found);
  // Paragraphs are joined by newlines here, so a break and the end of a paragraph look the same in
  // an extract.
  EXPECT_EQ(slide.Chunk.Content, "Hello world\nLine A\nLine B\tTabbed\nSlide 7\nPrice new\nChosen\nFallback text");
}

// A slide is edited where a read finds the text: across runs and breaks,
// in every alternative alike; a field's text, which its program fills in
// again, is refused by the field.
TEST(DocsPPTXTest, SlideTextIsEditedWhereAReadFindsIt) {
  const std::string deck = makeZip({{"ppt/slides/slide1.xml", shownSlide()}});
  auto replace = [](std::string old, std::string text, bool all = false) {
    return replaceTextOp(std::move(old), std::move(text), all);
  };
  auto slideXML = [](const std::string& zip) {
    return readZipEntry(*ZipArchive::Open(zip), "ppt/slides/slide1.xml").value();
  };
  // Each operation crosses a different border: "lo world" runs from the second run into the third,
  // "A\nLine" goes over a break, and "Chosen" is stored once in each branch of an alternative.
  const auto edited = applyOOXMLText(
      "pptx", deck, {replace("lo world", " there"), replace("A\nLine", "A, line"), replace("Chosen", "Picked")});
  ASSERT_TRUE(edited.has_value()) << edited.error().Message;
  EXPECT_THAT(parsePPTX(*edited).Lines,
              ElementsAre("Hel there", "Line A, line B\tTabbed", "Slide 7", "Price new", "Picked", "Fallback text"));
  const std::string xml = slideXML(*edited);
  // Only what changes is rewritten, into the run it starts in, with its edge
  // space as written; the break goes whole, its properties with it; both
  // alternatives change.
  EXPECT_THAT(xml, HasSubstr("<a:r><a:t>Hel</a:t></a:r><a:r><a:rPr b=\"1\"/><a:t> there</a:t></a:r><a:r><a:t></a:t>"));
  // The old "A\nLine" and the new "A, line" share "A" at the front and "ine" at the end, so only
  // "\nL" is replaced by ", l". The new characters go into the first run, giving "Line A, l", and
  // the second run keeps "ine B". The tab is written back as a character reference.
  EXPECT_THAT(xml, HasSubstr("<a:t>Line A, l</a:t></a:r><a:r><a:t>ine B&#x9;Tabbed</a:t>"));
  EXPECT_THAT(xml, ::testing::Not(HasSubstr("a:br")));
  // Both branches must change alike. Otherwise a program that shows the Fallback would still have
  // the old text.
  EXPECT_THAT(xml, HasSubstr("<a:t>Picked</a:t></a:r></a:p></p:txBody></p:sp></mc:Choice><mc:Fallback><p:sp><p:txBody>"
                             "<a:bodyPr/><a:p><a:r><a:t>Picked</a:t>"));
  // A plan edits as its operations would one by one.
  std::string stepwise = deck;
  // Each round edits the result of the one before, and value() fails the test by throwing if a
  // step is refused.
  for (const auto& op : {replace("lo world", " there"), replace("A\nLine", "A, line"), replace("Chosen", "Picked")}) {
    stepwise = applyOOXMLText("pptx", stepwise, {op}).value();
  }
  // Comparing the slide's XML, and not only its lines, requires that the split of text between the
  // runs comes out the same as well.
  EXPECT_EQ(slideXML(stepwise), xml);
  // Text only a passed-over branch holds is not shown, so not found; text
  // in a field, or in a run stored in alternatives, is refused.
  const std::string inSlide = "\" in ppt/slides/slide1.xml ";
  for (const auto& [old, why] : std::vector<std::pair<std::string, std::string>>{
           {"Chart", "replace_text target text not found"},
           {"old", "replace_text target text not found"},
           {"7", "replace_text operation 2: the text \"7" + inSlide + "lies in the slidenum field"},
           {"Slide 7", "replace_text operation 2: the text \"Slide 7" + inSlide + "crosses the slidenum field"},
           {"Price new", "replace_text operation 2: the text \"Price new" + inSlide + "lies in a run stored in several "
                         "alternatives"}}) {
    // The first operation would succeed, which makes the refused one number 2, as the messages
    // say. One refused operation fails the whole plan, so no deck with only "Hi" applied is
    // returned.
    const auto refused = applyOOXMLText("pptx", deck, {replace("Hello", "Hi"), replace(old, "8")});
    ASSERT_FALSE(refused.has_value()) << old;
    EXPECT_THAT(refused.error().Message, ::testing::StartsWith(why)) << old;
  }
  // Text beside the alternatives in the same paragraph stays editable; the refusal covers only the
  // run that is stored several times.
  EXPECT_TRUE(applyOOXMLText("pptx", deck, {replace("Price", "Cost")}).has_value());
}

TEST(DocsPPTXTest, PictureDecksNeedOCR) {
  const PPTXInfo pictures = inspectPPTXPackage(readFixture("pictures.pptx"));
  EXPECT_EQ(pictures.SlideCount, 3);
  EXPECT_EQ(pictures.TextLineCount, 0);
  EXPECT_FALSE(pictures.HasText);
  EXPECT_TRUE(pictures.NeedsOCR);
  // A slide with neither text nor pictures has nothing to recognise, so lacking text is not enough
  // to ask for OCR.
  const PPTXInfo noMedia = inspectPPTXPackage(makeZip({{"ppt/slides/slide1.xml", slide("")}}));
  EXPECT_FALSE(noMedia.NeedsOCR);
  // Bytes that start like a zip but are none give an inspection of zero slides instead of an
  // error.
  const PPTXInfo broken = inspectPPTXPackage("PK not really");
  EXPECT_EQ(broken.SlideCount, 0);
  EXPECT_FALSE(broken.NeedsOCR);
}

TEST(DocsExtractTest, WorkbookSheetsRangesAndNames) {
  const std::string book = readFixture("book.xlsx");
  const ChunkResult sheets = ChunkDocumentResult("b.xlsx", book, {});
  ASSERT_EQ(sheets.Chunks.size(), 2u);
  EXPECT_EQ(sheets.Chunks[1].ID, "sheet_2");
  EXPECT_EQ(sheets.Chunks[1].Title, "Raw Data");
  EXPECT_EQ(sheets.Chunks[1].LineStart, 4);
  EXPECT_EQ(sheets.Chunks[1].LineEnd, 5);
  EXPECT_EQ(sheets.Chunks[1].Content, "Date\tVisitors\n2026-06-01\t7");
  // A sheet can be reached by its chunk ID or by its heading ID. The kind of the result tells
  // which way was taken.
  EXPECT_EQ(ExtractTarget("b.xlsx", book, "sheet_2", {}).Chunk.Title, "Raw Data");
  EXPECT_EQ(ExtractTarget("b.xlsx", book, "h2", {}).Chunk.Kind, "heading");
  // A lookup by name ignores case and accepts a sheet's ID as well as its title.
  EXPECT_EQ(ExtractNamedChunk("b.xlsx", book, "summary", {}).Chunk.ID, "sheet_1");
  EXPECT_EQ(ExtractNamedChunk("b.xlsx", book, "SHEET_2", {}).Chunk.Title, "Raw Data");

  const Extracted range = ExtractRange("b.xlsx", book, "summary", "C3:A1");
  ASSERT_TRUE(range.Found);
  // The corners were given in reverse. They are put in order before the ID, the title and the
  // content are made from them.
  EXPECT_EQ(range.Chunk.ID, "range_a1_c3");
  EXPECT_EQ(range.Chunk.Title, "Summary!A1:C3");
  // A range is rectangular: the empty C3 keeps its field, so the last line ends with a tab that
  // the plain lines do not have.
  EXPECT_EQ(range.Chunk.Content, "Metric\tValue\tNote\nGMV\t1000\tJune\nOrders\t42\t");
  EXPECT_EQ(range.Chunk.LineStart, 1);
  EXPECT_EQ(range.Chunk.LineEnd, 3);
  const Extracted cell = ExtractRange("b.xlsx", book, "", "Z9");
  // An empty sheet name means the first sheet. A single cell beyond the stored ones is found and
  // empty, which is different from a reference that cannot be resolved.
  ASSERT_TRUE(cell.Found);
  EXPECT_EQ(cell.Chunk.ID, "range_z9");
  EXPECT_EQ(cell.Chunk.Title, "Summary!Z9");
  EXPECT_EQ(cell.Chunk.CharCount, 0);
  EXPECT_EQ(ExtractRange("b.xlsx", book, "Raw Data", "b2").Chunk.Content, "7");
  // Three ways to miss: a sheet that does not exist, a file name that is not a workbook's even
  // though the bytes are, and a reference with three corners.
  EXPECT_FALSE(ExtractRange("b.xlsx", book, "Nope", "A1").Found);
  EXPECT_FALSE(ExtractRange("b.csv", book, "", "A1").Found);
  EXPECT_FALSE(ExtractRange("b.xlsx", book, "", "A1:B2:C3").Found);
  // A range past the cells the sheet holds gives those it holds; its own
  // sheet, whole columns and whole rows are taken.
  for (const auto& [sheet, text, title, content] : std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"", "A1:XFD1048576", "Summary!A1:C3", "Metric\tValue\tNote\nGMV\t1000\tJune\nOrders\t42\t"},
           {"", "A1:A1048576", "Summary!A1:A3", "Metric\nGMV\nOrders"},
           {"", "B:B", "Summary!B1:B3", "Value\n1000\n42"},
           {"", "2:3", "Summary!A2:C3", "GMV\t1000\tJune\nOrders\t42\t"},
           {"", "$A$1:$B$2", "Summary!A1:B2", "Metric\tValue\nGMV\t1000"},
           {"", "'Raw Data'!$B2", "Raw Data!B2", "7"},
           {"", "$B:$B", "Summary!B1:B3", "Value\n1000\n42"},
           {"", "'Raw Data'!A1:B2", "Raw Data!A1:B2", "Date\tVisitors\n2026-06-01\t7"},
           {"raw data", "Raw Data!B2", "Raw Data!B2", "7"},
           {"", "Summary!z9", "Summary!Z9", ""}}) {
    // Ranges are cut to the cells the sheet holds: the format's whole grid, A1:XFD1048576, comes
    // back as A1:C3. "B:B" gains the rows 1 to 3 and "2:3" the columns A to C. Dollar signs drop
    // out, and a sheet named in the reference is used when none is given separately. A single cell
    // is not cut, so z9 keeps its address and is empty.
    const Extracted got = ExtractRange("b.xlsx", book, sheet, text);
    ASSERT_TRUE(got.Found) << text;
    EXPECT_EQ(got.Chunk.Title, title) << text;
    EXPECT_EQ(got.Chunk.Content, content) << text;
  }
  // Past the format's last row or column, too many cells, another sheet
  // than --sheet: each refused by its reason.
  for (const auto& [sheet, text, why] : std::vector<std::tuple<std::string, std::string, RangeMiss>>{
           {"", "A1:A2000000", RangeMiss::PastTheSheet},
           {"", "XFE1", RangeMiss::PastTheSheet},
           {"", "A1:B2:C3", RangeMiss::Unreadable},
           {"", "!A1", RangeMiss::Unreadable},
           {"Nope", "A1", RangeMiss::NoSheet},
           {"Summary", "'Raw Data'!A1", RangeMiss::SheetConflict}}) {
    // The reason is reset in each round, so one left over from the round before cannot pass for
    // this one's.
    RangeMiss miss = RangeMiss::None;
    EXPECT_FALSE(ExtractRange(namedDocument("b.xlsx", book), sheet, text, &miss).Found) << text;
    // XFD and 1048576 are the format's last column and row, so XFE and row 2000000 lie outside the
    // format itself. That is a miss, unlike a range that merely runs past the stored cells. A
    // sheet named twice must agree with itself; in the rows above "raw data" and "Raw Data" did,
    // as case is ignored.
    EXPECT_EQ(miss, why) << text;
  }
}

// A sheet's cells are fields of a tab-separated text: one holding a tab, a
// line end or a leading quote is quoted so that it stays one cell; a sheet
// of more cells than a range may carry is refused by that reason.
TEST(DocsExtractTest, SheetCellsStayOneFieldEachInEveryView) {
  auto cell = [](const char* ref, const char* text) {
    return std::string("<c r=\"") + ref + "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">" + text + "</t></is></c>";
  };
  const std::string sheet = "<worksheet><sheetData><row r=\"1\">" + cell("A1", "a\tb") + cell("B1", "two\nlines") +
                            cell("C1", "\"q\" x") + cell("D1", "say \"hi\"") + "</row></sheetData></worksheet>";
  const std::string book = makeZip(
      {{"xl/workbook.xml", "<workbook xmlns:r=\"r\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
       {"xl/_rels/workbook.xml.rels",
        "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
       {"xl/worksheets/sheet1.xml", sheet}});
  const Extracted got = ExtractRange("b.xlsx", book, "", "A1:D1");
  ASSERT_TRUE(got.Found);
  // The tab and the newline each force quotes around their cell. The third cell begins with a
  // quote, so it is wrapped and its inner quotes are doubled. The fourth has quotes only inside,
  // which do not change how its field is read, and stays as it is.
  EXPECT_EQ(got.Chunk.Content, "\"a\tb\"\t\"two\nlines\"\t\"\"\"q\"\" x\"\tsay \"hi\"");
  // Every view of the sheet's rows quotes them the same.
  EXPECT_EQ(ChunkDocumentResult("b.xlsx", book, {}).Chunks.at(0).Content, got.Chunk.Content);
  EXPECT_EQ(ExtractNamedChunk("b.xlsx", book, "S", {}).Chunk.Content, got.Chunk.Content);
  EXPECT_EQ(ExtractTarget("b.xlsx", book, "h1", {}).Chunk.Content, got.Chunk.Content);
  // Only two cells are stored, but they stretch the sheet to column ZZ, which is column 702, and
  // to row 2000.
  const std::string wide = "<worksheet><sheetData><row r=\"1\">" + cell("A1", "x") + "</row><row r=\"2000\">" +
                           cell("ZZ2000", "y") + "</row></sheetData></worksheet>";
  const std::string big = makeZip(
      {{"xl/workbook.xml", "<workbook xmlns:r=\"r\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
       {"xl/_rels/workbook.xml.rels",
        "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
       {"xl/worksheets/sheet1.xml", wide}});
  RangeMiss miss = RangeMiss::None;
  // Cutting whole columns to the sheet still leaves 702 by 2000, or 1404000 cells, so the limit
  // applies to the size of the range and not to how many cells are filled.
  EXPECT_FALSE(ExtractRange(namedDocument("b.xlsx", big), "", "A:ZZ", &miss).Found);
  EXPECT_EQ(miss, RangeMiss::TooManyCells);
  // Two rows of the same sheet make 1404 cells and are accepted, so a wide sheet stays readable
  // piece by piece.
  EXPECT_TRUE(ExtractRange("b.xlsx", big, "", "A1:ZZ2").Found);
}

TEST(DocsXLSXTest, HiddenSheetsSaySoInTheirHeading) {
  // All three sheets share the same content, so only the state in the workbook part can tell them
  // apart.
  const std::string row = "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>x</t></is></c></row>"
                          "</sheetData></worksheet>";
  const std::string book = makeZip(
      {{"xl/workbook.xml",
        "<workbook xmlns:r=\"r\"><sheets><sheet name=\"Shown\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"Kept\" "
        "sheetId=\"2\" state=\"hidden\" r:id=\"rId2\"/><sheet name=\"Deep\" sheetId=\"3\" state=\"veryHidden\" "
        "r:id=\"rId3\"/></sheets></workbook>"},
       {"xl/_rels/workbook.xml.rels",
        "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" "
        "Target=\"worksheets/sheet2.xml\"/><Relationship Id=\"rId3\" Target=\"worksheets/sheet3.xml\"/></Relationships>"},
       {"xl/worksheets/sheet1.xml", row},
       {"xl/worksheets/sheet2.xml", row},
       {"xl/worksheets/sheet3.xml", row}});
  const std::string md = ReadMarkdown("b.xlsx", book).Markdown;
  EXPECT_THAT(md, HasSubstr("## Sheet: Shown\n"));
  EXPECT_THAT(md, HasSubstr("## Sheet: Kept (hidden)\n"));
  EXPECT_THAT(md, HasSubstr("## Sheet: Deep (very hidden)\n"));
  std::vector<bool> hidden;
  for (const Chunk& c : ChunkDocumentResult("b.xlsx", book, {}).Chunks) hidden.push_back(c.Hidden);
  // The flag on a chunk is the same for both hidden states; only the heading tells "hidden" from
  // "very hidden".
  EXPECT_THAT(hidden, ElementsAre(false, true, true));
  EXPECT_TRUE(ExtractNamedChunk("b.xlsx", book, "Kept", {}).Chunk.Hidden);
}

TEST(DocsExtractTest, ASheetWithoutRowsIsAnEmptyExtract) {
  const std::string book = readFixture("book.xlsx");
  // The name is matched without regard to case, and the title comes back as the workbook spells
  // it.
  const Extracted empty = ExtractEmptySheet(namedDocument("b.xlsx", book), "empty");
  ASSERT_TRUE(empty.Found);
  EXPECT_EQ(empty.Chunk.Title, "Empty");
  EXPECT_EQ(empty.Chunk.Content, "");
  ASSERT_TRUE(empty.Chunk.Workbook.has_value());
  EXPECT_EQ(empty.Chunk.Workbook->Sheets.at(0).Name, "Empty");
  // A sheet that does not exist is not an empty sheet, so callers can tell the two apart.
  EXPECT_FALSE(ExtractEmptySheet(namedDocument("b.xlsx", book), "Nope").Found);
  // read lists it in the book's order, under its heading.
  const std::string md = ReadMarkdown("b.xlsx", book).Markdown;
  EXPECT_THAT(md, HasSubstr("## Sheet: Empty\n\n(空表)"));
  // If the first heading were absent, find would return the largest possible position and this
  // comparison would fail as well.
  EXPECT_LT(md.find("## Sheet: Raw Data"), md.find("## Sheet: Empty"));
}

TEST(DocsXLSXTest, ASheetWithoutItsPartIsNamedAndTheOthersRead) {
  // Lost has a relationship to a part the package lacks, Unlinked none.
  const std::string book = makeZip(
      {{"xl/workbook.xml",
        "<workbook xmlns:r=\"r\"><sheets><sheet name=\"Lost\" r:id=\"rId1\"/><sheet name=\"Kept\" r:id=\"rId2\"/>"
        "<sheet name=\"Unlinked\" r:id=\"rId9\"/></sheets></workbook>"},
       {"xl/_rels/workbook.xml.rels",
        "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" "
        "Target=\"worksheets/sheet2.xml\"/></Relationships>"},
       {"xl/worksheets/sheet2.xml",
        "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>7</v></c></row></sheetData></worksheet>"}});
  const Document doc = namedDocument("b.xlsx", book);
  // One readable sheet is enough for the workbook to open.
  EXPECT_FALSE(documentOpenFault(doc.Type, book).has_value());
  const ParsedDocument parsed = parseXLSX(book);
  // The lost sheets contribute no empty lines; they are named in PassedOver instead.
  EXPECT_EQ(parsed.Lines, std::vector<std::string>{"7"});
  ASSERT_TRUE(parsed.Workbook.has_value());
  // The two reasons differ: Lost has a relationship, so its part can be named, while for Unlinked
  // there is no path to report.
  EXPECT_THAT(parsed.Workbook->PassedOver,
              ElementsAre("sheet \"Lost\": worksheet xl/worksheets/sheet1.xml (its part is not in the package)",
                          "sheet \"Unlinked\": worksheet (no relationship names its part)"));
  // Not read is not empty: neither missing sheet is an empty extract.
  EXPECT_FALSE(ExtractEmptySheet(doc, "Lost").Found);
  EXPECT_FALSE(ExtractEmptySheet(doc, "Unlinked").Found);
  // The check ignores case, and its text names the part so that a caller can pass it on.
  EXPECT_EQ(WorkbookSheetPartMissing(doc, "lost"), "its part xl/worksheets/sheet1.xml is not in the package");
  EXPECT_FALSE(WorkbookSheetPartMissing(doc, "Kept").has_value());
  RangeMiss miss = RangeMiss::None;
  EXPECT_FALSE(ExtractRange(doc, "Lost", "A1", &miss).Found);
  // This has a reason of its own, because the workbook does list a sheet of that name and NoSheet
  // would be misleading.
  EXPECT_EQ(miss, RangeMiss::SheetPartMissing);

  const auto edit = workbookEditFault(doc);
  // Reading tolerates a lost sheet but editing does not: a workbook that opens without a fault can
  // still have an edit fault.
  ASSERT_TRUE(edit.has_value());
  EXPECT_EQ(edit->Code, "xlsx_sheet_part_missing");
  ApplyOperation op;
  op.Op = "set_cell";
  // The operation aims at the sheet whose part is present, so the refusal below concerns the
  // workbook as a whole and not the cell that was asked for.
  op.Sheet = "Kept";
  op.Cell = "A1";
  op.Value = "8";
  const auto applied = applyXLSX(book, {op});
  ASSERT_FALSE(applied.has_value());
  EXPECT_THAT(applied.error().Message, HasSubstr("xl/worksheets/sheet1.xml is not in the package"));

  // With no sheet's part at all there is nothing to read: refused whole.
  const std::string none = makeZip({{"xl/workbook.xml",
                                     "<workbook xmlns:r=\"r\"><sheets><sheet name=\"Lost\" r:id=\"rId1\"/>"
                                     "</sheets></workbook>"},
                                    {"xl/_rels/workbook.xml.rels",
                                     "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>"
                                     "</Relationships>"}});
  // Only the type is reused from the earlier document; the bytes belong to the workbook without
  // any sheet part.
  const auto fault = documentOpenFault(doc.Type, none);
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->Code, "invalid_xlsx_zip");
  EXPECT_THAT(fault->Message, HasSubstr("xl/worksheets/sheet1.xml"));
}

TEST(DocsExtractTest, SlidesKeepTheDecksNumbers) {
  // Slide 2 of the fixture holds only blanks; slide10.xml is the deck's third.
  const std::string deck = readFixture("deck.pptx");
  const Extracted third = ExtractSlide("d.pptx", deck, 3);
  ASSERT_TRUE(third.Found);
  EXPECT_EQ(third.Chunk.ID, "slide_3");
  EXPECT_EQ(third.Chunk.Title, "Budget");
  // For a slide the line number is its place in the deck, not a line of text.
  EXPECT_EQ(third.Chunk.LineStart, 3);
  EXPECT_EQ(third.Chunk.Content, "Budget\nTen thousand");
  // The blank slide keeps its number but has nothing to extract, which is why the budget slide is
  // 3 and not 2.
  EXPECT_FALSE(ExtractSlide("d.pptx", deck, 2).Found);
  EXPECT_FALSE(ExtractSlide("d.pptx", deck, 4).Found);
  // Slides are counted from 1, so 0 is a miss like a number past the end.
  EXPECT_FALSE(ExtractSlide("d.pptx", deck, 0).Found);
  // The last option caps the number of chunks. With a cap of 1 the second text slide is cut off
  // and the result says so.
  const ChunkResult limited = ChunkDocumentResult("d.pptx", deck, {"auto", 4000, false, 1});
  EXPECT_EQ(limited.Chunks.size(), 1u);
  EXPECT_TRUE(limited.Limited);
  // The deck has exactly two slides with text, so a cap of 2 cuts nothing and the result is not
  // marked as limited.
  EXPECT_FALSE(ChunkDocumentResult("d.pptx", deck, {"auto", 4000, false, 2}).Limited);
}

// Speaker notes are read after their slide's text: the notes page's body
// only, not its slide picture or number; a notes part the slide names but
// the package lacks is listed among what was not read.
TEST(DocsPPTXTest, SpeakerNotesAreReadWithTheirSlide) {
  // The notes page has three shapes, told apart by their placeholder types: the slide's picture,
  // the body with two paragraphs, and the slide number. The number shape holds a "9", which would
  // appear in the output if every shape were read.
  auto notes = [](const std::string& body) {
    return "<p:notes xmlns:a=\"a\" xmlns:p=\"p\"><p:cSld><p:spTree>"
           "<p:sp><p:nvSpPr><p:nvPr><p:ph type=\"sldImg\"/></p:nvPr></p:nvSpPr></p:sp>"
           "<p:sp><p:nvSpPr><p:nvPr><p:ph type=\"body\" idx=\"1\"/></p:nvPr></p:nvSpPr><p:txBody><a:p><a:r><a:t>" +
           body + "</a:t></a:r></a:p><a:p><a:r><a:t>Second note</a:t></a:r></a:p></p:txBody></p:sp>"
           "<p:sp><p:nvSpPr><p:nvPr><p:ph type=\"sldNum\"/></p:nvPr></p:nvSpPr><p:txBody><a:p><a:fld type=\"slidenum\">"
           "<a:t>9</a:t></a:fld></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:notes>";
  };
  // The target is relative to the slide's own folder, so "../notesSlides/notesSlide1.xml" leads
  // from ppt/slides to ppt/notesSlides.
  auto rels = [](const std::string& target) {
    return "<Relationships><Relationship Id=\"rId2\" Type=\"http://x/relationships/notesSlide\" Target=\"" + target +
           "\"/></Relationships>";
  };
  const std::string picture = "<p:sld xmlns:p=\"p\"><p:cSld><p:spTree/></p:cSld></p:sld>";
  // Slide 1 has text and notes, slide 2 only notes, and slide 3 names a notes part that was not
  // put into the package.
  const std::string deck = makeZip({{"ppt/slides/slide1.xml", slideOf({"Opening"})},
                                    {"ppt/slides/_rels/slide1.xml.rels", rels("../notesSlides/notesSlide1.xml")},
                                    {"ppt/notesSlides/notesSlide1.xml", notes("Say hello")},
                                    {"ppt/slides/slide2.xml", picture},
                                    {"ppt/slides/_rels/slide2.xml.rels", rels("../notesSlides/notesSlide2.xml")},
                                    {"ppt/notesSlides/notesSlide2.xml", notes("Point at the chart")},
                                    {"ppt/slides/slide3.xml", slideOf({"Close"})},
                                    {"ppt/slides/_rels/slide3.xml.rels", rels("../notesSlides/notesSlide9.xml")}});
  // Slide 2 goes straight from its heading to its notes and is not reported as textless. The lost
  // notes do not stop slide 3 from being read; they are listed at the end.
  EXPECT_EQ(ReadMarkdown("d.pptx", deck).Markdown,
            "## 幻灯片 1\n\nOpening\n\n备注：\nSay hello\nSecond note\n\n## 幻灯片 2\n\n备注：\nPoint at the chart\n"
            "Second note\n\n## 幻灯片 3\n\nClose\n\n## 未读取的内容\n\n"
            "- slide 3: speaker notes ppt/notesSlides/notesSlide9.xml (its part is not in the package)");
  const Extracted first = ExtractSlide("d.pptx", deck, 1);
  ASSERT_TRUE(first.Found);
  EXPECT_EQ(first.Chunk.Content, "Opening\n备注：\nSay hello\nSecond note");
  const Extracted second = ExtractSlide("d.pptx", deck, 2);
  ASSERT_TRUE(second.Found);
  // Without text of its own, the slide takes the first line of its notes as its title.
  EXPECT_EQ(second.Chunk.Title, "Point at the chart");
  EXPECT_THAT(inspectPPTXPackage(deck).PassedOver,
              ElementsAre("slide 3: speaker notes ppt/notesSlides/notesSlide9.xml (its part is not in the package)"));
  // An edit of the notes, which apply does not rewrite, is refused naming them.
  const auto edit = applyOOXMLText("pptx", deck, {replaceTextOp("Say hello", "Hi")});
  // The text is shown by a read, so a plain "not found" would be misleading. The edit is refused
  // with the place where the text lies.
  ASSERT_FALSE(edit.has_value());
  EXPECT_THAT(edit.error().Message, HasSubstr("lies in a slide's speaker notes (ppt/notesSlides/notesSlide1.xml)"));
}

// Decks whose slides without text, or hidden, stand first, in the middle
// and last: read, chunk, extract and inspect give every slide one number.
TEST(DocsExtractTest, TextlessAndHiddenSlidesKeepTheirNumbersEverywhere) {
  const std::string picture = "<p:sld xmlns:p=\"p\"><p:cSld><p:spTree/></p:cSld></p:sld>";
  // The attribute show="0" on the slide is what hides it. Its text is the same at whatever
  // position it stands, unlike that of the visible slides, which carry their numbers.
  const std::string hidden = "<p:sld xmlns:a=\"a\" xmlns:p=\"p\" show=\"0\"><p:cSld><p:spTree><p:sp><p:txBody><a:p>"
                             "<a:r><a:t>Secret</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
  // 'T' a slide with text, 'P' a picture slide, 'H' a hidden slide with text.
  for (const std::string layout : {"PTT", "TPT", "TTP", "HTP", "THT", "PTH", "PPTPH"}) {
    std::vector<std::pair<std::string, std::string>> parts;
    std::vector<int> withText, hiddenOnes;
    for (std::size_t i = 0; i < layout.size(); ++i) {
      const int n = static_cast<int>(i) + 1;
      const std::string text = "Slide" + std::to_string(n);
      // Visible slides read "Slide" plus their number, so a slide shown under the wrong number
      // gives itself away by its own text.
      const std::string xml = layout[i] == 'P' ? picture : layout[i] == 'H' ? hidden : slideOf({text.c_str()});
      parts.emplace_back("ppt/slides/slide" + std::to_string(n) + ".xml", xml);
      // Hidden slides count as slides with text. Hiding marks a slide and does not leave it out.
      if (layout[i] != 'P') withText.push_back(n);
      if (layout[i] == 'H') hiddenOnes.push_back(n);
    }
    const std::string deck = makeZip(parts);
    const PPTXInfo info = inspectPPTXPackage(deck);
    EXPECT_EQ(info.SlideCount, static_cast<int>(layout.size())) << layout;
    EXPECT_EQ(info.HiddenSlides, hiddenOnes) << layout;
    std::vector<std::int64_t> chunked;
    for (const Chunk& c : ChunkDocumentResult("d.pptx", deck, {}).Chunks) {
      EXPECT_EQ(c.ID, "slide_" + std::to_string(c.LineStart)) << layout;
      // The chunk's line number is the slide's number counted from 1, so one less is its index in
      // the layout string.
      EXPECT_EQ(c.Hidden, layout[c.LineStart - 1] == 'H') << layout;
      chunked.push_back(c.LineStart);
    }
    // Numbers are kept, not closed up: "PPTPH" has text on slides 3 and 5 only, and the chunks
    // must say 3 and 5, not 1 and 2.
    EXPECT_EQ(chunked, std::vector<std::int64_t>(withText.begin(), withText.end())) << layout;
    const std::string md = ReadMarkdown("d.pptx", deck).Markdown;
    for (std::size_t i = 0; i < layout.size(); ++i) {
      const int n = static_cast<int>(i) + 1;
      const std::string head = "## 幻灯片 " + std::to_string(n) + (layout[i] == 'H' ? "（隐藏）" : "");
      const Extracted slide = ExtractSlide("d.pptx", deck, n);
      if (layout[i] == 'P') {
        // The Markdown still gives a textless slide its heading and a note that there is no text,
        // while extracting it finds nothing.
        EXPECT_THAT(md, HasSubstr(head + "\n\n（无文本）")) << layout;
        EXPECT_FALSE(slide.Found) << layout << n;
        // The checks below are for slides with text; stopping at them here would end the test for
        // the remaining layouts.
        continue;
      }
      const std::string own = layout[i] == 'H' ? "Secret" : "Slide" + std::to_string(n);
      EXPECT_THAT(md, HasSubstr(head + "\n\n" + own)) << layout;
      ASSERT_TRUE(slide.Found) << layout << n;
      EXPECT_EQ(slide.Chunk.Content, own) << layout;
      EXPECT_EQ(slide.Chunk.ID, "slide_" + std::to_string(n)) << layout;
      EXPECT_EQ(slide.Chunk.Hidden, layout[i] == 'H') << layout << n;
    }
    EXPECT_FALSE(ExtractSlide("d.pptx", deck, static_cast<int>(layout.size()) + 1).Found) << layout;
  }
}

TEST(DocsInspectTest, PackagesAndPDFs) {
  const InspectResult scanned = Inspect("s.pdf", readFixture("scanned.pdf"));
  ASSERT_TRUE(scanned.PDF.has_value());
  EXPECT_TRUE(scanned.PDF->Sampled);
  EXPECT_TRUE(scanned.Summary.NeedsOCR);
  // No text means no chunks; the result asks for OCR, and not for a language model.
  EXPECT_EQ(scanned.Summary.ChunkCount, 0);
  EXPECT_FALSE(scanned.Summary.NeedsLLM);
  const InspectResult report = Inspect("r.pdf", readFixture("report.pdf"));
  EXPECT_EQ(report.Summary.ChunkCount, 3);
  EXPECT_LE(report.File.LineCount, 12);
  const InspectResult pictures = Inspect("p.pptx", readFixture("pictures.pptx"));
  ASSERT_TRUE(pictures.PPTX.has_value());
  EXPECT_TRUE(pictures.Summary.NeedsOCR);
  const InspectResult broken = Inspect("p.pptx", "junk");
  // The file name decides that presentation facts are given, so even junk bytes get a record, with
  // zero slides.
  ASSERT_TRUE(broken.PPTX.has_value());
  EXPECT_EQ(broken.PPTX->SlideCount, 0);
  const InspectResult book = Inspect("b.xlsx", readFixture("book.xlsx"));
  EXPECT_EQ(book.Summary.ChunkCount, 2);
  EXPECT_EQ(book.Summary.TitleSource, "markdown_h1");
  // The report has no comments or revisions, so there is no DOCX review record at all.
  EXPECT_FALSE(Inspect("r.docx", readFixture("report.docx")).DOCX.has_value());
}

TEST(DocsZipTest, AnEntryThatCannotBeReadIsNamedNotMissing) {
  // The repeated letter gives an entry of exactly 4096 bytes, one more than the limit tried below.
  const std::string pkg = makeZip({{"a.xml", std::string(4096, 'x')}, {"b.xml", "<b/>"}});
  auto zip = ZipArchive::Open(pkg);
  ASSERT_TRUE(zip.has_value());
  EXPECT_TRUE(readZipEntry(*zip, "a.xml").has_value());
  // A limit one byte under the entry's size refuses it with a fault of its own, so a caller can
  // tell "too large" from "not there".
  EXPECT_EQ(readZipEntry(*zip, "a.xml", 4095).error().Fault, ZipEntryFault::TooLarge);
  // Entry names are compared with case, unlike sheet names.
  EXPECT_EQ(readZipEntry(*zip, "A.xml").error().Fault, ZipEntryFault::Missing);
  EXPECT_FALSE(zipPackageFault(*zip).has_value());
  // The two checks answer different questions: the one above whether the entries can be read, this
  // one whether the package is laid out so that other readers would see the same content.
  EXPECT_FALSE(zipPackageLie(*zip).has_value());
  // One byte of a's deflated data changed: it no longer inflates to what
  // its checksum says.
  std::string damaged = pkg;
  // A local header takes 30 bytes and the name "a.xml" another 5, so the entry's data begins at
  // offset 35 and this alters its second byte. Flipping bits with a non-zero mask guarantees that
  // the byte really changes.
  damaged[30 + 5 + 1] ^= 0x55;
  auto bad = ZipArchive::Open(damaged);
  // The archive still opens, because its directory at the end is untouched. The damage appears
  // only when the entry is read.
  ASSERT_TRUE(bad.has_value());
  const auto read = readZipEntry(*bad, "a.xml");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Fault, ZipEntryFault::Damaged) << read.error().Message;
  EXPECT_THAT(read.error().Message, ::testing::HasSubstr("part a.xml"));
  ASSERT_TRUE(zipPackageFault(*bad).has_value());
  EXPECT_EQ(zipPackageFault(*bad)->Fault, ZipEntryFault::Damaged);
  // One damaged entry does not make its neighbours unreadable.
  EXPECT_TRUE(readZipEntry(*bad, "b.xml").has_value());
  // 300 MiB of blanks inside a worksheet: past the bound of one part, the
  // workbook is refused by name, never read as one without its sheet.
  const auto fault = documentOpenFault(documentType("bomb.xlsx"), readFixture("bomb.xlsx"));
  ASSERT_TRUE(fault.has_value());
  // The code is that of the budget and not that of an invalid zip: the package is well formed and
  // merely too large to unpack.
  EXPECT_EQ(fault->Code, "document_budget_exceeded");
  EXPECT_THAT(fault->Message, ::testing::HasSubstr("xl/worksheets/sheet1.xml"));
}

TEST(DocsZipTest, PackagesOtherReadersReadOtherwiseAreNamed) {
  const std::string one = makeZip({{"a.xml", "<a/>"}});
  // The writer refuses a name twice; the second is renamed in place.
  std::string twice = makeZip({{"a.xml", "<a/>"}, {"b.xml", "<b/>"}});
  // The name is stored both in the local header and in the central directory, so the loop runs
  // until no copy is left. Old and new names have the same length, which keeps all offsets in the
  // archive right.
  for (std::size_t at; (at = twice.find("b.xml")) != std::string::npos;) twice[at] = 'a';
  // Each package is paired with a phrase its message must hold. The cut of 22 bytes is the length
  // of an end record without a comment, so the second copy's entries remain but can no longer be
  // found as an archive from the end.
  const std::pair<std::string, std::string> cases[] = {
      {twice, "twice"},
      {one + one, "before its first entry"},
      // A second package's entries, its end record cut off.
      {one + one.substr(0, one.size() - 22), "after its end record"},
      {makeZip({{"../../escaped.txt", "x"}}), "climbs out"},
      {makeZip({{"/abs.txt", "x"}}), "climbs out"},
      {makeZip({{"a\\..\\..\\x.txt", "x"}}), "climbs out"},
  };
  for (const auto& [pkg, named] : cases) {
    auto zip = ZipArchive::Open(pkg);
    if (!zip) continue;  // libzip refusing it outright is a refusal too
    const auto lie = zipPackageLie(*zip);
    ASSERT_TRUE(lie.has_value()) << named;
    EXPECT_THAT(*lie, ::testing::HasSubstr(named));
  }
  // Two dots at the start of a file name are not a step to the parent folder, so only a whole ".."
  // segment is refused.
  EXPECT_FALSE(zipPackageLie(*ZipArchive::Open(makeZip({{"dir/..name.xml", "x"}}))).has_value());
  // A name is shown with what would not print escaped, a plain one as it is.
  std::string odd = makeZip({{"aQ.xml", "<a/>"}, {"bQ.xml", "<b/>"}});
  // First both entries become aQ.xml, then the next loop turns each Q into a form feed. The order
  // matters, since the second loop looks only for the name that the first one leaves.
  for (std::size_t at; (at = odd.find("bQ.xml")) != std::string::npos;) odd[at] = 'a';
  for (std::size_t at; (at = odd.find("aQ.xml")) != std::string::npos;) odd[at + 1] = '\f';
  const auto oddZip = ZipArchive::Open(odd);
  ASSERT_TRUE(oddZip.has_value());
  const auto shown = zipPackageLie(*oddZip);
  ASSERT_TRUE(shown.has_value());
  EXPECT_THAT(*shown, HasSubstr("name \"a\\f.xml\" twice"));
  // The replacement character can be printed but hides what was there, so it is escaped too, and
  // an escaped name is put in quotes.
  EXPECT_EQ(shownEntryName("x/\xEF\xBF\xBD.xml"), "\"x/\\ufffd.xml\"");
  EXPECT_EQ(shownEntryName("word/document.xml"), "word/document.xml");
  // A package cut short is named so, not as some other file.
  const std::string whole = makeZip({{"word/document.xml", "<w:document/>"}, {"word/a.xml", std::string(400, 'a')}});
  // The directory and the end record stand last in a zip, so the first half has lost them, and the
  // file can be told from other data only by its beginning.
  const auto cut = documentOpenFault(documentType("d.docx"), whole.substr(0, whole.size() / 2));
  ASSERT_TRUE(cut.has_value());
  EXPECT_THAT(cut->Message, HasSubstr("DOCX file is truncated"));
  // Bytes that cannot hold an archive are no second package.
  for (const std::string& tail : std::vector<std::string>{"\n", "junk", std::string(21, 'P')}) {
    // An end record needs at least 22 bytes, so even the longest tail here, 21 bytes, is too short
    // to hide another archive.
    EXPECT_FALSE(zipPackageLie(*ZipArchive::Open(one + tail)).has_value()) << tail;
  }
}

// A package at fault twice over (a part declaring 720 MiB, a name stored
// twice) is refused for the same fault by validate and by the open check
// every view and edit uses.
TEST(DocsZipTest, EveryCallerNamesTheSameFaultFirst) {
  const std::string pkg =
      makeZip({{"word/document.xml", "<w:document/>"}, {"word/a.xml", "<a/>"}, {"word/b.xml", "<b/>"}});
  std::string twice = pkg;
  // Both names are 10 bytes long, so the replacement shifts nothing.
  for (std::size_t at; (at = twice.find("word/b.xml")) != std::string::npos;) twice.replace(at, 10, "word/a.xml");
  // The central record of the first entry: its uncompressed size.
  auto declare = [](std::string bytes) {
    // The first central directory record is found by its signature. The length is given explicitly
    // so that the view does not depend on a terminating zero.
    const std::size_t central = bytes.find(std::string_view("PK\x01\x02", 4));
    const std::uint32_t size = 720u << 20;
    // The uncompressed size is a little-endian 32-bit field at offset 24 of the record. 720 MiB is
    // 0x2D000000, so the bytes written are 0, 0, 0 and 0x2D. The stored data stays tiny, which
    // means the refusal must rest on the declared size alone.
    for (int k = 0; k < 4; ++k) bytes[central + 24 + k] = static_cast<char>((size >> (8 * k)) & 0xFF);
    return bytes;
  };
  // The first package has both faults and must be refused for its size. The other two have one
  // fault each and show that either is caught by itself.
  for (const auto& [bytes, code, named] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {declare(twice), "document_budget_exceeded", "declares 720"},
           {declare(pkg), "document_budget_exceeded", "declares 720"},
           {twice, "invalid_docx_zip", "twice"}}) {
    const Document doc = namedDocument("d.docx", bytes);
    const auto fault = documentOpenFault(doc.Type, bytes);
    ASSERT_TRUE(fault.has_value()) << named;
    EXPECT_EQ(fault->Code, code) << named;
    EXPECT_THAT(fault->Message, HasSubstr(named));
    const ValidationResult v = Validate(doc);
    ASSERT_FALSE(v.Issues.empty()) << named;
    EXPECT_EQ(v.Issues.front().Type, code) << named;
    // Comparing the whole message, and not only the code, keeps validate and the open check from
    // describing the same package differently.
    EXPECT_EQ(v.Issues.front().Message, fault->Message) << named;
  }
}

}  // namespace
}  // namespace sellbox::docs
