/*
 * Checks integer parsing with one table of accepted texts and one list of refused ones, then the
 * canonical text built on it. The failing input is printed in both loops.
 */
#include "validate/integer.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace sellbox::validate {
namespace {

TEST(ParseIntegralInt64, AcceptsWholeValuesInAnyDecimalForm) {
  struct Case {
    const char* in;
    std::int64_t want;
  } cases[] = {
      {"12", 12},
      {" +7 ", 7},
      {"-3.0", -3},
      {"1.5e1", 15},
      {"2E3", 2000},
      {"10e-1", 1},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9e18", 9000000000000000000},
      {"-0.0e5", 0},
      {"0e999", 0},
      {"0012", 12},
      {"1200e-2", 12},
  };
  for (const auto& c : cases) {
    auto got = ParseIntegralInt64(c.in);
    // Stops the test on a missing value, since the next line dereferences it.
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// Some of these match the number pattern and fail later: "12e-3" would drop three digits out of
// two, and the exponent of "1e99999999999999999999" doesn't fit 64 bits.
TEST(ParseIntegralInt64, RejectsFractionsForeignFormsAndOverflow) {
  for (const char* in : {"1.25", "1e-1", "0x10", "1,000", "", " ", "-", "9223372036854775808", "1e19",
                         "12e-3", "1e99999999999999999999", "1.", ".5", "1e"}) {
    EXPECT_FALSE(ParseIntegralInt64(in).has_value()) << in;
  }
}

TEST(NormalizeIntegralInt64, WritesPlainDecimal) {
  // Digits "00750" with shift 1 - 2 = -1 lose one zero, leaving 75.
  EXPECT_EQ(NormalizeIntegralInt64("007.50e1"), "75");
  EXPECT_EQ(NormalizeIntegralInt64("-2.0"), "-2");
  EXPECT_EQ(NormalizeIntegralInt64("-0"), "0");
  EXPECT_EQ(NormalizeIntegralInt64("1.5"), std::nullopt);
}

}  // namespace
}  // namespace sellbox::validate
