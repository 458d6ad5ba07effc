/*
 * Checks the Markdown scanning helpers and the two table readers against small hand-written
 * reports. The first two tests call the helpers on strings in memory; the third writes a report to
 * a temporary directory and reads it back through the path-based readers. Expected values are
 * literal, so line indexes, cell types and row order are part of what is fixed here. The report
 * writer reuses one file name per directory, so the order of writes and reads in the third test
 * matters.
 */
#include "competitoranalysis/report/report_markdown.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>

#include "competitoranalysis/shared/fileops.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::competitoranalysis {
namespace {

using json = nlohmann::json;

// A second call with the same directory replaces the first report, as the name is fixed. EXPECT is
// used because ASSERT macros can't return from a function that yields a value.
std::string writeReport(const strutil::ScopedTempDir& dir, const std::string& text) {
  std::string path = (std::filesystem::path(dir.path()) / "report.md").string();
  EXPECT_TRUE(writeFileAtomicContext(ctx::Context::Background(), path, text, 0600));
  return path;
}

TEST(MarkdownScan, TablesHeadingsSectionsAndFences) {
  const std::vector<std::string> lines = markdownLines(
      "| a | b |\n|---|:--:|\n| 1 | 2 |\n| 3 | 4 |\n| c |\n|--|\n\ntext\n| x |\n| y |\n"
      "```md\n| in | fence |\n|---|---|\n```\n| h |\n|-|");
  auto tables = findMarkdownTables(lines);
  ASSERT_EQ(tables.size(), 1u);  // the second header follows directly: more rows of the first
  EXPECT_EQ(tables[0].start, 0);
  EXPECT_EQ(tables[0].end, 6);

  // Level 0 means no heading: no space after the marks, seven marks, or marks without text.
  // Leading spaces and a tab after the mark are accepted.
  for (auto [line, level] : std::vector<std::pair<const char*, int>>{
           {"## 标题", 2}, {"  ### x", 3}, {"#abc", 0}, {"####### seven", 0}, {"###", 0}, {"#\tx", 1}}) {
    EXPECT_EQ(headingLevel(line), level) << line;
  }
  const std::string doc = "# Top\n## A 目标\nbody\n### deeper\nmore\n## B\nafter\n```\n## A 目标 in code\n```";
  // The text starts after the matching heading, keeps the deeper heading, and stops at "## B",
  // which has the same level.
  EXPECT_EQ(sectionText(doc, re2::RE2("(?m)^#{1,6}\\s+.*目标")), "body\n### deeper\nmore");
  EXPECT_EQ(sectionText("```\n## 目标\n```\nplain", re2::RE2("(?m)^#{1,6}\\s+.*目标")), "");
  auto s = markdownHeadingSection(markdownLines(doc), "B");
  EXPECT_EQ(s.start, 5);
  EXPECT_EQ(s.end, 10);
  auto any = markdownHeadingSectionAny(markdownLines("## 跨平台分析\n## 跨平台参考\n"), {"跨平台参考", "跨平台分析"});
  EXPECT_EQ(any.start, 1);
}

TEST(MarkdownScan, CellsLinksAndNumbers) {
  EXPECT_EQ(splitMarkdownTableRow(""), std::vector<std::string>{""});
  EXPECT_EQ(splitMarkdownTableRow("| a | b |"), (std::vector<std::string>{"a", "b"}));
  // An escaped pipe stays inside its cell, a doubled backslash becomes one, and a backslash before
  // another character is kept.
  EXPECT_EQ(splitMarkdownTableRow(R"(| a\|b | c\\d | e\x |)"), (std::vector<std::string>{"a|b", "c\\d", "e\\x"}));
  EXPECT_EQ(normalizedMarkdownHeader("**店 内 排名**"), "店内排名");
  EXPECT_EQ(normalizedMarkdownHeader("[`链接`](https://x.example/a)"), "链接");
  EXPECT_EQ(markdownLinkTarget("[看](https://a.example/p)"), "https://a.example/p");
  EXPECT_EQ(markdownLinkTarget(" https://a.example/p "), "https://a.example/p");
  // A relative target isn't taken out of its link; the cell comes back as written.
  EXPECT_EQ(markdownLinkTarget("[看](./p.html)"), "[看](./p.html)");
  EXPECT_EQ(markdownDisplayText("[看](./p.html)"), "[看](./p.html)");
  // Text that isn't a plain number stays a string, including a thousands comma, a percent sign and
  // twenty nines, which exceed 64 bits.
  for (auto [cell, want] : std::vector<std::pair<const char*, json>>{{"1", 1},
                                                                     {"1.0", 1.0},
                                                                     {"#1", "#1"},
                                                                     {"1,200", "1,200"},
                                                                     {"", ""},
                                                                     {" -7 ", -7},
                                                                     {"1e3", 1000.0},
                                                                     {"12%", "12%"},
                                                                     {"99999999999999999999", "99999999999999999999"}}) {
    json got = markdownNumericCell(cell);
    EXPECT_EQ(got, want) << cell;
    // The json type compares 1 and 1.0 as equal, so the type is checked separately to tell
    // integers from floats.
    EXPECT_EQ(got.type(), want.type()) << cell;
  }
  EXPECT_TRUE(markdownNumericCell("Inf").is_number_float());
  EXPECT_EQ(markdownWorkbookRow({"plain", "[店](https://s.example/)", "https://s.example/"}),
            (MarkdownRow{"plain", "店 (https://s.example/)", "https://s.example/"}));
}

TEST(MarkdownReaders, TopProductsAndCrossPlatform) {
  strutil::ScopedTempDir dir;
  const std::string path = writeReport(dir,
                                       "# R\n## 1. 高订单指数 Top5 商品（本期）\n"
                                       "| **排名** | 店铺 | 商品 | 起草订单指数 | 链接 |\n|---|---|---|---|---|\n"
                                       "| 1 | [Acme](https://a.example/) | Lamp | 1,234 | [看](https://a.example/p1) |\n"
                                       "| 2 | short |\n"
                                       "|  |  |  |  |  |\n"
                                       "### inside\n| 排名 | 店铺 | 商品 | 起草订单指数 |\n|---|---|---|---|\n| 9 | x | y | 1 |\n"
                                       "## 跨平台分析\n| 维度 | 分析 |\n|---|---|\n| 价格 | 低 |\n\n"
                                       "| 平台优势/做法 | 可借鉴动作 |\n|---|---|\n| a | b |\n"
                                       "## 跨平台参考\n| 平台 | 参考对象 | 代表商品 | 价格/销量信号 | 服务/信任特点 | 可借鉴动作 | 链接 |\n"
                                       "|---|---|---|---|---|---|---|\n");
  auto top = reportTopProductRowsFromMarkdown(ctx::Context::Background(), path);
  ASSERT_TRUE(top && top->found);
  // The two-cell row and the table under "### inside" add no row, while the row of blank cells is
  // kept as six empty strings.
  ASSERT_EQ(top->rows.size(), 3u);
  EXPECT_EQ(top->rows[1], (MarkdownRow{1, "", "Acme", "Lamp", "1,234", "https://a.example/p1"}));
  EXPECT_EQ(top->rows[2], (MarkdownRow{"", "", "", "", "", ""}));

  // The recognised structured table has no rows: the copied tables of the
  // first section found in list order are not read, as 跨平台参考 wins.
  auto cross = reportCrossPlatformRowsFromMarkdown(ctx::Context::Background(), path);
  ASSERT_TRUE(cross);
  // A readable report without usable rows is a success with found unset, unlike the missing file
  // at the end, which is an error.
  EXPECT_FALSE(cross->found);

  // This overwrites the report used above, so the earlier reads have to come first.
  const std::string copied = writeReport(dir,
                                         "## 跨平台分析\n| 维度 | 分析 |\n|---|---|\n| 价格 | [低](https://m.example/) |\n\n"
                                         "| 平台优势/做法 | 可借鉴动作 |\n|---|---|\n| a |\n");
  cross = reportCrossPlatformRowsFromMarkdown(ctx::Context::Background(), copied);
  ASSERT_TRUE(cross && cross->found);
  // Tables are copied without their separator lines, with an empty row between them, and the short
  // row keeps its single cell.
  EXPECT_EQ(cross->rows, (std::vector<MarkdownRow>{{"维度", "分析"},
                                                   {"价格", "低 (https://m.example/)"},
                                                   {},
                                                   {"平台优势/做法", "可借鉴动作"},
                                                   {"a"}}));

  auto missing = reportTopProductRowsFromMarkdown(ctx::Context::Background(), path + ".none");
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace sellbox::competitoranalysis
