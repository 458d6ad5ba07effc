#include "render/markdown_budget.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "errors/test_support.hpp"

namespace sellbox::render {
namespace {

std::string budgetRepeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Small inputs that ask for a huge tree are refused by name, whatever their
// bytes; ordinary reports, tables and lists pass.
TEST(MarkdownBudget, RefusesTreesOverTheBudgetAndPassesReports) {
  const MarkdownBudget small{.maxBytes = 1 << 20,
                             .maxMarks = 100,
                             .maxNodes = 200,
                             .maxAddressBytes = 1000,
                             .maxCells = 50,
                             .maxColumns = 8,
                             .maxDepth = 4};
  const std::string wideHeader = "|" + budgetRepeat("a|", 9) + "\n";
  struct Case {
    const char* name;
    std::string markdown;
    const char* refused;  // a part of the message, or nullptr when it fits
  } cases[] = {
      {"report", "# T\n\n## A\n\n- [x](https://a.example/) **b** _c_\n\n| a | b |\n|---|---|\n| 1 | 2 |\n", nullptr},
      {"brackets", budgetRepeat("[", 101), "inline marks than the 100 a report may hold (line 1)"},
      {"emphasis over lines", budgetRepeat("*a\n", 101), "inline marks than the 100 a report may hold (line 101)"},
      {"quotes", budgetRepeat(">", 5) + " deep", "nesting levels than the 4"},
      {"indented list", budgetRepeat(" ", 10) + "- x", "nesting levels than the 4"},
      {"wide table", wideHeader, "table columns than the 8"},
      // A row's pipes, its outer ones too, count as its columns: 4 a row here.
      {"long table", "| a | b |\n|---|---|\n" + budgetRepeat("| 1 | 2 |\n", 16), "table cells than the 50 a report may hold (line 13)"},
      {"rows at the header's width", "|a|b|c|d|e|\n" + budgetRepeat("x|\n", 8), "table cells than the 50 a report may hold (line 8)"},
      {"tables apart", budgetRepeat("| a | b |\n\n", 16), "table cells than the 50"},
      {"bytes", std::string((1 << 20) + 1, 'a'), "over the 1048576 bytes"},
      {"backslash escapes", budgetRepeat("\\\\", 51), "inline marks than the 100"},
      // Every kind of node counts toward the one total, the line named where it ran out.
      {"short paragraphs", budgetRepeat("a\n\n", 201), "nodes (lines, blocks, marks, links and table cells) than the 200 a report may hold (line 401)"},
      {"lines of one paragraph", budgetRepeat("a\n", 201), "nodes (lines, blocks, marks, links and table cells) than the 200"},
      {"lines ended by CR", budgetRepeat("a\r\r", 201), "(line 401)"},
      {"lines ended by CR LF", budgetRepeat("a\r\n", 201), "(line 201)"},
      {"headings", budgetRepeat("# a\n", 201), "nodes"},
      {"list items: a list, an item and a line each", budgetRepeat("- a\n", 67), "nodes (lines, blocks, marks, links and table cells) than the 200 a report may hold (line 67)"},
      {"quotes: a node a level", budgetRepeat("> > > a\n", 51), "nodes (lines, blocks, marks, links and table cells) than the 200 a report may hold (line 51)"},
      {"links: the link and its text", budgetRepeat("http://a.io www.b.io ", 50), "nodes"},
      {"list markers nest", "- - - - - a", "nesting levels than the 4"},
      {"ordered markers nest", "1. 2) 3. 4. 5. a", "nesting levels than the 4"},
      {"addresses on a long line", "a@b.cd x@y.zz " + std::string(500, 'w'), "e-mail address bytes (addresses times the length of their line) than the 1000"},
      // Not markers: a number without a blank after it, bold at a line's start.
      {"marker look-alikes", budgetRepeat("-5% 2.5 **b**\n", 20), nullptr},
      {"addresses on short lines", budgetRepeat("a@b.cd\n", 60), nullptr},
  };
  for (const Case& c : cases) {
    auto r = CheckMarkdownBudget(c.markdown, small);
    if (c.refused == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_THAT(r, errors::HasReason("input_limit_exceeded")) << c.name;
    EXPECT_EQ(r.error().Find()->Subreason, "markdown_budget_exceeded");
    EXPECT_THAT(r.error().Text(), ::testing::HasSubstr(c.refused)) << c.name;
  }
  EXPECT_TRUE(CheckMarkdownBudget(budgetRepeat("word ", 100000)));
}

}  // namespace
}  // namespace sellbox::render
