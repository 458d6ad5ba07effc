/*
 * Checks the completion-claim patterns against short claims, mostly Chinese and in both digit
 * widths: first that each compiles, then what it matches and captures. The cases use PartialMatch,
 * so a pattern may hit anywhere inside a claim, and each failure prints the claim to show which
 * table row broke.
 */
#include "app/hotproduct/claim_patterns.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <string>
#include <utility>

namespace sellbox::app::hotproduct {
namespace {

TEST(HotProductTablesTest, EveryPatternCompiles) {
  for (const re2::RE2* re : {&numberCharPattern(), &hundredPercentPattern(),
                             &fractionPattern(), &platformCountPattern()}) {
    // RE2 reports a bad pattern through ok() and throws nothing, so a broken one would otherwise
    // simply never match.
    EXPECT_TRUE(re->ok()) << re->pattern() << ": " << re->error();
  }
}

TEST(HotProductTablesTest, NumbersAndFullCoverage) {
  struct Case {
    std::string claim;
    bool number, hundred;
  } cases[] = {
      {"已完成三个平台", true, false}, {"完成５款", true, false}, {"全部完成", false, false}, {"100%", true, true},
      {"100 %", true, true},           {"１００％", true, true},  {"１0０ ％", true, true},   {"覆盖 10%", true, false},
      {"100 percent", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(re2::RE2::PartialMatch(c.claim, numberCharPattern()), c.number) << c.claim;
    EXPECT_EQ(re2::RE2::PartialMatch(c.claim, hundredPercentPattern()), c.hundred) << c.claim;
  }
}

TEST(HotProductTablesTest, FractionsCaptureNumeratorAndDenominator) {
  using Parts = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    std::string claim;
    Parts want;
  } cases[] = {
      {"完成 3/3", Parts{{"3", "3"}}},  {"３／３ 已交付", Parts{{"３", "３"}}},
      {"12 / 15", Parts{{"12", "15"}}}, {"三/三", std::nullopt},
      {"3\\3", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string num, den;
    Parts got;
    // Captures keep the width they were written in: ３／３ yields the full-width ３, so comparing the
    // numbers takes a conversion first.
    if (re2::RE2::PartialMatch(c.claim, fractionPattern(), &num, &den)) got.emplace(num, den);
    EXPECT_EQ(got, c.want) << c.claim;
  }
}

TEST(HotProductTablesTest, PlatformCountInChineseNumerals) {
  struct Case {
    std::string claim;
    std::optional<std::string> want;
  } cases[] = {
      {"覆盖三个平台", "三"},    {"两平台均已完成", "两"},   {"十二 个平台", "十二"},
      {"3个平台", std::nullopt}, {"三个店铺", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string n;
    const bool found = re2::RE2::PartialMatch(c.claim, platformCountPattern(), &n);
    // 3个平台 finds nothing because the count must be in Chinese numerals; n is read only after a
    // match.
    EXPECT_EQ(found ? std::optional<std::string>(n) : std::nullopt, c.want) << c.claim;
  }
}

}  // namespace
}  // namespace sellbox::app::hotproduct
