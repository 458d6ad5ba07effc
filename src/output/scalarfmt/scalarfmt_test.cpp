/*
 * Checks the text of floats at both widths and of each kind of JSON value, mostly at the points
 * where the form changes.
 */
#include "output/scalarfmt/scalarfmt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"

namespace sellbox::output::scalarfmt {
namespace {

// Neighbouring rows sit on either side of a limit: 2^53-1 prints as an integer and 2^53 with an
// exponent, 0.0001 is plain and 0.00001 is not. 16777216 with 32 bits takes the exponent form
// because the whole-number limit is lower there.
TEST(FormatFloatTest, Table) {
  struct Case {
    double x;
    int bits;
    const char* want;
  } cases[] = {
      {3.0, 64, "3"},
      {-0.0, 64, "0"},
      {9007199254740991.0, 64, "9007199254740991"},
      {9007199254740992.0, 64, "9.007199254740992e+15"},
      {0.1, 64, "0.1"},
      {123456.5, 64, "123456.5"},
      {1234567.5, 64, "1.2345675e+06"},
      {0.00001, 64, "1e-05"},
      {0.0001, 64, "0.0001"},
      {-2.5e-7, 64, "-2.5e-07"},
      {1e21, 64, "1e+21"},
      {16777215.0, 32, "16777215"},
      {16777216.0, 32, "1.6777216e+07"},
      {static_cast<double>(0.1f), 32, "0.1"},
      {std::nan(""), 64, "NaN"},
      {std::numeric_limits<double>::infinity(), 64, "+Inf"},
      {-std::numeric_limits<double>::infinity(), 32, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.x, c.bits), c.want) << c.x << "/" << c.bits;
}

TEST(StringTest, JSONValues) {
  using J = nlohmann::ordered_json;
  EXPECT_EQ(String(J()), "<nil>");
  EXPECT_EQ(String(J(-42)), "-42");
  // The largest unsigned 64-bit value would lose digits if it went through a double.
  EXPECT_EQ(String(J(18446744073709551615ull)), "18446744073709551615");
  EXPECT_EQ(String(J(2.0)), "2");
  EXPECT_EQ(String(J(true)), "true");
  EXPECT_EQ(String(J("a|b")), "a|b");
  EXPECT_EQ(String(jsonstrict::MakeNumberLiteral("12.50")), "12.50");
  EXPECT_EQ(String(J::parse(R"({"a":[1,"x"]})")), R"({"a":[1,"x"]})");
}

}  // namespace
}  // namespace sellbox::output::scalarfmt
