/*
 * Guards the platform patterns in two ways: by their exact text and by what they match. The first
 * test rebuilds each pattern from pieces written out by hand, so a change to a shared word list or
 * platform name shows up as a difference. The second runs sample requests through the six patterns
 * and expects a yes or no from each.
 */
#include "app/competitor/shared/platform_patterns.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

namespace sellbox::app::competitor {
namespace {

TEST(CompetitorTablesPlatformTest, CompositePatternsAreJoinedFromTheirPieces) {
  const std::string v = R"(维欧博易站(?:上)?|博易站(?:上)?|veltrix\.com|veltrix上)";
  const std::string w = "韦特力中文站|Wexo";
  const std::string ex = "(?:不要|排除|不看|别看|无需|不需要|剔除|去掉)";
  const std::string only = "(?:只看|仅看|仅限|只要)";
  // Mirrors the production joining: words, optional space, name, or else name, optional space,
  // words. The outer group keeps the alternation from splitting the pattern elsewhere.
  auto joined = [](const std::string& words, const std::string& alt) {
    return "(?i)(?:" + words + R"(\s*(?:)" + alt + ")|(?:" + alt + R"()\s*)" + words + ")";
  };
  struct Case {
    // Held by reference because RE2 objects cannot be copied; the patterns are function statics,
    // so the references stay valid.
    const re2::RE2& re;
    std::string want;
  } cases[] = {
      {veltrixMentionPattern(), "(?i)" + v},
      {wexoMentionPattern(), R"((?i)韦特力中文站|\bWexo\b)"},
      {veltrixExclusionPattern(), joined(ex, v)},
      {wexoExclusionPattern(), joined(ex, w)},
      {veltrixOnlyPattern(), joined(only, v)},
      {wexoOnlyPattern(), joined(only, w)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.re.pattern(), c.want);
    // RE2 does not throw on a bad pattern but records the error, so this has to be asked for.
    EXPECT_TRUE(c.re.ok()) << c.re.error();
  }
}

// An excluded or exclusive platform still counts as mentioned, so those rows expect two true
// values. In "维欧博易站上不要" the optional 上 is taken as part of the name, which lets the exclusion word
// follow directly.
TEST(CompetitorTablesPlatformTest, RequestsAreClassifiedByPlatform) {
  struct Case {
    std::string text;
    bool veltrix, wexo, veltrixExcluded, wexoExcluded, veltrixOnly, wexoOnly;
  } cases[] = {
      // Only the domestic marketplace named: a mention, no exclusion.
      {"看看韦特力中文站的同款", false, true, false, false, false, false},
      {"compare with Wexo sellers", false, true, false, false, false, false},
      // An exclusion word right before the name.
      {"不要韦特力中文站", false, true, false, true, false, false},
      {"排除 wexo", false, true, false, true, false, false},
      // Wexo only as a whole word in a mention.
      {"Wexomart 的店铺", false, false, false, false, false, false},
      {"维欧博易站上的供应商", true, false, false, false, false, false},
      {"VELTRIX.COM 去掉", true, false, true, false, false, false},
      {"维欧博易站上不要", true, false, true, false, false, false},
      {"别看veltrix上的", true, false, true, false, false, false},
      // The dot of the domain is a literal.
      {"veltrixacom", false, false, false, false, false, false},
      {"只看博易站", true, false, false, false, true, false},
      {"仅限 Wexo", false, true, false, false, false, true},
      {"博易站和韦特力中文站都要看", true, true, false, false, false, false},
  };
  // PartialMatch finds the pattern anywhere in the text. "Wexomart" still fails the mention, since
  // there is no word boundary between "o" and "m".
  for (const Case& c : cases) {
    EXPECT_EQ(re2::RE2::PartialMatch(c.text, veltrixMentionPattern()), c.veltrix) << c.text;
    EXPECT_EQ(re2::RE2::PartialMatch(c.text, wexoMentionPattern()), c.wexo) << c.text;
    EXPECT_EQ(re2::RE2::PartialMatch(c.text, veltrixExclusionPattern()), c.veltrixExcluded) << c.text;
    EXPECT_EQ(re2::RE2::PartialMatch(c.text, wexoExclusionPattern()), c.wexoExcluded) << c.text;
    EXPECT_EQ(re2::RE2::PartialMatch(c.text, veltrixOnlyPattern()), c.veltrixOnly) << c.text;
    EXPECT_EQ(re2::RE2::PartialMatch(c.text, wexoOnlyPattern()), c.wexoOnly) << c.text;
  }
}

}  // namespace
}  // namespace sellbox::app::competitor
