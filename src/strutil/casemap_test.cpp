#include "strutil/casemap.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace sellbox::strutil {
namespace {

TEST(CaseMapTest, SimpleMappingsBeyondASCII) {
  struct Case {
    char32_t cp, lower, upper;
  } cases[] = {
      {'A', 'a', 'A'},          {'z', 'z', 'Z'},          {'1', '1', '1'},
      {0x00C4, 0x00E4, 0x00C4},  // Ä
      {0x0130, 'i', 0x0130},     // capital I with dot lowers into ASCII
      {0x017F, 0x017F, 'S'},     // long s
      {0x0131, 0x0131, 'I'},     // dotless i
      {0x03C2, 0x03C2, 0x03A3},  // final sigma
      {0x00DF, 0x00DF, 0x00DF},  // sharp s has no simple upper case
      {0x01C5, 0x01C6, 0x01C4},  // title-case digraph
      {0x4E2D, 0x4E2D, 0x4E2D},  // uncased
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LowerRune(c.cp), c.lower) << std::hex << static_cast<unsigned>(c.cp);
    EXPECT_EQ(UpperRune(c.cp), c.upper) << std::hex << static_cast<unsigned>(c.cp);
  }
}

TEST(CaseMapTest, UpperAndLowerClasses) {
  EXPECT_TRUE(IsUpperRune('Q'));
  EXPECT_FALSE(IsUpperRune('q'));
  EXPECT_TRUE(IsUpperRune(0x00C4));
  EXPECT_TRUE(IsLowerRune(0x00E4));
  EXPECT_FALSE(IsUpperRune(0x00E4));
  // A title-case digraph maps both ways, so it counts as both.
  EXPECT_TRUE(IsUpperRune(0x01C5));
  EXPECT_TRUE(IsLowerRune(0x01C5));
  EXPECT_TRUE(IsLowerRune(0x00AA));  // feminine ordinal: lower case without a mapping
  EXPECT_FALSE(IsUpperRune(0x4E2D));
  EXPECT_FALSE(IsLowerRune(0x4E2D));
}

TEST(CaseMapTest, TextMappingKeepsInvalidBytesAndIgnoresTheProcessLocale) {
  const std::string mixed = "Ab\xC3\x84\xFF\xCE\xA3x";
  EXPECT_EQ(LowerUTF8(mixed), "ab\xC3\xA4\xFF\xCF\x83x");
  EXPECT_EQ(UpperUTF8(mixed), "AB\xC3\x84\xFF\xCE\xA3X");
  const char* before = std::setlocale(LC_CTYPE, nullptr);
  const std::string saved = before != nullptr ? before : "C";
  std::setlocale(LC_CTYPE, "C");
  EXPECT_EQ(UpperRune(0x00E4), 0x00C4u);
  std::setlocale(LC_CTYPE, saved.c_str());
}

}  // namespace
}  // namespace sellbox::strutil
