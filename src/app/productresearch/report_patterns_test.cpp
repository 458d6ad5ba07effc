/*
 * Runs sample report text through the product research patterns and compares what each one
 * captures with an expected string. Two table-driven tests feed rows of pattern, text and expected
 * capture to one shared helper, and a third test checks beforehand that the expressions are valid.
 * A row can also demand that nothing matches, so the tables fix what a pattern must refuse as well
 * as what it must find.
 */
#include "app/productresearch/report_patterns.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <string>
#include <vector>

namespace sellbox::app::productresearch {
namespace {

// The first capture of the first match, or the whole match for a pattern
// without captures; nullopt when nothing matches.
std::optional<std::string> researchFirstMatch(const re2::RE2& re, const std::string& text) {
  // Slot 0 receives the whole match and slot 1 the first capture. Further captures of a pattern
  // are not looked at.
  re2::StringPiece groups[2];
  const int n = re.NumberOfCapturingGroups() > 0 ? 2 : 1;
  // UNANCHORED lets a match begin anywhere in the text, so a start-of-line demand has to come from
  // the pattern itself. That is what the row "text ### 分析总结" relies on when it expects no match.
  if (!re.Match(text, 0, text.size(), re2::RE2::UNANCHORED, groups, n)) return std::nullopt;
  // With a capture n is 2 and this reads slot 1; without one n is 1 and it reads slot 0. A capture
  // group that took no part in the match yields an empty string, not nullopt.
  const re2::StringPiece& g = groups[n - 1];
  // The piece is a view into `text`, so the characters are copied out before returning.
  return std::string(g.data(), g.size());
}

struct ResearchCase {
  // The accessor function is stored, not its pattern, so the loop fetches the pattern when it
  // reaches the row.
  const re2::RE2& (*pattern)();
  std::string text;
  // nullopt means the pattern must not match anywhere in the text, which differs from an empty
  // capture.
  std::optional<std::string> want;
};

// RE2 reports a bad expression through ok() and does not throw. Its Match then returns false, so
// the rows that expect nullopt would pass on a broken pattern without this test.
TEST(ProductResearchTablesTest, EveryPatternCompiles) {
  // The list is kept by hand: a new pattern accessor is checked here once its address is added.
  for (const re2::RE2* re :
       {&jungleScoutSummaryHeadingPattern(), &jungleScoutDimensionHeaderPattern(), &jungleScoutTableSeparatorPattern(),
        &jungleScoutProductEvidencePattern(), &jungleScoutProductColumnPattern(), &jungleScoutPlaceholderPattern(),
        &jungleScoutASINPattern(), &jungleScoutAmazonLinkPattern(), &jungleScoutDecisionTablePattern(),
        &jungleScoutDirectionHeadingPattern(), &jungleScoutSectionHeadingPattern()}) {
    EXPECT_TRUE(re->ok()) << re->pattern() << ": " << re->error();
  }
}

TEST(ProductResearchTablesTest, HeadingsAndTables) {
  // Near misses sit beside the hits: "### 分析总结" matches, while two hashes or a missing space do
  // not. The wanted value is the capture, so "### 方向 1 工厂直供" gives just "方向", although the row
  // without a number shows that the number is required.
  const std::vector<ResearchCase> cases = {
      {jungleScoutSummaryHeadingPattern, "## 2\n### 分析总结\n", "分析总结"},
      {jungleScoutSummaryHeadingPattern, "### Analysis Summary", "Analysis Summary"},
      {jungleScoutSummaryHeadingPattern, "###  分析汇总", "分析汇总"},
      {jungleScoutSummaryHeadingPattern, "## 分析总结", std::nullopt},
      {jungleScoutSummaryHeadingPattern, "###分析总结", std::nullopt},
      {jungleScoutSummaryHeadingPattern, "text ### 分析总结", std::nullopt},
      {jungleScoutDimensionHeaderPattern, "| 维度 | 结论 |", "维度"},
      {jungleScoutDimensionHeaderPattern, "|Dimension|Finding|", "Dimension"},
      {jungleScoutDimensionHeaderPattern, "| 维度说明 | 结论 |", std::nullopt},
      {jungleScoutTableSeparatorPattern, "|---|:---:|", "|---|:---:|"},
      {jungleScoutTableSeparatorPattern, "| --- | --- |", "| --- | --- |"},
      {jungleScoutTableSeparatorPattern, "| --- | x |", std::nullopt},
      {jungleScoutTableSeparatorPattern, "|a|", std::nullopt},
      {jungleScoutDecisionTablePattern, "| 选品决策 |", "选品决策"},
      {jungleScoutDecisionTablePattern, "top  pick", "top  pick"},
      {jungleScoutDecisionTablePattern, "推荐 2", "推荐 2"},
      {jungleScoutDecisionTablePattern, "CONFIDENCE", "CONFIDENCE"},
      {jungleScoutDecisionTablePattern, "推荐理由", std::nullopt},
      {jungleScoutDirectionHeadingPattern, "### 方向 1 工厂直供", "方向"},
      {jungleScoutDirectionHeadingPattern, "x\n### Direction2", "Direction"},
      {jungleScoutDirectionHeadingPattern, "### 方向", std::nullopt},
      {jungleScoutDirectionHeadingPattern, "#### 方向 1", std::nullopt},
      {jungleScoutSectionHeadingPattern, "a\n### b", "### "},
      {jungleScoutSectionHeadingPattern, "###b", std::nullopt},
      {jungleScoutSectionHeadingPattern, "## b", std::nullopt},
  };
  for (const ResearchCase& c : cases) {
    // All rows share this line, so the message prints the pattern and text to identify the failing
    // one. EXPECT lets the remaining rows run.
    EXPECT_EQ(researchFirstMatch(c.pattern(), c.text), c.want) << c.pattern().pattern() << " on " << c.text;
  }
}

TEST(ProductResearchTablesTest, ProductRowsAndIdentifiers) {
  // The nine characters of "B0ABCDEFG" are one too few for both B0 patterns. The link rows want
  // the bare identifier, not the URL, and "amazonxcom" checks that the dot in the host is matched
  // literally.
  const std::vector<ResearchCase> cases = {
      // The ASIN takes the first ten characters of a longer token; the
      // evidence pattern accepts eight or more after B0.
      {jungleScoutASINPattern, "B0ABCDEFGHIJ", "B0ABCDEFGH"},
      {jungleScoutASINPattern, "B0ABCDEFG", std::nullopt},
      {jungleScoutASINPattern, "b0abcdefgh", std::nullopt},
      {jungleScoutProductEvidencePattern, "| B0ABCDEFGHIJ |", "B0ABCDEFGHIJ"},
      {jungleScoutProductEvidencePattern, "| B0ABCDEFGH |", "B0ABCDEFGH"},
      {jungleScoutProductEvidencePattern, "| B0ABCDEFG |", std::nullopt},
      {jungleScoutProductEvidencePattern, "| ![thumb](https://img/x.jpg) |", "![thumb]("},
      {jungleScoutProductEvidencePattern, "| [link](https://x) |", std::nullopt},
      {jungleScoutProductColumnPattern, "| # | asin | 价格 |", "asin"},
      {jungleScoutProductColumnPattern, "| ProductTitle |", "ProductTitle"},
      {jungleScoutProductColumnPattern, "| 缩略图 |", "缩略图"},
      {jungleScoutProductColumnPattern, "| 价格 | 销量 |", std::nullopt},
      {jungleScoutPlaceholderPattern, "BSTIER1-2", "BSTIER1-2"},
      {jungleScoutPlaceholderPattern, "bstier_3", "bstier_3"},
      {jungleScoutPlaceholderPattern, "FAKE-12", "FAKE-12"},
      {jungleScoutPlaceholderPattern, "tier3_4", "tier3_4"},
      {jungleScoutPlaceholderPattern, "placeholder", "placeholder"},
      {jungleScoutPlaceholderPattern, "TIER3", std::nullopt},
      {jungleScoutPlaceholderPattern, "FAKE-", std::nullopt},
      {jungleScoutPlaceholderPattern, "B0ABCDEFGH", std::nullopt},
      {jungleScoutAmazonLinkPattern, "https://www.amazon.com/dp/B0ABCDEFGH?th=1", "B0ABCDEFGH"},
      {jungleScoutAmazonLinkPattern, "HTTPS://AMAZON.COM/DP/B0ABCDEFGH", "B0ABCDEFGH"},
      {jungleScoutAmazonLinkPattern, "https://www.amazon.co.uk/dp/B0ABCDEFGH", std::nullopt},
      {jungleScoutAmazonLinkPattern, "https://www.amazon.com/gp/product/B0ABCDEFGH", std::nullopt},
      {jungleScoutAmazonLinkPattern, "https://notamazon.com/dp/B0ABCDEFGH", std::nullopt},
      {jungleScoutAmazonLinkPattern, "https://amazonxcom/dp/B0ABCDEFGH", std::nullopt},
  };
  for (const ResearchCase& c : cases) {
    EXPECT_EQ(researchFirstMatch(c.pattern(), c.text), c.want) << c.pattern().pattern() << " on " << c.text;
  }
}

}  // namespace
}  // namespace sellbox::app::productresearch
