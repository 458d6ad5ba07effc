/*
 * Checks both readers on small documents, good and broken.
 */
#include "jsonstrict/lenient.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sellbox::jsonstrict {
namespace {

TEST(Lenient, NumbersBecomeDoublesEverywhere) {
  // The value of "d" is 2^64, one more than an unsigned 64-bit integer holds.
  auto v = DecodeLenient(R"({"a":1,"b":[2,-3,1.25e300],"c":{"d":18446744073709551616}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE((*v)["a"].is_number_float());
  EXPECT_EQ((*v)["a"].get<double>(), 1.0);
  EXPECT_TRUE((*v)["b"][1].is_number_float());
  EXPECT_TRUE((*v)["c"]["d"].is_number_float());
  EXPECT_FALSE(DecodeLenient("{} x").has_value());
  EXPECT_FALSE(DecodeLenient("{").has_value());
  // Valid JSON, but too large for a double, so the range check has to refuse it.
  EXPECT_FALSE(DecodeLenient("[1e400]").has_value());
}

TEST(Lenient, ABrokenDocumentReadsAsDiscarded) {
  // nlohmann::json sorts its keys, while Value keeps them in document order.
  const auto sorted = DecodeOrDiscarded<nlohmann::json>(R"({"b":1,"a":[2.5]})");
  EXPECT_EQ(sorted.dump(), R"({"a":[2.5],"b":1})");
  EXPECT_EQ(DecodeOrDiscarded<Value>(R"({"b":1,"a":2})").dump(), R"({"b":1,"a":2})");
  for (const char* broken : {"", "{", "{} x", "[1] [2]", "\"\xFF\""}) {
    EXPECT_TRUE(DecodeOrDiscarded<Value>(broken).is_discarded()) << broken;
  }
}

}  // namespace
}  // namespace sellbox::jsonstrict
