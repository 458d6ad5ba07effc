/*
 * Pins the exact output of the text helpers with tables of input and expected text, then does the
 * same for decoding HTML character references. Many inputs sit on a boundary: an invalid UTF-8
 * byte, an invisible character, the neighbours of the letter ranges, a number inside a longer one.
 * The tests share no state, so they can run in any order or alone.
 */
#include "strutil/strutil.hpp"
#include "strutil/html_escape.hpp"

#include <gtest/gtest.h>

namespace sellbox::strutil {
namespace {

TEST(Quote, EscapesLikeTheParserMessages) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {"\x01", "\"\\x01\""},
      {"中文", "\"中文\""},
      {std::string("\xff", 1), "\"\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Quote, PrintableFormEscapesInvisibleCharacters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"10\u00a020 ≥5 中文", "\"10\\u00a020 ≥5 中文\""},
      {"a\"\n\u200b\u2028", "\"a\\\"\\n\\u200b\\u2028\""},
      {std::string("\xff", 1), "\"\\xff\""},
      {"\U000F0000", "\"\\U000f0000\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuotePrintable(c.in), c.want) << c.in;
  EXPECT_EQ(QuoteRune(U'，'), "'，'");
  // In single quotes it is the single quote that takes the backslash.
  EXPECT_EQ(QuoteRune(U'\''), "'\\''");
  EXPECT_EQ(QuoteRune(0xA0), "'\\u00a0'");
}

TEST(Split, KeepsEmptyPartsAndFieldsDropsThem) {
  // The same kind of gap is treated in two ways: Split reports the empty part between two
  // separators, Fields swallows a whole run of white space.
  EXPECT_EQ(Split("a\n\nb", "\n"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Fields("  a \t b\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Trim("\t x y \n"), "x y");
}

TEST(ContainsNumber, MatchesTheNumberOnlyWhereItStandsAlone) {
  EXPECT_TRUE(ContainsNumber("HTTP 429", "429"));
  EXPECT_TRUE(ContainsNumber("签名无效或已过期（401）", "401"));
  EXPECT_TRUE(ContainsNumber("429", "429"));
  EXPECT_TRUE(ContainsNumber("port 14290, then code 429.", "429"));
  EXPECT_FALSE(ContainsNumber("dial tcp 127.0.0.1:14290: connection refused", "429"));
  // Here the digit after the match disqualifies it; in 14290 above there is one on both sides.
  EXPECT_FALSE(ContainsNumber("4290 4291", "429"));
  EXPECT_FALSE(ContainsNumber("anything", ""));
}

TEST(LowerUpper, MapOnlyASCIILettersAndKeepEveryOtherByte) {
  struct Case {
    std::string in, lower, upper;
  } cases[] = {
      {"", "", ""},
      {"GET /Path_9?x=Y", "get /path_9?x=y", "GET /PATH_9?X=Y"},
      {"@[`{", "@[`{", "@[`{"},  // the neighbours of A-Z and a-z
      {"\xC3\x84\xC3\xA4 \xC4\xB0", "\xC3\x84\xC3\xA4 \xC4\xB0", "\xC3\x84\xC3\xA4 \xC4\xB0"},  // non-ASCII untouched
      {std::string("a\0B", 3), std::string("a\0b", 3), std::string("A\0B", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Lower(c.in), c.lower) << c.in;
    EXPECT_EQ(Upper(c.in), c.upper) << c.in;
  }
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFold("ab", "abc"));
  EXPECT_FALSE(EqualFold("\xC3\x84", "\xC3\xA4"));  // only ASCII letters fold
}

TEST(FirstNonBlank, GivesTheFirstTextWithMoreThanWhiteSpaceAsWritten) {
  EXPECT_EQ(FirstNonBlank({"", " \t\n", " b ", "c"}), " b ");
  EXPECT_EQ(FirstNonBlank({"a", "b"}), "a");
  EXPECT_EQ(FirstNonBlank({"\xC2\xA0", "x"}), "\xC2\xA0");  // only ASCII white space is blank
  EXPECT_EQ(FirstNonBlank({"", "\r\v\f"}), "");
  // With no texts at all the loop has nothing to visit and the fallback is the empty string.
  EXPECT_EQ(FirstNonBlank({}), "");
}

}  // namespace
}  // namespace sellbox::strutil

namespace sellbox::strutil {
namespace {

TEST(HTMLUnescape, CharacterReferencesAsAnHTMLParserReadsText) {
  // "&notit;" shows the longest known name winning without its semicolon: "&not" is decoded and
  // "it;" stays. 0x80 maps to the euro sign, as HTML prescribes, while zero, a surrogate and
  // 1114112, one past U+10FFFF, become U+FFFD. Unknown names and references without digits stay as
  // written.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"&amp;&lt;&gt;&quot;&#39;", "&<>\"'"},
      {"&notit;", "\xC2\xACit;"},
      {"&ampx", "&x"},
      {"&#x41;&#65&#X42", "AAB"},
      {"&#0;&#x80;&#xD800;&#1114112;", "\xEF\xBF\xBD\xE2\x82\xAC\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"&unknown; & &#; &#x;", "&unknown; & &#; &#x;"},
      {"&NotNestedGreaterGreater;", "\xE2\xAA\xA2\xCC\xB8"},
      {"&copy2026", "\xC2\xA9" "2026"},
      {"a <b>tag</b> &amp; \n\nlines", "a <b>tag</b> & \n\nlines"},
      {"no references", "no references"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HTMLUnescape(in), want) << in;
}

}  // namespace
}  // namespace sellbox::strutil
