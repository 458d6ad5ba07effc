/*
 * Pins down what the three report patterns match and, just as much, what they must leave alone.
 * Each test feeds small strings to RE2 the way a caller would: a global replace for unsafe
 * characters and a partial match for the other two.
 */
#include "app/competitor/report/report_file_patterns.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <string>

namespace sellbox::app::competitor {
namespace {

// RE2 does not throw on a bad pattern but only records the error, so ok() has to be asked.
TEST(CompetitorTablesReportFileTest, EveryPatternCompiles) {
  for (const re2::RE2* re : {&reportUnsafeCharsPattern(), &reportReservedNamePattern(),
                             &reportTopHeadingPattern()}) {
    EXPECT_TRUE(re->ok()) << re->pattern() << ": " << re->error();
  }
}

// The control-character case passes its length, 7, because the embedded NUL would otherwise end
// the string after "a". Its literal is split before "d", or the escape \x1f would take that letter
// as another hex digit.
TEST(CompetitorTablesReportFileTest, UnsafeCharactersBecomeSpaces) {
  struct Case {
    std::string title, want;
  } cases[] = {
      {R"(a\b/c:d*e?f"g<h>i|j)", "a b c d e f g h i j"},
      {std::string("a\0b\tc\x1f"
                   "d",
                   7),
       "a b c d"},
      // DEL, non-ASCII text, dots and spaces are kept.
      {"竞品 v1.2\x7f é", "竞品 v1.2\x7f é"},
  };
  for (Case& c : cases) {
    std::string stem = c.title;
    re2::RE2::GlobalReplace(&stem, reportUnsafeCharsPattern(), " ");
    EXPECT_EQ(stem, c.want);
  }
}

// The pattern is anchored at both ends, so a partial match still has to cover the whole stem:
// "com1" matches, while "com10" has a character left over that is not a dot.
TEST(CompetitorTablesReportFileTest, ReservedDeviceNames) {
  for (const char* stem : {"con", "CON", "Con.txt", "con.tar.gz", "con.", "nul", "PRN", "aux.md", "com1", "LPT9.md"}) {
    EXPECT_TRUE(re2::RE2::PartialMatch(stem, reportReservedNamePattern())) << stem;
  }
  for (const char* stem : {"console", "con_x", "conx.txt", "xcon", "com0", "com10", "lpt", " con", "竞品分析-con"}) {
    EXPECT_FALSE(re2::RE2::PartialMatch(stem, reportReservedNamePattern())) << stem;
  }
}

// "Top 100" gives nothing: after "10" comes another digit, so the closing word boundary fails.
// "desktop 5" fails at the boundary before "top".
TEST(CompetitorTablesReportFileTest, TopHeadingCapturesN) {
  struct Case {
    std::string report;
    std::optional<std::string> want;
  } cases[] = {
      {"# 竞品分析 Top 10 报告", "10"},
      {"intro\n# Report TOP5\nbody", "5"},
      {"# top3", "3"},
      {"## Top 3", std::nullopt},
      {"#Top 3", std::nullopt},
      {"# Top 100", std::nullopt},
      {"# desktop 5", std::nullopt},
      // The heading's match stays on its own line.
      {"# 竞品分析\nTop 5", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string n;
    const bool found = re2::RE2::PartialMatch(c.report, reportTopHeadingPattern(), &n);
    EXPECT_EQ(found ? std::optional<std::string>(n) : std::nullopt, c.want) << c.report;
  }
}

}  // namespace
}  // namespace sellbox::app::competitor
