/*
 * Pins the canonical forms of JSON values, since a change of a single byte changes every digest
 * computed from them. The golden tests run one document through the encoders and compare SHA-256
 * digests, printing the bytes in most cases when a digest differs. The remaining tests take the
 * number layouts, their limits and the error texts case by case, so that a changed digest can be
 * traced to the rule behind it.
 */
#include "jsonstrict/canonical.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>

#include "strutil/sha256.hpp"

namespace sellbox::jsonstrict {
namespace {

// Names, escapes, numbers of every kind and nesting: the canonical bytes of
// this document are hashed and stored, so their digests are pinned.
constexpr std::string_view kGoldenDocument =
    R"({"z":[1.50,-0.0,1e3,12345678901234567890123,0.000001,1E-7,{"y":"<a>&\u2028\u2029\"\\\b\f\n\r\t\u0001\u007f é 😀","x":{}}],"a":{"c":[],"b":null,"a":true},"\u00e9":false,"<":-12.5e-1,"n":100,"d":2.5e30})";

// A gtest ASSERT needs a void function, so a failed decode is recorded with EXPECT and a null
// value is returned; the digests in the calling test then fail too.
Value goldenValue() {
  auto decoded = Decode(kGoldenDocument);
  EXPECT_TRUE(decoded.has_value());
  return decoded.value_or(Value());
}

TEST(CanonicalTest, GoldenBytesOfTheStoreForm) {
  const Value value = goldenValue();
  auto sorted = EncodeCanonical(value);
  // ASSERT ends the test here on failure, before *sorted is read.
  ASSERT_TRUE(sorted.has_value()) << sorted.error().text;
  EXPECT_EQ(strutil::SHA256Hex(*sorted), "dbb7e9380947a555e3e848a00b6dbdbd75f47958c9c66bc0347a22c775ed6e95") << *sorted;
  // "<" (0x3C) is the fifth member as stored but sorts ahead of "a" (0x61), and -12.5e-1 becomes
  // -1.25. The 40 bytes end in the "t" of true.
  EXPECT_EQ(sorted->substr(0, 40), "{\n  \"\\u003c\": -1.25,\n  \"a\": {\n    \"a\": t");
  auto stored = EncodeCanonical(value, CanonicalMemberOrder::Stored);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(strutil::SHA256Hex(*stored), "17109d64ce4cba7e7078f1aded64b433afd76ec78f469bad60b570cfb8f58458") << *stored;
  // Level 3 indents the inner lines further and leaves out the final line feed, so this digest
  // differs from the sorted one above.
  std::string appended;
  ASSERT_TRUE(AppendCanonical(appended, value, 3).has_value());
  EXPECT_EQ(strutil::SHA256Hex(appended), "d3978d2b5433857db9fd514ded8545682ee269f72c106564d966c34308d8ca1d");
  auto decimal = CanonicalValue(value, CanonicalNumbers::Decimal);
  ASSERT_TRUE(decimal.has_value());
  EXPECT_EQ(strutil::SHA256Hex(Encode(*decimal)), "46ce95466cb3300b21527d14549004581bc12cc55197c46ca9a476d6b1506ce0");
}

TEST(CanonicalTest, GoldenBytesOfTheManifestDigestForm) {
  // Value::parse is nlohmann's own parser: 12345678901234567890123 exceeds 64 bits and arrives as
  // a double, hence 1.2345678901234568e+22 below.
  auto value = CanonicalValue(Value::parse(kGoldenDocument), CanonicalNumbers::ECMAScript);
  ASSERT_TRUE(value.has_value());
  EncodeOptions compact;
  compact.escape_html = true;
  const std::string bytes = Encode(*value, compact);
  EXPECT_EQ(strutil::SHA256Hex(bytes), "04cf0fc5cf758a589f1c3c8038ff495a6d846be822be5aa9d3e48727935e499a") << bytes;
  EXPECT_NE(bytes.find(R"("d":2.5e+30,"n":100,"z":[1.5,0,1000,1.2345678901234568e+22,0.000001,1e-7,)"),
            std::string::npos)
      << bytes;
}

// The pairs 1e20 and 1e21, and 0.000001 and 1e-7, stand on either side of the switches between
// plain and exponent layout.
TEST(CanonicalTest, ECMAScriptNumbersFollowTheShortestRoundTripLayout) {
  struct Case {
    double value;
    const char* want;
  } cases[] = {
      {0, "0"},           {-0.0, "0"},          {100, "100"},           {30000, "30000"},
      {0.1, "0.1"},       {-2.5, "-2.5"},       {123.456, "123.456"},   {1e20, "100000000000000000000"},
      {1e21, "1e+21"},    {1.5e300, "1.5e+300"}, {0.000001, "0.000001"}, {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"}, {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(ECMAScriptNumber(c.value), c.want) << c.want;
}

TEST(CanonicalTest, DecimalNumbersAndTheirLimits) {
  struct Case {
    std::string in, out;
  } accepted[] = {{"0.050", "0.05"}, {"-1.50e1", "-15"}, {"1E+2", "100"}, {"-0", "0"}, {"123.456e1", "1234.56"}};
  for (const auto& c : accepted) {
    auto r = CanonicalDecimalNumber(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().text;
    EXPECT_EQ(*r, c.out);
  }
  // 1e-255 passes the exponent limit but would need "0.", 254 zeros and a "1", which is 257
  // characters against 256 allowed.
  struct Refused {
    std::string in, error;
  } refused[] = {{"1e-255", "canonical JSON number exceeds size limit"},
                 {"1e257", "JSON number exponent exceeds canonical limit"},
                 {std::string(257, '1'), "JSON number exceeds canonical size limit"},
                 {"1.", "invalid JSON number \"1.\""},
                 {"1 ", "invalid JSON number \"1 \""}};
  for (const auto& c : refused) {
    auto r = CanonicalDecimalNumber(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().text, c.error);
  }
}

TEST(CanonicalTest, FailuresNameTheirCause) {
  auto badText = EncodeCanonical(Value(std::string("\xff")));
  ASSERT_FALSE(badText.has_value());
  EXPECT_FALSE(badText.error().number);
  EXPECT_EQ(badText.error().text, "string is not valid UTF-8");
  // 1e300 fits a double; it is the Decimal exponent limit of 256 that refuses it.
  auto badNumber = EncodeCanonical(*Decode("[1e300]"));
  ASSERT_FALSE(badNumber.has_value());
  EXPECT_TRUE(badNumber.error().number);
  EXPECT_EQ(badNumber.error().text, "JSON number exponent exceeds canonical limit");
  EXPECT_EQ(CanonicalValue(Value(std::nan("")), CanonicalNumbers::Decimal).error().text, "JSON number is not finite");
  // Decode keeps 1e999 as literal text, so the failure comes only when a finite double is needed.
  EXPECT_EQ(CanonicalValue(*Decode("[1e999]"), CanonicalNumbers::ECMAScript).error().text, "unsupported value: 1e999");
  // Sorting alone leaves numbers as they are.
  EXPECT_EQ(Encode(SortedObjects(*Decode(R"({"b":1.50,"a":[{"d":1,"c":2}]})"))), R"({"a":[{"c":2,"d":1}],"b":1.50})");
}

}  // namespace
}  // namespace sellbox::jsonstrict
