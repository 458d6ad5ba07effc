/*
 * Checks CompactJSON and ObjectMembers against tables of input texts and expected outcomes. Two
 * helpers flatten a result or an error into one string, so good and faulty inputs share a table
 * and are compared the same way. The exact wording and offset of each listed fault are therefore
 * part of what is pinned down, and a change of either shows up here.
 */
#include "cache/internal/rawjson.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sellbox::cache_internal {
namespace {

// The compacted text, or "error: " and the fault's text.
std::string rjtCompact(std::string_view text) {
  auto r = CompactJSON(text);
  // The prefix keeps a fault from being mistaken for compacted text, since no JSON value begins
  // with `error`.
  return r ? *r : "error: " + r.error().Text();
}

// "key=raw" per member joined by '|', or "error: " and the fault's text.
std::string rjtMembers(std::string_view text) {
  auto r = ObjectMembers(text);
  if (!r) return "error: " + r.error().Text();
  std::string out;
  for (const auto& [key, raw] : *r) {
    // An empty `out` reliably means the first member, because even an empty key adds at least the
    // equals sign.
    if (!out.empty()) out += '|';
    out += key + "=" + std::string(raw);
  }
  return out;
}

// A text read and what the reader makes of it.
struct TextCase {
  std::string in, want;
};

TEST(CompactJSON, KeepsValueBytesAndNamesEveryFault) {
  // Offsets count bytes from 0. In `[1,]` the bracket at 3 stands where a value is due, while
  // `{"a"` ends at 4, its full length, and is reported as an unexpected end.
  const std::vector<TextCase> cases = {
      {" { \"a\" : [ 1 , -2.5E+3 , \"x y\\\" \\u00e9 \" ] ,\n\"b\":{ } } ",
       R"({"a":[1,-2.5E+3,"x y\" \u00e9 "],"b":{}})"},
      {"[\"\xff\",\"\\ud800\"]", "[\"\xff\",\"\\ud800\"]"},
      {"", "error: unexpected end of JSON input (offset 0)"},
      {"  ", "error: unexpected end of JSON input (offset 2)"},
      {"[1,]", "error: invalid character ']' looking for beginning of value (offset 3)"},
      {"[\xff]", "error: invalid character '\xff' looking for beginning of value (offset 1)"},
      {"[1 2]", "error: invalid character after array element (offset 3)"},
      {R"({"a" 1})", "error: invalid character after object key (offset 5)"},
      {R"({"a")", "error: unexpected end of JSON input (offset 4)"},
      {R"({"a":1,})", "error: invalid character looking for beginning of object key string (offset 7)"},
      {R"({"a":1 "b":2})", "error: invalid character after object key:value pair (offset 7)"},
      {"{1:2}", "error: invalid character looking for beginning of object key string (offset 1)"},
      {"[tru", "error: invalid literal (offset 1)"},
      {"[trux]", "error: invalid literal (offset 1)"},
      {"-", "error: unexpected end of JSON input (offset 1)"},
      {"-x", "error: invalid character in numeric literal (offset 1)"},
      {"1.", "error: invalid character after decimal point in numeric literal (offset 2)"},
      {"1.e5", "error: invalid character after decimal point in numeric literal (offset 2)"},
      {"1e", "error: invalid character in exponent of numeric literal (offset 2)"},
      {"[1e+]", "error: invalid character in exponent of numeric literal (offset 4)"},
      {"\"a\x01\"", "error: invalid character in string literal (offset 2)"},
      {R"("\x")", "error: invalid character in string escape code (offset 2)"},
      {R"("\u12g4")", "error: invalid character in \\u escape (offset 2)"},
      {R"("\u12)", "error: invalid character in \\u escape (offset 2)"},
      {"\"abc", "error: unexpected end of JSON input (offset 4)"},
      {"\"\\", "error: unexpected end of JSON input (offset 2)"},
      {"1 2", "error: invalid character after top-level value (offset 2)"},
      {"{} x", "error: invalid character after top-level value (offset 3)"},
      {"01", "error: invalid character after top-level value (offset 1)"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run lists all failing rows, each with its input.
  for (const auto& c : cases) EXPECT_EQ(rjtCompact(c.in), c.want) << c.in;
}

// Covers both sides of the limit and the two ways of placing the offset: after a comma or colon,
// or at the first element of an array.
TEST(CompactJSON, DepthIsLimited) {
  // 10001 brackets are one top-level array with 10000 levels inside it. One more bracket, or even
  // a plain number inside the innermost array, goes over the limit.
  const std::string deepest = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_EQ(rjtCompact(deepest), deepest);
  const std::vector<TextCase> cases = {
      {std::string(10002, '[') + std::string(10002, ']'), "error: exceeds maximum depth (offset 10001)"},
      {std::string(10001, '[') + " 1", "error: exceeds maximum depth (offset 10002)"},
      {std::string(10001, '[') + "]," + " 1", "error: unexpected end of JSON input (offset 10005)"},
      {std::string(10000, '[') + "{\"a\": 1", "error: exceeds maximum depth (offset 10005)"},
      {std::string(10001, '[') + "  ", "error: exceeds maximum depth (offset 10003)"},
      {std::string(10000, '[') + "[1, ", "error: exceeds maximum depth (offset 10001)"},
  };
  // Prints only the tail, where the rows differ. substr throws when the start is past the end, so
  // a new row here must be at least 9990 characters long.
  for (const auto& c : cases) EXPECT_EQ(rjtCompact(c.in), c.want) << c.in.substr(9990);
}

TEST(ObjectMembers, RawSpansAndFaults) {
  // `{"a"` is a missing colon here, whereas CompactJSON calls the same text an unexpected end. The
  // depth rows count the outer object as the top level, so 9999 arrays around a number fit inside
  // it and 10000 do not.
  const std::vector<TextCase> cases = {
      {" {\"a\\u0041\" : [1, {\"b\" :2}] , \"c\":\"d\\n\",\"e\":{}} ", "aA=[1, {\"b\" :2}]|c=\"d\\n\"|e={}"},
      {"{}", ""},
      {"", "error: unexpected end of JSON input (offset 0)"},
      {"  [1]", "error: cannot read a non-object JSON value into a record (offset 2)"},
      {"x", "error: cannot read a non-object JSON value into a record (offset 0)"},
      {"{", "error: unexpected end of JSON input (offset 1)"},
      {R"({"a")", "error: invalid character after object key (offset 4)"},
      {R"({"a" 1})", "error: invalid character after object key (offset 5)"},
      {R"({"a":})", "error: invalid character '}' looking for beginning of value (offset 5)"},
      {R"({"a":1,})", "error: invalid character looking for beginning of object key string (offset 7)"},
      {R"({"a":1,)", "error: unexpected end of JSON input (offset 7)"},
      {R"({"a":1)", "error: unexpected end of JSON input (offset 6)"},
      {R"({"a":1 x})", "error: invalid character after object key:value pair (offset 7)"},
      {R"({"a":1} x)", "error: invalid character after top-level value (offset 8)"},
      {R"({"a":[1 x]})", "error: invalid character after array element (offset 8)"},
      {R"({"a\q":1})", "error: invalid character in string escape code (offset 4)"},
      {"{\"a\":" + std::string(9999, '[') + "1" + std::string(9999, ']') + "}",
       "a=" + std::string(9999, '[') + "1" + std::string(9999, ']')},
      {"{\"a\":" + std::string(10000, '[') + "1", "error: exceeds maximum depth (offset 10005)"},
  };
  // The first 40 characters are enough to identify a row and keep the deeply nested ones readable.
  for (const auto& c : cases) EXPECT_EQ(rjtMembers(c.in), c.want) << c.in.substr(0, 40);
}

}  // namespace
}  // namespace sellbox::cache_internal
