// The text readers and the views over them on small inputs: Markdown outlines
// and tables, YAML, XML and HTML, then parse dispatch, inspection, chunking
// and extraction.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "docs/docs.hpp"
#include "docs/readers/structured_text.hpp"
#include "docs/readers/text_tables.hpp"
#include "docs/test_support.hpp"

namespace sellbox::docs {
namespace {

using ::testing::ElementsAre;

TEST(DocsMarkdownTest, OutlineNeedsHashesAndABlank) {
  const auto lines = splitLines("# One\n  # indented\n#no\n####### seven\n###   Three  \n");
  const auto outline = markdownOutline(lines);
  ASSERT_EQ(outline.size(), 2u);
  EXPECT_EQ(outline[0], (Heading{"h1", 1, "One", 1}));
  EXPECT_EQ(outline[1], (Heading{"h2", 3, "Three", 5}));
}

// Headings as CommonMark readers find them: setext underlines under a
// paragraph, closing hashes dropped. Each case: text, then the headings as
// level, text and line.
// A "---" under a pipe table is no setext underline: a table's rows are no
// paragraph.
TEST(DocsMarkdownTest, ATableIsNoSetextHeadingsText) {
  EXPECT_THAT(markdownOutline({"| a | b |", "| --- | --- |", "| 1 | 2 |", "---", "", "Real", "---"}),
              ElementsAre(Heading{"h1", 2, "Real", 6}));
}

// Ids are checked apart from the case table because they follow purely from position: the n-th
// heading found is "h" plus n, whichever of the two heading forms it has.
TEST(DocsMarkdownTest, SetextHeadingsAndClosingHashes) {
  struct Case {
    const char* text;
    std::vector<std::tuple<int, std::string, int>> headings;
  };
  // Order matters in the "# A", "B", "-" case: the outline tries setextLevel before
  // opensOtherBlock, so a lone "-" under an open paragraph is an underline although it would also
  // pass as a list marker. In the two-line title the underline is at index 2 and two parts are
  // joined, so the heading's line is 2 + 1 - 2 = 1. In the front matter case the first three lines
  // are marked literal; otherwise "title: x" over "---" would become a level 2 heading.
  const std::vector<Case> cases = {
      {"Title\n=====\nbody\n", {{1, "Title", 1}}},
      {"intro\n\nPart\n---\n", {{2, "Part", 3}}},
      {"Two\nlines\n  ===  \n", {{1, "Two lines", 1}}},
      {"para\n\n---\n", {}},                       // a thematic break, no paragraph above
      {"- item\n---\n", {}},                        // a list item is no heading's text
      {"> quote\n===\n", {}},
      {"    code\n---\n", {}},                      // indented code
      {"```\nx\n```\n---\n", {}},
      {"---\ntitle: x\n---\n# Real\n", {{1, "Real", 4}}},  // front matter
      {"# A\nB\n-\n## C ##\n", {{1, "A", 1}, {2, "B", 2}, {2, "C", 4}}},
      {"## Title ##  \n### Tag#\n# #\n#### x \\#\n", {{2, "Title", 1}, {3, "Tag#", 2}, {1, "", 3}, {4, "x \\#", 4}}},
  };
  for (const Case& c : cases) {
    std::vector<std::tuple<int, std::string, int>> got;
    const auto outline = markdownOutline(splitLines(c.text));
    for (const Heading& h : outline) got.emplace_back(h.Level, h.Text, h.Line);
    EXPECT_EQ(got, c.headings) << c.text;
    for (std::size_t i = 0; i < outline.size(); ++i) EXPECT_EQ(outline[i].ID, "h" + std::to_string(i + 1)) << c.text;
  }
  // A setext heading heads its chunk and answers to its id.
  const std::string md = "Intro words\n\nGuide\n=====\n\nwelcome\n\nSetup\n-----\nrun it\n";
  // The text before the first heading becomes a chunk too, so there are three chunks for two
  // headings.
  const ChunkResult r = ChunkDocumentResult("g.md", md, {});
  ASSERT_EQ(r.Chunks.size(), 3u);
  EXPECT_EQ(r.Chunks[0].Content, "Intro words\n");
  EXPECT_EQ(r.Chunks[1].Content, "Guide\n=====\n\nwelcome\n");
  EXPECT_EQ(r.Chunks[2].Title, "Setup");
  // The preamble takes no heading number: "Setup" is the third chunk but still h2, the id the
  // outline gives it.
  EXPECT_EQ(ExtractTarget("g.md", md, "h2", {}).Chunk.Content, "Setup\n-----\nrun it");
}

// Lines marked L are literal: never headings, never table rows.
TEST(DocsMarkdownTest, LiteralBlocksHoldNoHeadingsOrTables) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // A string of marks rather than a vector of flags, so a failed comparison shows at a glance
    // which line was misjudged.
    std::string literal;  // one mark per line
  };
  // Two kinds of ending differ here. A block closed by a text, such as "</pre>" or "-->", includes
  // the closing line, while a block element's closing blank line is not literal, hence "LL--" for
  // the div. A comment that opens and closes on one line marks that line and leaves nothing open.
  // For fences the opening length is remembered: after four backticks a run of three is content
  // and a run of five closes.
  const std::vector<Case> cases = {
      {"backticks", {"# A", "```sh", "# not", "```", "# B"}, "-LLL-"},
      {"tildes", {"~~~", "# not", "~~~", "# B"}, "LLL-"},
      {"longer fence needs as long a close", {"````", "```", "# not", "`````", "# B"}, "LLLL-"},
      {"other character does not close", {"~~~", "```", "# not", "~~~"}, "LLLL"},
      {"close with an info text does not close", {"```", "```py", "# not", "```  "}, "LLLL"},
      {"indented up to three", {"   ```", "# not", "  ```", "# B"}, "LLL-"},
      {"four blanks are no fence", {"    ```", "# A"}, "--"},
      {"backtick info text holds no backtick", {"``` a`b", "# A"}, "--"},
      {"two backticks are code spans", {"``x``", "# A"}, "--"},
      {"unclosed runs to the end", {"# A", "~~~", "# not"}, "-LL"},
      {"pre and comments to their close", {"<pre>", "# not", "</pre>", "<!--", "# not -->", "# B"}, "LLLLL-"},
      {"closed on its own line", {"<!-- c -->", "# A"}, "L-"},
      {"block elements to a blank line", {"<div align=\"c\">", "# not", "", "# B"}, "LL--"},
      {"inline elements open no block", {"<span>", "# A"}, "--"},
      {"table in a fence", {"```", "| a | b |", "|---|---|", "```"}, "LLLL"},
  };
  for (const Case& c : cases) {
    std::string got;
    for (const bool l : markdownLiteralLines(c.lines)) got += l ? 'L' : '-';
    EXPECT_EQ(got, c.literal) << c.name;
  }
  // The fenced "# not" uses up no id, so "B" is h2, yet its line number still counts the fenced
  // lines. The table inside the fence would satisfy the header and separator test if its lines
  // were not marked literal.
  const auto lines = splitLines("# A\n```\n# not\n| a | b |\n|---|---|\n```\n## B\n");
  const auto outline = markdownOutline(lines);
  ASSERT_EQ(outline.size(), 2u);
  EXPECT_EQ(outline[1], (Heading{"h2", 2, "B", 7}));
  EXPECT_TRUE(markdownTables(lines).empty());
}

