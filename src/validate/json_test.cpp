/*
 * Pins down how one JSON text is decoded: which inputs pass, and what the error reports for the
 * rest. Accepted values are read back through jsonstrict to show that nothing was altered. Refused
 * ones are checked field by field on the JSONDecodeError found in the returned error's chain.
 */
#include "validate/json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sellbox::validate {
namespace {

TEST(DecodeSingleJSONValueTest, Accepts) {
  auto obj = DecodeSingleJSONValue(" {\"a\": [1, \"x\"]}  \n \r\n\t");
  ASSERT_TRUE(obj) << obj.error().Text();
  EXPECT_EQ(jsonstrict::Encode(*obj), R"({"a":[1,"x"]})");

  // Numbers must keep their source text: a trip through double would drop the trailing zero of
  // 1.50 and round the 30-digit integer.
  auto decimal = DecodeSingleJSONValue("1.50");
  ASSERT_TRUE(decimal);
  EXPECT_EQ(jsonstrict::NumberText(*decimal), "1.50");
  auto big = DecodeSingleJSONValue("123456789012345678901234567890");
  ASSERT_TRUE(big);
  EXPECT_EQ(jsonstrict::NumberText(*big), "123456789012345678901234567890");
}

TEST(DecodeSingleJSONValueTest, Positions) {
  struct Case {
    const char* name;
    std::string in;
    std::string_view expectation;
    std::int64_t line, column, byte;
    std::string cause;  // empty: not checked
  } cases[] = {
      {"empty", "", kExpectValidJSON, 1, 1, 1, "unexpected end of JSON input"},
      {"blank", "   ", kExpectValidJSON, 1, 3, 3, "unexpected end of JSON input"},
      {"open brace", "{", kExpectValidJSON, 1, 1, 1, "unexpected end of JSON input"},
      {"bad member", "{\"a\":x}", kExpectValidJSON, 1, 6, 6, ""},
      {"second line", "{\n  \"a\": tru }", kExpectValidJSON, 2, 11, 13, ""},
      {"after multi-byte", "[\"\xE4\xB8\xAD\xE6\x96\x87\", x]", kExpectValidJSON, 1, 8, 12, ""},
      {"trailing garbage", "{\"a\":1}\n  x", kExpectOneJSONValue, 2, 3, 11, ""},
      {"two values", "1 2", kExpectOneJSONValue, 1, 3, 3, "multiple JSON values"},
      {"two objects", "{}\r\n{}", kExpectOneJSONValue, 2, 1, 5, "multiple JSON values"},
      {"incomplete second value", "{\"a\":1} {\"b\":", kExpectOneJSONValue, 1, 9, 9, "unexpected end of JSON input"},
      {"number then minus", "1-2", kExpectOneJSONValue, 1, 2, 2, "multiple JSON values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeSingleJSONValue(c.in);
    ASSERT_FALSE(got);
    const JSONDecodeError* e = errors::As<JSONDecodeError>(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Expectation, c.expectation);
    EXPECT_EQ(e->Line, c.line);
    EXPECT_EQ(e->Column, c.column);
    EXPECT_EQ(e->ByteOffset, c.byte);
    EXPECT_EQ(got.error().Text(), e->Cause.Text());
    if (!c.cause.empty()) {
      EXPECT_EQ(e->Text(), c.cause);
    }
    // The reader's own error stays reachable through the chain.
    EXPECT_NE(errors::As<jsonstrict::DecodeError>(got.error()), nullptr);
  }
}

// A default-constructed error has no cause to quote, so it must supply its own text and unwrap to
// nothing.
TEST(JSONDecodeErrorTest, TextWithoutCause) {
  JSONDecodeError e;
  EXPECT_EQ(e.Text(), "invalid JSON");
  EXPECT_FALSE(e.Unwrap());
}

}  // namespace
}  // namespace sellbox::validate
