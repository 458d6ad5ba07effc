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
  const MarkdownBudget small{.maxBytes = 1 << 20, .maxMarks = 100, .maxCells = 50, .maxColumns = 8, .maxDepth = 4};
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