// A fenced rendering holds its content whole, fence lines in it included.
TEST(DocsMarkdownTest, RenderedFencesOutrunTheContentsOwn) {
  // The YAML's own final line feed is kept and another one is put before the closing fence, which
  // is why a blank line stands there.
  EXPECT_EQ(ReadMarkdown("a.yaml", "a: 1\n").Markdown, "```yaml\na: 1\n\n```");
  const std::string md = ReadMarkdown("b.yaml", "note: |\n  ```\n# not a heading\n   ````\n").Markdown;
  // The longest run of backticks in the content is four, on an indented line that could still
  // close a fence, so the expected fence has five.
  EXPECT_EQ(md, "`````yaml\nnote: |\n  ```\n# not a heading\n   ````\n\n`````");
  const std::vector<bool> literal = markdownLiteralLines(splitLines(md));
  // Reading the rendering back through markdownLiteralLines ties the writer to the reader: were
  // the fence too short, the "# not a heading" line or those after it would come out as ordinary
  // Markdown.
  EXPECT_TRUE(std::all_of(literal.begin(), literal.end(), [](bool l) { return l; }));
}

TEST(DocsMarkdownTest, PipeTables) {
  // The second table has no outer pipes in its header, and its separator is "| |":
  // looksLikeMarkdownTableSeparator needs a pipe and nothing besides pipes, dashes, colons and
  // blanks, so dashes are not required.
  const auto lines = splitLines("intro\n| a | b |\n|:--|--:|\n| 1 | 2 |\n| 3 | 4 |\nend\nx | y\n| |\n");
  const auto tables = markdownTables(lines);
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].Line, 2);
  EXPECT_THAT(tables[0].Columns, ElementsAre("a", "b"));
  // Rows are counted from below the separator to the first line without a pipe. The header is at
  // index 1, rows start at index 3 and "end" is at index 5, which gives 2.
  EXPECT_EQ(tables[0].RowCount, 2);
  EXPECT_EQ(tables[0].Delimiter, "|");
  EXPECT_EQ(tables[1].ID, "table_2");
  EXPECT_EQ(tables[1].RowCount, 0);
  // Outer pipes and blanks are stripped before the split, so they add no empty cells, while the
  // adjacent pipes inside keep their empty cell and the columns stay aligned.
  EXPECT_THAT(splitMarkdownRow("| a || c |"), ElementsAre("a", "", "c"));
}

