/*
 * Checks accepted signs and leading zeros, and that blanks, stray characters, a lone sign and
 * overflow are refused.
 */
#include "strutil/numparse.hpp"

#include <gtest/gtest.h>

namespace sellbox::strutil {
namespace {

TEST(NumParseTest, WholeTextOnly) {
  EXPECT_EQ(ParseInt64("+7"), 7);
  EXPECT_EQ(ParseInt64("-12"), -12);
  EXPECT_EQ(ParseInt64("007"), 7);
  // The twenty nines exceed 64 bits; "0x1" stops at the x.
  for (const char* bad : {"", "+", "+-1", "1.0", " 1", "1 ", "99999999999999999999", "0x1"}) {
    EXPECT_EQ(ParseInt64(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(ParseFloat64("2.5e3"), 2500);
  EXPECT_EQ(ParseFloat64("12%"), std::nullopt);
  EXPECT_EQ(ParseFloat64(""), std::nullopt);
}

}  // namespace
}  // namespace sellbox::strutil
