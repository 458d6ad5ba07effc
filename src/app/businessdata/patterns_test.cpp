/*
 * Runs each pattern against short Chinese questions and checks what it captures or that it finds
 * nothing. The tables name a pattern accessor, a text and the expected captures, and one helper
 * performs the match and compares the two. The range pattern without captures is checked by its
 * matched span against the capturing form. The matches are unanchored, so a pattern may hit in the
 * middle of a sentence.
 */
#include "app/businessdata/patterns.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <string>
#include <vector>

namespace sellbox::app::businessdata {
namespace {

using Captures = std::optional<std::vector<std::string>>;

// All captures of the first match; a capture that took no part is empty.
Captures bizCaptures(const re2::RE2& re, const std::string& text) {
  const int n = re.NumberOfCapturingGroups();
  // Sized once and never resized afterwards, because the Args below hold the addresses of these
  // strings.
  std::vector<std::string> out(static_cast<std::size_t>(n));
  std::vector<re2::RE2::Arg> args;
  std::vector<const re2::RE2::Arg*> ptrs;
  args.reserve(out.size());
  for (std::string& s : out) args.emplace_back(&s);
  // Addresses are taken only after args is complete, since a growing vector could move its
  // elements.
  for (const re2::RE2::Arg& a : args) ptrs.push_back(&a);
  // No match gives nullopt, which stays distinct from a match whose optional captures are all
  // empty.
  if (!re2::RE2::PartialMatchN(text, re, ptrs.data(), n)) return std::nullopt;
  return out;
}

std::optional<std::string> bizMatchedText(const re2::RE2& re, const std::string& text) {
  re2::StringPiece whole;
  // Asking for one submatch yields the whole match. It points into the text, so it is copied
  // before returning.
  if (!re.Match(text, 0, text.size(), re2::RE2::UNANCHORED, &whole, 1)) return std::nullopt;
  return std::string(whole.data(), whole.size());
}

// A want of nullopt means the text must not match at all.
struct BizCase {
  const re2::RE2& (*pattern)();
  std::string text;
  Captures want;
};

void expectBizCases(const std::vector<BizCase>& cases) {
  for (const BizCase& c : cases) {
    EXPECT_EQ(bizCaptures(c.pattern(), c.text), c.want) << c.pattern().pattern() << " on " << c.text;
  }
}

TEST(BizPatternsTest, EveryPatternCompiles) {
  for (const re2::RE2* re :
       {&monthDayRangePattern(), &numericDateRangePattern(),
        &numericDateRangeTextPattern(), &monthRangePattern(), &yearMonthPattern(),
        &wholeYearPattern(), &clickThresholdPattern(),
        &conversionRateThresholdPattern(), &opportunityThresholdPattern()}) {
    // RE2 does not throw on a bad pattern: it only reports it through ok(), and matching then
    // fails. Without this test, cases that expect no match would pass for a broken pattern.
    EXPECT_TRUE(re->ok()) << re->pattern() << ": " << re->error();
  }
}

TEST(BizPatternsTest, DayRanges) {
  using V = std::vector<std::string>;
  // The first 日 is optional but the last is required, so "3月1～3月15日" matches and "3月1日至3月15" does
  // not. Full-width digits fail because \d in RE2 covers ASCII digits only.
  expectBizCases({
      // Without years both year captures stay empty.
      {monthDayRangePattern, "看3月1日至3月15日的数据", V{"", "3", "1", "", "3", "15"}},
      {monthDayRangePattern, "2024年12月30日 - 2025年1月2日", V{"2024", "12", "30", "2025", "1", "2"}},
      {monthDayRangePattern, "3月1～3月15日", V{"", "3", "1", "", "3", "15"}},
      {monthDayRangePattern, "3月1日至3月15", std::nullopt},
      {monthDayRangePattern, "3月至5月", std::nullopt},
      // Mixed separators still match, and the captured separators tell them apart.
      {numericDateRangePattern, "2024/03/01-2024.03.15",
       V{"2024", "/", "03", "/", "01", "2024", ".", "03", ".", "15"}},
      {numericDateRangePattern, "3.1 到 3.15", V{"", "", "3", ".", "1", "", "", "3", ".", "15"}},
      {numericDateRangePattern, "2024-03-01—2024-03-31",
       V{"2024", "-", "03", "-", "01", "2024", "-", "03", "-", "31"}},
      {numericDateRangePattern, "2024/03/01", std::nullopt},
      {numericDateRangePattern, "３/１-３/１５", std::nullopt},
  });
}

TEST(BizPatternsTest, NumericRangeTextMatchesTheSameSpansAsTheCapturingForm) {
  // Texts without a range belong here too: "1-3" has no day parts, so both forms must return
  // nullopt.
  for (const std::string text : {"2024/03/01-2024.03.15", "从3.1到3.15", "2024-13-45 至 2024-14-50", "3/1~3/9",
                                 "2024/03/01", "3月1日至3月15日", "1-3"}) {
    EXPECT_EQ(bizMatchedText(numericDateRangeTextPattern(), text),
              bizMatchedText(numericDateRangePattern(), text))
        << text;
  }
  // Impossible dates still look like a range; refusing them is the reader's job.
  EXPECT_EQ(bizMatchedText(numericDateRangeTextPattern(), "2024-13-45 至 2024-14-50"),
            "2024-13-45 至 2024-14-50");
}

TEST(BizPatternsTest, MonthsAndYears) {
  using V = std::vector<std::string>;
  // The patterns check shape, not calendar values, so month 13 is captured as it stands. A year
  // needs four digits, which is why "24年3月" finds nothing.
  expectBizCases({
      {monthRangePattern, "1-3月", V{"", "1", "", "3"}},
      {monthRangePattern, "2024年1月至2024年3月", V{"2024", "1", "2024", "3"}},
      {monthRangePattern, "2024年11月到12月", V{"2024", "11", "", "12"}},
      {monthRangePattern, "2024年3月", std::nullopt},
      {yearMonthPattern, "2024年13月的销量", V{"2024", "13"}},
      {yearMonthPattern, "24年3月", std::nullopt},
      {wholeYearPattern, "2024年各月份", V{"2024"}},
      {wholeYearPattern, "2024各个月份", V{"2024"}},
      {wholeYearPattern, "2023 全年", V{"2023"}},
      {wholeYearPattern, "2023年度", V{"2023"}},
      {wholeYearPattern, "2023年3月", std::nullopt},
  });
}

TEST(BizPatternsTest, ThresholdsCaptureNumberAndTheLongestComparisonWord) {
  using V = std::vector<std::string>;
  // The number must be followed directly by its unit or comparison word: "1e3" stops at the e. The
  // percent sign is required for the conversion rate, while 次 and 个 may be left out.
  expectBizCases({
      {clickThresholdPattern, "点击量 100 次及以上", V{"100", "及以上"}},
      {clickThresholdPattern, "点击量12.5以下", V{"12.5", "以下"}},
      {clickThresholdPattern, "点击量 100 次", std::nullopt},
      {clickThresholdPattern, "点击量 1e3 以上", std::nullopt},
      {conversionRateThresholdPattern, "全站商机转化率 3.5% 及以下", V{"3.5", "及以下"}},
      {conversionRateThresholdPattern, "全站商机转化率 3.5 以上", std::nullopt},
      {opportunityThresholdPattern, "全站商机量 20 个以上", V{"20", "以上"}},
      {opportunityThresholdPattern, "全站商机量20及以下", V{"20", "及以下"}},
      {opportunityThresholdPattern, "全站商机转化率 20% 以上", std::nullopt},
  });
}

}  // namespace
}  // namespace sellbox::app::businessdata