TEST(DocsMarkdownTest, DelimitedTables) {
  // RowCount is the number of records less the header, so a file with a header alone is a table of
  // 0 rows, not an absent table.
  EXPECT_EQ(delimitedTable("h1,h2\n", ',').at(0).RowCount, 0);
  // The quoted field holds the delimiter, doubled quotes and a line break without ending. The
  // empty line is no record, and the short record "3" counts as a row, which makes three records
  // and a RowCount of 2.
  const auto quoted = delimitedTable("a,\"b,\"\"c\"\"\nd\"\r\n\r\n1,2\n3\n", ',');
  ASSERT_EQ(quoted.size(), 1u);
  EXPECT_THAT(quoted[0].Columns, ElementsAre("a", "b,\"c\"\nd"));
  EXPECT_EQ(quoted[0].RowCount, 2);
  // delimitedTable gives no table at all when the reader reports an error, even if records were
  // read before it. A quote inside an unquoted field and a quote left open are both such errors.
  EXPECT_TRUE(delimitedTable("a,b\"c\n", ',').empty());
  EXPECT_TRUE(delimitedTable("a,\"open\n", ',').empty());
  EXPECT_TRUE(delimitedTable("", ',').empty());
  EXPECT_EQ(delimitedTable("a\tb\n1\t2\n", '\t').at(0).Delimiter, "\t");
  const CSVRecords bad = readCSV("a,b\nc,d\"e\n", ',');
  ASSERT_TRUE(bad.Error.has_value());
  // Error positions count from 1: in the second line, c,d"e, the stray quote is the fourth
  // character.
  EXPECT_EQ(bad.Error->Line, 2);
  EXPECT_EQ(bad.Error->Column, 4);
  // A lone CR is data, not a record end.
  // CR line ends are records, as spreadsheet programs read them; a CR in
  // quotes stays in its field.
  for (const char* text : {"a,b\r1,2\r", "a,b\r1,2", "a,b\r\r1,2\r", "a,b\n1,2\r", "a,b\r1,2\r\n"}) {
    // Two CRs in a row leave no empty record between them, and mixed line ends in one file read
    // the same as uniform ones.
    EXPECT_THAT(readCSV(text, ',').Records, ElementsAre(ElementsAre("a", "b"), ElementsAre("1", "2"))) << text;
  }
  // The tab is plain data here because the delimiter is a comma, and records of different lengths
  // are accepted without an error.
  EXPECT_THAT(readCSV("\"a\rb\",c\rd\te\r", ',').Records, ElementsAre(ElementsAre("a\rb", "c"), ElementsAre("d\te")));
  EXPECT_THAT(readCSV("a\tb\r1\t2\r", '\t').Records.size(), 2u);
  EXPECT_EQ(ReadMarkdown("x.csv", "a,b\r1,2\r").Markdown, "| a | b |\n| --- | --- |\n| 1 | 2 |");
}

TEST(DocsMarkdownTest, TableWriter) {
  // The second row has four cells, so the width is 4 and the header and the shorter rows are
  // padded to it. In the last row the line break becomes <br>, the pipe is escaped and the outer
  // blanks are trimmed.
  EXPECT_EQ(markdownTable({"a", "b", "c"}, {{"1", "2"}, {"1", "2", "3", "4"}, {" x\ny|z "}}),
            "| a | b | c |  |\n| --- | --- | --- | --- |\n| 1 | 2 |  |  |\n| 1 | 2 | 3 | 4 |\n| x<br>y\\|z |  |  |  |");
  // With no column names the width comes from the rows, and the header is written with empty cells
  // so that the separator still has a line above it.
  EXPECT_EQ(markdownTable({}, {{"x"}}), "|  |\n| --- |\n| x |");
  // With neither columns nor cells the width is 0, and the result is empty rather than a bare pair
  // of pipes.
  EXPECT_EQ(markdownTable({}, {{}}), "");
}

TEST(DocsStructuredTextTest, YAMLKeysAndOutline) {
  // The comment line and the "---" yield no heading, while both "name" items do, giving five. A
  // key's level comes from its indentation in blanks: two blanks before the dash give level 2, and
  // the tab before "count" adds nothing, so it is level 1.
  const std::string yaml = "name: shop\n# note: not a key\nitems:\n  - name: a\n  - name: b\n\tcount: 3\n---\n";
  const ParsedDocument doc = parseYAMLDocument(yaml);
  ASSERT_EQ(doc.Headings.size(), 5u);
  EXPECT_EQ(doc.Headings[2], (Heading{"h3", 2, "name", 4}));
  EXPECT_EQ(doc.Headings[4].Level, 1);
  const auto info = inspectStructuredText("yml", yaml);
  ASSERT_TRUE(info.has_value());
  // Headings keep repeated keys, each with its line, but the key list names "name" once, in order
  // of first appearance.
  EXPECT_THAT(info->Keys, ElementsAre("name", "items", "count"));
  // Text without a key is reported as having no structure, which callers must tell apart from an
  // info object with empty lists.
  EXPECT_FALSE(inspectStructuredText("yaml", "just text\n").has_value());
}

TEST(DocsStructuredTextTest, YAMLBlockScalarsHoldTextNotKeys) {
  // Block scalars are opened in several spellings: plain, with a chomping sign and a trailing
  // comment, behind an anchor, and as a list item without a key. Text such as "step: one" looks
  // like a key but is deeper than the key that opened the scalar. The blank line does not end the
  // scalar, so "also: text" is still content; "next" is a key again because it stands at the same
  // column as "note".
  const std::string yaml =
      "script: |\n  step: one\n\n  also: text\nfolded: >-  # note\n  a: b\nitems:\n  - note: &n |+\n"
      "      inner: text\n    next: key\n  - |\n    loose: text\n  - last: x\nend: 1\n";
  const ParsedDocument doc = parseYAMLDocument(yaml);
  std::vector<std::string> keys;
  for (const Heading& h : doc.Headings) keys.push_back(h.Text + "@" + std::to_string(h.Line));
  EXPECT_THAT(keys, ElementsAre("script@1", "folded@5", "items@7", "note@8", "next@10", "last@13", "end@14"));
  const auto chunks = ChunkDocumentResult("c.yaml", yaml, ChunkOptions{});
  // One chunk per key found, so a scalar's lines stay with their key; were "also" taken for a key,
  // the first chunk would be cut in two.
  ASSERT_EQ(chunks.Chunks.size(), 7u);
  EXPECT_EQ(chunks.Chunks[0].Content, "script: |\n  step: one\n\n  also: text");
}

