/*
 * Checks the value conversions on two sorts of input: exact() decodes a text so that the spelling
 * of its numbers survives, while Json values built in place hold plain strings, doubles or
 * booleans. The cases sit mostly at the edges where the conversions differ from one another, such
 * as strings that read as doubles but not as integers. Each test stands alone and shares no state.
 */
#include "execpipeline/optimize/optimize_values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

// A value as the exact decoding gives it.
Json exact(std::string_view text) {
  // A text that fails to decode is recorded as a test failure and gives null, so the empty result
  // is never dereferenced.
  auto v = decodeJSONUseNumber(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

TEST(OptimizeValues, DecodeKeepsDigitsAndIgnoresTrailingText) {
  // The id has 30 digits, more than 64 bits or a double can hold, so it survives only as text; the
  // zero at the end of 1.50 would be lost in a double too.
  Json v = exact(R"({"id": 123456789012345678901234567890, "p": 1.50} trailing)");
  EXPECT_EQ(jsonstrict::NumberText(v["id"]), "123456789012345678901234567890");
  EXPECT_EQ(jsonstrict::NumberText(v["p"]), "1.50");
  auto empty = decodeJSONUseNumber("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "unexpected end of JSON input");

  // The first decoding gives the string {"a": 10.0}, the second the object. "not json" below
  // passes the first and fails the second, and [1] is no string, so it is decoded once.
  auto twice = optimizeLoadsMaybeTwice(R"("{\"a\": 10.0}")");
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(jsonstrict::NumberText((*twice)["a"]), "10.0");
  EXPECT_FALSE(optimizeLoadsMaybeTwice(R"("not json")").has_value());
  EXPECT_EQ(optimizeLoadsMaybeTwice(R"([1])")->dump(), "[1]");
}

TEST(OptimizeValues, CompactJSONKeepsHTMLAndRefusesNonFinite) {
  // The literal must be written as it was read, 1.50 and not 1.5.
  auto text = compactJSONString(Json{{"t", "<a>&"}, {"n", exact("1.50")}});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"t":"<a>&","n":1.50})");
  // The infinity sits below the top level, so only a recursive check finds it.
  auto bad = compactJSONString(Json{{"x", {std::numeric_limits<double>::infinity()}}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "json: unsupported value: +Inf");
}

TEST(OptimizeValues, IsTrue) {
  struct Case {
    Json value;
    bool want;
  };
  // The number 1 counts in each spelling, the string "1" does not; among strings only the word
  // true does.
  const Case cases[] = {
      {true, true},           {" TRUE ", true},     {"true", true},     {exact("1"), true},
      {exact("1.0"), true},   {exact("1e0"), true}, {exact("10e-1"), true},
      {"1", false},           {exact("2"), false},  {nullptr, false},   {false, false},
      {"yes", false},         {Json::array(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(optimizeIsTrue(c.value), c.want) << c.value.dump();
}

TEST(OptimizePickZhEn, PrefersNonBlankEnglish) {
  EXPECT_EQ(optimizePickZhEn(Json{{"en", " "}, {"zh", "中文"}}), "中文");
  EXPECT_EQ(optimizePickZhEn(Json{{"en", " Title "}, {"zh", "中文"}}), " Title ");
  // Neither member qualifies: en is no string and zh is empty.
  EXPECT_EQ(optimizePickZhEn(Json{{"en", 3}, {"zh", ""}}), std::nullopt);
  EXPECT_EQ(optimizePickZhEn(Json("  x ")), "  x ");
  EXPECT_EQ(optimizePickZhEn(Json("")), std::nullopt);
  EXPECT_EQ(optimizePickZhEn(Json(5)), std::nullopt);
}

TEST(OptimizeValues, ToFloatAndAsInt) {
  EXPECT_EQ(optimizeToFloat(exact("4.5")), 4.5);
  EXPECT_EQ(optimizeToFloat(exact("7")), 7.0);
  EXPECT_EQ(optimizeToFloat(Json(" 4.49分 ")), 4.49);
  EXPECT_EQ(optimizeToFloat(Json("-2e2x")), -200.0);
  // An exponent mark without digits is treated as trailing text.
  EXPECT_EQ(optimizeToFloat(Json("3e")), 3.0);
  EXPECT_EQ(optimizeToFloat(Json("abc")), std::nullopt);
  EXPECT_EQ(optimizeToFloat(Json("  ")), std::nullopt);
  EXPECT_EQ(optimizeToFloat(exact("1e999")), std::nullopt);
  EXPECT_EQ(optimizeToFloat(Json(true)), std::nullopt);

  EXPECT_EQ(optimizeAsInt(exact("42")), 42);
  // The lowest 64-bit value still fits; 9223372036854775808 below is one past the highest and must
  // be refused whether it was decoded as an unsigned integer or kept as text.
  EXPECT_EQ(optimizeAsInt(exact("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(optimizeAsInt(exact("42.0")), std::nullopt);
  EXPECT_EQ(optimizeAsInt(exact("1e3")), std::nullopt);
  EXPECT_EQ(optimizeAsInt(exact("9223372036854775808")), std::nullopt);
  EXPECT_EQ(optimizeAsInt(Json("42")), std::nullopt);
}

TEST(OptimizeValues, ExactRationalsCompareAndKey) {
  struct Case {
    Json value;
    std::string key;
  };
  // Fractions come out reduced, as in 25/1000 to 1/40. From "1/0" on the values have no rational,
  // by zero denominator, by form, by an exponent above 10000 or by kind, so the key is their plain
  // text.
  const Case cases[] = {
      {exact("-0.50"), "-1/2"},
      {Json("1.50"), "3/2"},
      {exact("2.0"), "2"},
      {exact("100"), "100"},
      {Json(" 6/8 "), "3/4"},
      {Json("-3/9"), "-1/3"},
      {exact("1.5e3"), "1500"},
      {exact("25e-3"), "1/40"},
      {Json(".5"), "1/2"},
      {exact("123456789012345678901234567890"), "123456789012345678901234567890"},
      {Json("1/0"), "1/0"},
      {Json("abc"), "abc"},
      {Json("1e99999"), "1e99999"},
      {Json(true), "true"},
      {Json(nullptr), "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(optimizeNumKey(c.value), c.key) << c.value.dump();

  EXPECT_TRUE(optimizeNumEq(Json("1.50"), exact("1.5")));
  EXPECT_TRUE(optimizeNumEq(Json("1.50"), Json(1.5)));
  EXPECT_TRUE(optimizeNumEq(exact("100"), exact("100.0")));
  // Holds only because 0.1 is taken by its text; the double nearest to 0.1 is not exactly one
  // tenth.
  EXPECT_TRUE(optimizeNumEq(exact("0.1"), Json("1/10")));
  // Equal texts are not equal numbers, so values without a rational compare false even with
  // themselves.
  EXPECT_FALSE(optimizeNumEq(Json("abc"), Json("abc")));
  EXPECT_FALSE(optimizeNumEq(Json(""), Json("")));
  EXPECT_FALSE(optimizeNumEq(exact("1"), exact("2")));
  EXPECT_FALSE(optimizeNumEq(Json(std::nan("")), Json(std::nan(""))));
}

}  // namespace
}  // namespace sellbox::execpipeline
