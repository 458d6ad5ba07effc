/*
 * Checks the UTF-8 helpers against literal byte strings. The cases share one rule: an invalid byte
 * stands alone as one rune of size 1, so decoding can resume at the next byte, and counting,
 * prefixing and trimming agree on where characters begin. One test compares TrimSpace with a
 * simple forward scan built on DecodeRune; the others use fixed inputs, down to field splitting
 * and column width.
 */
#include "strutil/utf8.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <string_view>

namespace sellbox::strutil {
namespace {

// U+FFFD comes back both for its own encoding and for bad input, so only the valid flag tells them
// apart. A malformed sequence has size 1 however long it looks: "\xF4\x90\x80\x80" gives up just
// its first byte.
TEST(DecodeRune, ValidFormsAndEachInvalidByteAlone) {
  struct Case {
    std::string in;
    char32_t cp;
    std::size_t size;
    bool valid;
  } cases[] = {
      {"a", 'a', 1, true},
      {"\xC3\xA9", 0xE9, 2, true},
      {"\xE4\xB8\xAD", 0x4E2D, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xEF\xBF\xBD", 0xFFFD, 3, true},       // a real U+FFFD is valid
      {"\xC0\xAF", 0xFFFD, 1, false},          // overlong
      {"\xE0\x9F\xBF", 0xFFFD, 1, false},      // overlong three-byte form
      {"\xED\xA0\x80", 0xFFFD, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // past U+10FFFF
      {"\xE2\x82", 0xFFFD, 1, false},          // cut short
      {"\x80", 0xFFFD, 1, false},              // lone continuation byte
  };
  for (const auto& c : cases) {
    const Rune r = DecodeRune(c.in, 0);
    EXPECT_EQ(r.cp, c.cp) << c.in;
    EXPECT_EQ(r.size, c.size) << c.in;
    EXPECT_EQ(r.valid, c.valid) << c.in;
  }
}

TEST(UTF8, AppendRuneRoundTripsAndPrefixStopsAtTheFirstInvalidByte) {
  // The values encode to one, two, three and four bytes; 0x7FF is the last two-byte code point and
  // 0x10FFFF the last of all.
  for (char32_t cp : {char32_t{0x41}, char32_t{0x7FF}, char32_t{0xFFFD}, char32_t{0x10FFFF}}) {
    std::string s;
    AppendRune(s, cp);
    const Rune r = DecodeRune(s, 0);
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.cp, cp);
    EXPECT_EQ(r.size, s.size());
  }
  // The literal is split because a hex escape takes every hex digit that follows, and "cd" would
  // be read as part of it. Two letters and one three-byte character give 5.
  EXPECT_EQ(ValidUTF8Prefix("ab\xE4\xB8\xAD\xFF" "cd"), 5u);
  // The cut character is left out whole, so the prefix ends at 2 and not at 4.
  EXPECT_EQ(ValidUTF8Prefix("ab\xE4\xB8"), 2u);
}

TEST(UTF8, RuneCountPrefixAndRunesCountCodePointsAndInvalidBytesAlone) {
  // A take larger than the count returns the whole string. The prefix keeps a stray 0xFF as it is,
  // while the decoded runes show U+FFFD in its place.
  const struct {
    std::string_view s;
    std::size_t count;
    std::size_t take;
    std::string_view prefix;
    std::u32string_view runes;
  } cases[] = {
      {"", 0, 3, "", U""},
      {"abc", 3, 2, "ab", U"abc"},
      {"\xE4\xBD\xA0\xE5\xA5\xBDx", 3, 1, "\xE4\xBD\xA0", U"\u4F60\u597Dx"},
      {"a\xFF" "b", 3, 2, "a\xFF", U"a\uFFFDb"},
      {"\xF0\x9F\x98\x80", 1, 5, "\xF0\x9F\x98\x80", U"\U0001F600"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuneCount(c.s), c.count) << c.s;
    EXPECT_EQ(RunePrefix(c.s, c.take), c.prefix) << c.s;
    EXPECT_TRUE(Runes(c.s) == c.runes) << c.s;
  }
}

TEST(TrimSpace, UnicodeSpaceGoesInvalidBytesStay) {
  EXPECT_EQ(TrimSpace("\xE3\x80\x80 \t x y\xC2\xA0\n"), "x y");
  EXPECT_EQ(TrimSpace("\xFF  "), "\xFF");
  EXPECT_EQ(TrimSpace(" \xE2\x80\x83 "), "");
  EXPECT_EQ(TrimSpace("a\xE2\x80\x8B"), "a\xE2\x80\x8B");  // zero width is not space
  // A lead byte cut short before trailing ASCII stays, as does the ASCII after it.
  EXPECT_EQ(TrimSpace("x\xC2 \n"), "x\xC2");
  EXPECT_EQ(TrimSpace(" \xC2x "), "\xC2x");
  EXPECT_EQ(TrimSpace("\xE2\x80 "), "\xE2\x80");
}

// Trimming from the back agrees with a scan from the front on every mix of
// spaces, letters, whole and cut characters and stray bytes.
TEST(TrimSpace, BackAgreesWithAForwardScan) {
  const auto forward = [](std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
      const Rune r = DecodeRune(s, begin);
      if (!r.valid || !IsSpaceRune(r.cp)) break;
      begin += r.size;
    }
    // The end moves only past a rune that must stay, so spaces inside the text are kept and
    // trailing ones are dropped.
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
      const Rune r = DecodeRune(s, i);
      i += r.size;
      if (!r.valid || !IsSpaceRune(r.cp)) end = i;
    }
    return s.substr(begin, end - begin);
  };
  const std::string_view pieces[] = {" ", "x", "\xC2\xA0", "\xE3\x80\x80", "\xE4\xB8\xAD", "\x80", "\xE4\xB8",
                                     "\xFF", "\xF0\x9F\x98\x80", "\xBF"};
  constexpr std::size_t kPieces = std::size(pieces);
  // There are 10^length strings of each length, so lengths 0 to 4 give 1 + 10 + 100 + 1000 + 10000
  // = 11111 strings.
  for (std::size_t length = 0, count = 1; length <= 4; ++length, count *= kPieces) {
    for (std::size_t code = 0; code < count; ++code) {
      std::string s;
      // Reads code as a base-ten number, lowest digit first: length 2 with code 21 joins pieces[1]
      // and pieces[2].
      for (std::size_t k = 0, rest = code; k < length; ++k, rest /= kPieces) s += pieces[rest % kPieces];
      EXPECT_EQ(TrimSpace(s), forward(s)) << s;
    }
  }
}

TEST(SpaceFields, SplitsAtRunsOfUnicodeSpace) {
  EXPECT_EQ(SpaceFields(" \xE3\x80\x80LED\t\n strip\xC2\xA0\xE7\x81\xAF  "),
            (std::vector<std::string>{"LED", "strip", "\xE7\x81\xAF"}));
  EXPECT_EQ(SpaceFields("a\xFF b"), (std::vector<std::string>{"a\xFF", "b"}));
  EXPECT_TRUE(SpaceFields(" \xE2\x80\x83 ").empty());
}

}  // namespace
}  // namespace sellbox::strutil

namespace sellbox::strutil {
namespace {

// A combining accent and a zero width space add no column, halfwidth kana take one each, and an
// invalid byte takes one.
TEST(DisplayWidth, WideCharactersTakeTwoColumnsAndMarksNone) {
  const struct {
    const char* text;
    std::size_t want;
  } cases[] = {
      {"", 0},         {"abc", 3},           {"é", 1},           {"e\u0301", 1},     {"小王", 4},
      {"ＡＢ", 4},     {"ｱｲ", 2},            {"한국", 4},        {"👍x", 3},          {"a\u200Bb", 2},
      {"\xff", 1},    {"商品：价格", 10},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace sellbox::strutil