TEST(DocsStructuredTextTest, XMLPathsNamespacesAndText) {
  const std::string xml =
      "<?xml version=\"1.0\"?><r:root xmlns=\"urn:d\" xmlns:r=\"urn:r\"><child>a</child><child><g>b</g></child>"
      "<![CDATA[ c ]]></r:root>";
  const auto info = inspectStructuredText("xml", xml);
  ASSERT_TRUE(info.has_value());
  // Prefixes are dropped from element names, so "r:root" gives the root "root" and the same path
  // whichever prefix a file uses.
  EXPECT_EQ(info->Root, "root");
  // The second "child" adds no path of its own, but the element inside it does: paths are distinct
  // and in order of first appearance.
  EXPECT_THAT(info->Paths, ElementsAre("/root", "/root/child", "/root/child/g"));
  // A default namespace is listed by its URI alone, a prefixed one as prefix=URI.
  EXPECT_THAT(info->Namespaces, ElementsAre("urn:d", "r=urn:r"));
  const ParsedDocument doc = parseXMLDocument(xml);
  // CDATA counts as text like any other, and its outer blanks are trimmed.
  EXPECT_THAT(doc.Lines, ElementsAre("a", "b", "c"));
  // Each path at the line where its first element opens: all on line 1 here.
  EXPECT_EQ(doc.Headings[2], (Heading{"h3", 3, "/root/child/g", 1}));
  std::string wide = "<r>";
  for (int i = 0; i < 60; ++i) wide += "<e" + std::to_string(i) + "/>";
  // The root and 60 distinct children make 61 paths, of which 50 are kept.
  EXPECT_EQ(inspectXML(wide + "</r>").Paths.size(), 50u);
  // A declared encoding of GBK makes the whole inspection yield nullopt, although the element
  // itself is plain ASCII.
  EXPECT_FALSE(inspectStructuredText("xml", "<?xml version=\"1.0\" encoding=\"GBK\"?><r/>").has_value());
}

TEST(DocsStructuredTextTest, HTMLKeepsTheTextsForm) {
  const std::string html =
      "<body><h2>Sec<small>ond</small></h2><p>This paragraph is\nwrapped over\r\nthree lines.</p>"
      "<pre>\ndef f():\n    return 1\n```\n</pre>"
      "<ul><li>one</li><li>two<ul><li>inner</li></ul></li></ul><ol><li>first</li><li>second</li></ol>"
      "<p># not a heading</p><p>- not an item</p><p>---</p></body>";
  // The line feed right after <pre> is dropped, as HTML defines, and the fence has four backticks
  // because the content holds a line of three. The renderer's own list markers stay bare, while
  // paragraph text that starts like one gets a backslash: "- not" because a blank follows the
  // dash, "---" because the same character does.
  EXPECT_EQ(renderHTMLMarkdown(html),
            "## Second\n\nThis paragraph is wrapped over three lines.\n\n"
            "````\ndef f():\n    return 1\n```\n````\n\n"
            "- one\n\n- two\n\n    - inner\n\n1. first\n\n2. second\n\n"
            "\\# not a heading\n\n\\- not an item\n\n\\---");
  // Inline elements add no blank inside a word, so "Sec" and "ond" join; the outline and the
  // rendering must agree on this text.
  EXPECT_EQ(htmlOutline(html).front().Text, "Second");
}

TEST(DocsStructuredTextTest, TableCellsKeepTheirRowsWhole) {
  // A CR before an LF is skipped and the LF writes the break, so CRLF gives one <br>, not two; a
  // lone CR gives its own.
  EXPECT_EQ(markdownTable({"a", "b"}, {{"x\r\ny", "p\rq"}}), "| a | b |\n| --- | --- |\n| x<br>y | p<br>q |");
}

TEST(DocsStructuredTextTest, HTMLRendering) {
  const std::string html =
      "<html><head><title>Shop &amp; Co</title><style>p{}</style></head><body><h1>Welcome</h1><p>Hello&nbsp;there"
      "</p><h2>Prices</h2><table><tr><th>Item</th><th>Cost</th></tr><tr><td>Pen</td><td>2</td></tr>"
      "<tr><td>Ink</td><td>3</td></tr></table><table><tr></tr></table>"
      "<p><a href=\"https://x.test/a\">More</a></p><a href='https://x.test/a'>More</a><a href=\"  \">blank</a>"
      "<a href=\"https://y.test\"></a></body></html>";
  const auto info = inspectStructuredText("html", html);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Title, "Shop & Co");
  // The title is reported by itself and is not among the paths, which list the body's headings
  // with one hash per level.
  EXPECT_THAT(info->Paths, ElementsAre("# Welcome", "## Prices"));
  // Links are distinct pairs of text and target. The repeated "More" is listed once, a blank href
  // is left out, and a link without text is listed by its target alone.
  EXPECT_THAT(info->Links, ElementsAre("More -> https://x.test/a", "https://y.test"));
  // The link with the blank href still gives its text to the page, and the two inline anchors
  // after the paragraph run together as "Moreblank" since no blank parts them. The table without
  // cells gets neither a heading nor a number.
  EXPECT_EQ(renderHTMLMarkdown(html),
            "# Shop & Co\n\n# Welcome\n\nHello there\n\n## Prices\n\n"
            "## Table 1\n\n| Item | Cost |\n| --- | --- |\n| Pen | 2 |\n| Ink | 3 |\n\n"
            "More\n\nMoreblank\n\n## Links\n\n"
            "- More -> https://x.test/a\n- https://y.test");
  const ParsedDocument doc = parseHTMLDocument(html);
  ASSERT_EQ(doc.Tables.size(), 1u);
  EXPECT_EQ(doc.Tables[0].Delimiter, "html");
}

