#include "jsonstrict/lenient.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sellbox::jsonstrict {
namespace {

TEST(Lenient, NumbersBecomeDoublesEverywhere) {
  auto v = DecodeLenient(R"({"a":1,"b":[2,-3,1.25e300],"c":{"d":18446744073709551616}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE((*v)["a"].is_number_float());
  EXPECT_EQ((*v)["a"].get<double>(), 1.0);
  EXPECT_TRUE((*v)["b"][1].is_number_float());
  EXPECT_TRUE((*v)["c"]["d"].is_number_float());
  EXPECT_FALSE(DecodeLenient("{} x").has_value());
  EXPECT_FALSE(DecodeLenient("{").has_value());
  EXPECT_FALSE(DecodeLenient("[1e400]").has_value());
}

}  // namespace
}  // namespace sellbox::jsonstrict
