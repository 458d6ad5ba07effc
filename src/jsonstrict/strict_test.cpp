/*
 * Pins down which documents the strict readers accept, the exact error texts, and how the options
 * change number handling and field checks.
 */
#include "jsonstrict/strict.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sellbox::jsonstrict {
namespace {

TEST(StrictTest, RejectsWhatTheFormatsForbid) {
  struct Case {
    std::string_view text;
    std::string_view message;  // empty: accepted
  } cases[] = {
      {R"({"a":1,"a":1})", "duplicate JSON object key"},
      {R"({"x":[{"b":1,"b":2}]})", "duplicate JSON object key"},
      {R"({"a":1,"\u0061":2})", "duplicate JSON object key"},
      {R"({"a":1,"A":2})", ""},
      {R"([{"a":1},{"a":2}])", ""},
      {"{\"a\":1}  \n\t", ""},
      {"{} {}", "multiple JSON values"},
      {"42", ""},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto got = RejectDuplicateKeys(c.text);
    if (c.message.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message, c.message) << c.text;
    }
  }
}

TEST(StrictTest, DecodeKeepsExactNumbersAndChecksFields) {
  // These 21 digits exceed 64 bits and a double's precision, so they survive only as text.
  auto any = DecodeAny(R"({"id":123456789012345678901})");
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(NumberText((*any)["id"]), "123456789012345678901");

  StrictOptions options;
  options.disallow_unknown_fields = true;
  options.known_fields = {"name", "version"};
  EXPECT_TRUE(DecodeOne(R"({"name":"x","version":1})", options).has_value());
  auto unknown = DecodeOne(R"({"name":"x","extra":true})", options);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "json: unknown field \"extra\"");

  StrictOptions doubles;
  doubles.use_number = false;
  auto floats = DecodeOne("1.5", doubles);
  ASSERT_TRUE(floats.has_value());
  EXPECT_TRUE(floats->is_number_float());
}

}  // namespace
}  // namespace sellbox::jsonstrict