TEST(DocsStructuredTextTest, HTMLIsRenderedWholeInDocumentOrder) {
  // Every line is kept, repeated ones too, and each heading stands above its
  // own section; a heading's link is listed, its text given once.
  std::string html = "<title>Manual</title><h1>Fit</h1><p>Tighten the bolt.</p><h2><a href='/c'>Check</a></h2>"
                     "<p>Tighten the bolt.</p><h1>Part <h2>inner</h2></h1>";
  for (int i = 0; i < 100; ++i) html += "<p>line " + std::to_string(i) + "</p>";
  const std::string md = renderHTMLMarkdown(html);
  EXPECT_TRUE(md.starts_with("# Manual\n\n# Fit\n\nTighten the bolt.\n\n## Check\n\nTighten the bolt.\n\n"))
      << md;
  EXPECT_NE(md.find("\n\nline 99\n\n## Links\n\n- Check -> /c"), std::string::npos) << md;
  // Two equal paragraphs plus the 100 numbered lines make 102: repeats are kept, and headings and
  // the title are not counted as text lines.
  EXPECT_EQ(htmlTextLines(html).size(), 102u);
  // The h2 nested in the h1 is a heading of its own, so "Part" ends where "inner" begins; the
  // title is not in the outline.
  EXPECT_THAT(htmlOutline(html), ::testing::SizeIs(4));
  // Each heading's section begins at its line of that text; one inside a
  // table stands where the table does.
  auto firsts = [](std::string_view page) {
    std::vector<std::string> out;
    for (const Chunk& c : ChunkDocumentResult("m.html", page, ChunkOptions{}).Chunks) {
      out.push_back(c.ID + ":" + c.Content.substr(0, c.Content.find('\n')));
    }
    return out;
  };
  // The title line comes before the first heading, so it forms the preamble.
  EXPECT_THAT(firsts(html), ElementsAre("preamble:# Manual", "h1:# Fit", "h2:## Check", "h3:# Part", "h4:## inner"));
  // Without a title there is no preamble. The heading in the cell keeps its place in the numbering
  // as h2, but its chunk opens at the table's line because the cell has no line of its own.
  EXPECT_THAT(firsts("<h1>Top</h1><p>a</p><table><tr><th>k</th></tr><tr><td><h3>In cell</h3></td></tr></table>"
                     "<h2>After</h2><p>b</p>"),
              ElementsAre("h1:# Top", "h2:## Table 1", "h3:## After"));
}

TEST(DocsStructuredTextTest, HTMLIsReadAsAParserBuildsIt) {
  const std::string html =
      "<title>Stock</title><!-- <h2>Old section</h2> --><h1>Inventory</h1><script>var s = '<h3>x</h3>';</script>"
      "<table><tr><th>Item</th><th>Details</th></tr>"
      "<tr><td>Chair</td><td><table><tr><th>Colour</th></tr><tr><td>Grey</td></tr></table></td></tr>"
      "<tr><td>Desk</td><td>Oak &amp; steel</td></tr></table><p>Caf&eacute; <a href=' /menu '>menu</a></p>";
  const ParsedDocument doc = parseHTMLDocument(html);
  // Headings inside comments and scripts are not elements, so "Inventory" is the single one.
  ASSERT_EQ(doc.Headings.size(), 1u);
  // At its line of the page's Markdown, below the title.
  EXPECT_EQ(doc.Headings[0], (Heading{"h1", 1, "Inventory", 3}));
  ASSERT_EQ(doc.Tables.size(), 2u);
  // Tables are numbered in the order they open, so the outer one is table_1 although the inner one
  // closes first. The cell that held the inner table carries a reference to its id, and the inner
  // rows are not repeated there.
  EXPECT_EQ(doc.Tables[0].ID, "table_1");
  EXPECT_THAT(doc.Tables[0].Columns, ElementsAre("Item", "Details"));
  EXPECT_EQ(doc.Tables[0].RowCount, 2);
  EXPECT_THAT(doc.Tables[0].Rows, ElementsAre(ElementsAre("Chair", "[table_2]"), ElementsAre("Desk", "Oak & steel")));
  EXPECT_EQ(doc.Tables[1].ID, "table_2");
  EXPECT_THAT(doc.Tables[1].Rows, ElementsAre(ElementsAre("Grey")));
  // The tables' text stands in the tables alone.
  EXPECT_THAT(htmlTextLines(html), ElementsAre("Caf\xC3\xA9 menu"));
  EXPECT_EQ(renderHTMLMarkdown(html),
            "# Stock\n\n# Inventory\n\n## Table 1\n\n| Item | Details |\n| --- | --- |\n| Chair | [table_2] |\n"
            "| Desk | Oak & steel |\n\n## Table 2\n\n| Colour |\n| --- |\n| Grey |\n\nCaf\xC3\xA9 menu\n\n## Links\n\n"
            "- menu -> /menu");
  // Blanks around the href and inside the quotes are trimmed before the link is listed.
  EXPECT_THAT(htmlLinks(html), ElementsAre("menu -> /menu"));
  EXPECT_EQ(cleanHTMLText("  a <b>bold</b>&nbsp;move "), "a bold move");
}

// A page read in the charset it declares; one whose bytes are UTF-8, or
// that declares none, is read as it is.
TEST(DocsHTMLTest, PagesAreReadInTheirDeclaredCharset) {
  struct Case {
    std::string page, shown;
  };
  // The third case declares iso-8859-1 but expects byte 80 as the euro sign, which is its
  // windows-1252 meaning, the one browsers use for that label. In the last case the bytes already
  // form valid UTF-8, so the declared charset must not be applied; doing so would garble the
  // accented letter.
  const std::vector<Case> cases = {
      {"<html><head><meta charset=\"gbk\"></head><body><p>\xD6\xD0\xCE\xC4</p></body></html>", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=GB2312\"></head><body><p>"
       "\xD6\xD0\xCE\xC4</p></body></html>",
       "\xE4\xB8\xAD\xE6\x96\x87"},
      {"<meta charset='iso-8859-1'><p>caf\xE9 \x80</p>", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"<meta charset=\"shift_jis\"><p>\x93\xFA\x96\x7B</p>", "\xE6\x97\xA5\xE6\x9C\xAC"},
      // Already UTF-8 whatever it declares.
      {"<meta charset=\"gbk\"><p>caf\xC3\xA9</p>", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    // Rendering, reading and validation are checked on the same page because they must agree: a
    // page that can be shown must not be refused by Validate.
    EXPECT_EQ(renderHTMLMarkdown(c.page), c.shown) << c.page;
    EXPECT_EQ(ReadMarkdown("p.html", c.page).Markdown, c.shown) << c.page;
    EXPECT_TRUE(Validate(namedDocument("p.html", c.page)).Valid) << c.page;
  }
  // Undeclared bytes that are no UTF-8 stay invalid.
  EXPECT_FALSE(Validate(namedDocument("p.html", "<p>caf\xE9</p>")).Valid);
  // An unknown charset name counts as no declaration, so the bytes stay as they are and remain
  // invalid UTF-8.
  EXPECT_FALSE(Validate(namedDocument("p.html", "<meta charset=\"no-such\"><p>caf\xE9</p>")).Valid);
}

TEST(DocsParseTest, DispatchByType) {
  EXPECT_EQ(parseDocument("a.yml", "k: v\n").Headings.size(), 1u);
  // JSON text is kept as it stands, and its lines still go through a heading scan, so the "# x"
  // line gives one heading.
  const ParsedDocument json = parseDocument("a.json", "{\n# x\n}");
  EXPECT_EQ(json.Text, "{\n# x\n}");
  EXPECT_EQ(json.Headings.size(), 1u);
  EXPECT_EQ(parseDocument("t.csv", "a,b\n1,2\n").Tables.at(0).Delimiter, ",");
  // Malformed input costs the table, not the parse: the document comes back with an empty table
  // list.
  EXPECT_TRUE(parseDocument("t.tsv", "a,b\"\n").Tables.empty());
  for (const char* path : {"x.docx", "x.xlsx", "x.pptx"}) {
    const ParsedDocument d = parseDocument(path, "not a zip");
    // Bytes that are no Office container give an entirely empty document instead of an exception.
    EXPECT_TRUE(d.Text.empty() && d.Lines.empty() && d.Headings.empty() && d.Tables.empty()) << path;
  }
}

TEST(DocsInspectTest, TitlesAndChunkCounts) {
  const InspectResult empty = Inspect("/w/notes.md", "");
  EXPECT_EQ(empty.File.LineCount, 0);
  EXPECT_EQ(empty.Summary.Title, "notes");
  // With no content to take a title from, the file name without its extension serves, at a low
  // confidence and with NeedsLLM set.
  EXPECT_EQ(empty.Summary.TitleSource, "filename");
  EXPECT_DOUBLE_EQ(empty.Summary.TitleConfidence, 0.4);
  EXPECT_EQ(empty.Summary.ChunkCount, 0);
  EXPECT_TRUE(empty.Summary.NeedsLLM);

  const InspectResult md = Inspect("g.md", "## Intro\n\n# Main title -\n");
  // The first level 1 heading wins over an earlier level 2 one. The trailing dash is cleaned from
  // the title, while the outline keeps the heading's text as written.
  EXPECT_EQ(md.Summary.Title, "Main title");
  EXPECT_EQ(md.Summary.TitleSource, "markdown_h1");
  EXPECT_EQ(md.Outline[1].Text, "Main title -");
  EXPECT_FALSE(md.Summary.NeedsLLM);

  // The default piece is 4000 characters, so 9000 make pieces of 4000, 4000 and 1000, and exactly
  // 4000 stay in one.
  EXPECT_EQ(Inspect("t.txt", std::string(9000, 'x')).Summary.ChunkCount, 3);
  EXPECT_EQ(Inspect("t.txt", std::string(4000, 'x')).Summary.ChunkCount, 1);
  // A first text line that is a URL gives an empty title; neither the second line nor the file
  // name takes its place.
  EXPECT_EQ(Inspect("t.txt", "\n  https://x.test/a  \nsecond").Summary.Title, "");
  // The last extension alone is removed, and a name whose one dot comes first is kept whole.
  EXPECT_EQ(Inspect("a/name.tar.gz", "").Summary.Title, "name.tar");
  EXPECT_EQ(Inspect("a/.env", "").Summary.Title, ".env");
  EXPECT_EQ(cleanTitleCandidate("  -| a   b  , ", 120), "a b");
  EXPECT_EQ(cleanTitleCandidate(std::string(130, 'y'), 120), std::string(120, 'y'));
}

TEST(DocsChunkTest, HeadingAndFixedSplitters) {
  const std::string md = "pre\n\n\n\n# A\na\n### B\nb\n## C\nc\n";
  const ChunkResult all = ChunkDocumentResult("g.md", md, {});
  ASSERT_EQ(all.Chunks.size(), 4u);
  // The lines before the first heading are a chunk of their own.
  EXPECT_EQ(all.Chunks[0].ID, "preamble");
  EXPECT_EQ(all.Chunks[0].Kind, "preamble");
  EXPECT_EQ(all.Chunks[0].LineStart, 1);
  EXPECT_EQ(all.Chunks[0].LineEnd, 4);
  // Four lines joined by three line feeds: "pre" and the three blank lines before the heading.
  EXPECT_EQ(all.Chunks[0].Content, "pre\n\n\n");
  // Lines before the first heading that are all blank make no preamble.
  EXPECT_EQ(ChunkDocumentResult("g.md", "\n  \n# A\na", {}).Chunks.at(0).ID, "h1");
  const std::vector<Chunk> r(all.Chunks.begin() + 1, all.Chunks.end());
  EXPECT_EQ(r[0].ID, "h1");
  EXPECT_EQ(r[0].LineStart, 5);
  EXPECT_EQ(r[0].LineEnd, 6);
  // A heading's section ends at the next heading of any level, so "### B" is a chunk beside "# A"
  // and not inside it.
  EXPECT_EQ(r[1].Level, 3);
  EXPECT_EQ(r[2].LineEnd, 10);
  EXPECT_EQ(r[2].Content, "## C\nc");
  // The preamble takes its place under the limit.
  const ChunkResult two = ChunkDocumentResult("g.md", md, {"auto", 4000, false, 2});
  ASSERT_EQ(two.Chunks.size(), 2u);
  EXPECT_EQ(two.Chunks[1].ID, "h1");
  EXPECT_TRUE(two.Limited);
  // Limited means that something was left out: a limit equal to the number of chunks does not set
  // it.
  EXPECT_FALSE(ChunkDocumentResult("g.md", md, {"auto", 4000, false, 4}).Limited);

  const ChunkResult fixed = ChunkDocumentResult("t.txt", std::string(9000, 'x'), {});
  ASSERT_EQ(fixed.Chunks.size(), 3u);
  EXPECT_EQ(fixed.Chunks[2].CharCount, 1000);
  EXPECT_EQ(fixed.Chunks[0].Title, "txt chunk 1");
  EXPECT_EQ(fixed.Chunks[0].Preview.size(), 180u);
  const ChunkResult limited = ChunkDocumentResult("t.txt", std::string(9000, 'x'), {"auto", 4000, false, 2});
  EXPECT_EQ(limited.Chunks.size(), 2u);
  EXPECT_TRUE(limited.Limited);
  // Strategy names are case-sensitive, and one that is unknown or does not fit the type falls back
  // to fixed pieces instead of failing.
  EXPECT_EQ(ChunkDocumentResult("g.md", md, {"Auto", 4000, false, 0}).Chunks.at(0).Kind, "fixed");
  EXPECT_EQ(ChunkDocumentResult("g.md", md, {"sheet", 4000, false, 0}).Chunks.at(0).Kind, "fixed");

  // Characters, not bytes.
  const Chunk zh = buildChunk("c", "t", "fixed", 0, 0, 0, "\xE4\xB8\xAD");
  EXPECT_EQ(zh.CharCount, 1);
  EXPECT_EQ(zh.TokenEstimate, 1);
  EXPECT_EQ(buildChunk("c", "t", "fixed", 0, 0, 0, "").TokenEstimate, 0);

  // A heading beyond the lines yields nothing but counts against the limit.
  const ChunkResult beyond = chunksByHeadingLimited({"x"}, {{"h1", 1, "far", 9}, {"h2", 1, "x", 1}, {"h3", 1, "x", 1}}, 2);
  ASSERT_EQ(beyond.Chunks.size(), 1u);
  EXPECT_EQ(beyond.Chunks[0].ID, "preamble");
  EXPECT_TRUE(beyond.Limited);
}

// A section longer than --max-chars comes in pieces cut at line ends (a
// longer line inside), each piece's id read back under that chunking, the
// section's own id as the whole section.
TEST(DocsChunkTest, LongSectionsComeInPiecesThatReadBack) {
  const std::string line(30, 'w');
  const std::string md = "# Top\n" + line + "\n" + line + "\n" + line + "\n" + std::string(70, 'z') + "\n## Small\nok\n";
  // The options in order: strategy, characters per piece, manifest (no content), and a limit on
  // the number of chunks where 0 means none.
  const ChunkOptions fifty{"heading", 50, false, 0};
  const ChunkResult r = ChunkDocumentResult("g.md", md, fifty);
  std::vector<std::tuple<std::string, std::string, std::int64_t, std::int64_t>> got;
  for (const Chunk& c : r.Chunks) {
    EXPECT_LE(c.CharCount, 50) << c.ID;
    got.emplace_back(c.ID, c.Kind, c.LineStart, c.LineEnd);
    // Piece ids depend on the piece size, so they must be extracted with the options that produced
    // them.
    const Extracted back = ExtractTarget("g.md", md, c.ID, fifty);
    ASSERT_TRUE(back.Found) << c.ID;
    EXPECT_EQ(back.Chunk.Content, c.Content) << c.ID;
  }
  using Row = std::tuple<std::string, std::string, std::int64_t, std::int64_t>;
  EXPECT_THAT(got, ElementsAre(Row{"h1_part1", "heading", 1, 2}, Row{"h1_part2", "part", 3, 3},
                               Row{"h1_part3", "part", 4, 4}, Row{"h1_part4", "part", 5, 5},
                               Row{"h1_part5", "part", 5, 5}, Row{"h2", "heading", 6, 7}));
  EXPECT_EQ(r.Chunks[0].Content, "# Top\n" + line);
  EXPECT_EQ(r.Chunks[3].Content + r.Chunks[4].Content, std::string(70, 'z'));
  // The outline's id is the whole section.
  EXPECT_EQ(ExtractTarget("g.md", md, "h1", fifty).Chunk.Content,
            "# Top\n" + line + "\n" + line + "\n" + line + "\n" + std::string(70, 'z'));
  // The limit counts pieces, not sections: both chunks here come from the first section.
  EXPECT_EQ(ChunkDocumentResult("g.md", md, {"heading", 50, false, 2}).Chunks.size(), 2u);
}

// A CSV's pieces end at row ends, a quoted line break inside its row, and
// every piece opens with the header.
TEST(DocsChunkTest, DelimitedPiecesKeepRowsWholeUnderTheHeader) {
  const std::string csv = "id,note\n1,plain\n2,\"two\nlines\"\n3,third row\n4,four\n";
  const ChunkOptions small{"auto", 34, false, 0};
  const ChunkResult r = ChunkDocumentResult("d.csv", csv, small);
  std::vector<std::string> contents;
  for (const Chunk& c : r.Chunks) {
    contents.push_back(c.Content);
    EXPECT_EQ(ExtractTarget("d.csv", csv, c.ID, small).Chunk.Content, c.Content) << c.ID;
  }
  // The header and first two rows take 8 + 8 + 13 = 29 characters; the third row would add 12 and
  // pass 34, so it opens the next piece. That piece counts the repeated header too: 8 + 12 + 7 =
  // 27.
  EXPECT_THAT(contents, ElementsAre("id,note\n1,plain\n2,\"two\nlines\"", "id,note\n3,third row\n4,four\n"));
  // Line numbers are those of the piece's own rows in the source; the header repeated above them
  // is not counted.
  EXPECT_EQ(r.Chunks[1].LineStart, 5);
  EXPECT_EQ(r.Chunks[1].LineEnd, 6);
  // The id carries the piece size, so the same number under another size cannot be taken for this
  // piece.
  EXPECT_EQ(r.Chunks[0].ID, "chunk_1_max34");
  const ChunkResult one = ChunkDocumentResult("d.csv", csv, {"auto", 34, false, 1});
  EXPECT_EQ(one.Chunks.size(), 1u);
  EXPECT_TRUE(one.Limited);
}

TEST(DocsChunkTest, PDFPagesAndLimits) {
  // The second stream draws no text. It gets no chunk and no page number, so the text of the third
  // stream is page 2.
  const std::string pdf = "stream\nBT (one) Tj ET\nendstream\nstream\nq Q\nendstream\nstream\nBT (two) Tj ET\nendstream"
                          "\nstream\nBT (three) Tj ET\nendstream";
  const ChunkResult all = ChunkDocumentResult("r.pdf", pdf, {});
  ASSERT_EQ(all.Chunks.size(), 3u);
  EXPECT_EQ(all.Chunks[1].ID, "page_2");
  EXPECT_EQ(all.Chunks[1].Content, "two");
  const ChunkResult one = ChunkDocumentResult("r.pdf", pdf, {"auto", 4000, false, 1});
  EXPECT_EQ(one.Chunks.size(), 1u);
  EXPECT_TRUE(one.Limited);
  EXPECT_FALSE(ChunkDocumentResult("r.pdf", "stream\nBT (one) Tj ET\nendstream", {"auto", 4000, false, 1}).Limited);
  // A manifest leaves the content out but keeps the preview, so a reader can choose a page and
  // extract it by id.
  const ChunkResult manifest = ChunkDocumentResult("r.pdf", pdf, {"auto", 4000, true, 0});
  EXPECT_TRUE(manifest.Chunks[0].Content.empty());
  EXPECT_EQ(manifest.Chunks[0].Preview, "one");
  EXPECT_EQ(ExtractPage("r.pdf", pdf, 3).Chunk.Content, "three");
  // Read heads each page with the number chunk and extract give it.
  EXPECT_TRUE(ReadMarkdown("r.pdf", pdf).Markdown.starts_with("## 第 1 页\n\none\n\n## 第 2 页\n\ntwo\n\n## 第 3 页"))
      << ReadMarkdown("r.pdf", pdf).Markdown;
  EXPECT_FALSE(ExtractPage("r.pdf", pdf, 4).Found);
  EXPECT_FALSE(ExtractPage("r.pdf", pdf, 0).Found);
  // The file name decides the type: the same bytes under a .docx name have no pages to extract.
  EXPECT_FALSE(ExtractPage("r.docx", pdf, 1).Found);
}

TEST(DocsExtractTest, TargetsAreTrimmedAndCaseSensitive) {
  const std::string md = "# One\nx\n# Two\ny\n";
  EXPECT_EQ(ExtractTarget("g.md", md, " h2 ", {}).Chunk.Title, "Two");
  EXPECT_FALSE(ExtractTarget("g.md", md, "H2", {}).Found);
  EXPECT_FALSE(ExtractTarget("g.md", md, "  ", {}).Found);
  // Unlike ExtractTarget, a lookup by name ignores case, for a heading's title and for an id
  // alike.
  EXPECT_EQ(ExtractNamedChunk("g.md", md, "two", {}).Chunk.ID, "h2");
  EXPECT_EQ(ExtractNamedChunk("g.md", md, "H1", {}).Chunk.ID, "h1");
  // Under the default piece size a fixed chunk's id is the bare "chunk_1", without a size suffix.
  EXPECT_EQ(ExtractTarget("t.txt", "plain", "chunk_1", {}).Chunk.Content, "plain");
}

}  // namespace
}  // namespace sellbox::docs
