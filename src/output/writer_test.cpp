/*
 * Pins the exact bytes the writers produce for JSON, tables, scalars and Markdown. Most cases turn
 * a JSON literal into a value with J, send it through Write into a string stream, and compare the
 * whole text, final line feed included. The Markdown test sets a renderer that outlives a single
 * call, so it clears it both before and after use.
 */
#include "output/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "output/markdown.hpp"
#include "output/test_support.hpp"

namespace sellbox::output {
namespace {

using testing::J;

// No fd is passed, so Write takes its default of -1, and Format::Auto gives JSON even when the
// tests run in a terminal. A failed Write is reported, but the text written so far is still
// returned.
std::string written(const Value& v, Format f) {
  std::ostringstream os;
  EXPECT_TRUE(Write(os, v, f).has_value());
  return os.str();
}

TEST(WriteJSON, CompactSortedUnescapedWithLineFeed) {
  // The keys are out of order at two levels, the id has 23 digits and fits no 64-bit integer, and
  // 1.10 has a trailing zero that a double would lose.
  Value v = J(R"({"b":{"z":1,"a":[3,{"y":true,"x":null}]},"a":"<a&b>","id":12345678901234567890123,"p":1.10})");
  EXPECT_EQ(written(v, Format::JSON),
            "{\"a\":\"<a&b>\",\"b\":{\"a\":[3,{\"x\":null,\"y\":true}],\"z\":1},\"id\":12345678901234567890123,"
            "\"p\":1.10}\n");
  // Raw is the same text form; auto into something that is no terminal too.
  EXPECT_EQ(written(v, Format::Raw), written(v, Format::JSON));
  EXPECT_EQ(written(v, Format::Auto), written(v, Format::JSON));
  EXPECT_EQ(written(J(R"("x")"), Format::Raw), "\"x\"\n");
}

TEST(WriteJSON, MeasuredFormEscapesHTML) {
  EXPECT_EQ(MeasuredJSON(J(R"({"a":"<&>"})")), R"({"a":"\u003c\u0026\u003e"})");
  EXPECT_EQ(MeasuredJSONBytes(J(R"({"a":"<"})")), 14);
}

TEST(WriteTable, Layouts) {
  // Lists of maps pad the last column too, hence the trailing spaces in their rows; the values of
  // a map are not padded.
  const struct {
    const char* name;
    const char* json;
    const char* want;
  } cases[] = {
      {"map: key column as wide as the longest key", R"({"b":1,"aa":"x"})", "aa  x\nb   1\n"},
      {"list of maps: union of keys, missing cells empty", R"([{"id":1,"name":"a"},{"id":2,"name":null}])",
       "ID  NAME  \n1   a     \n2         \n"},
      {"list of scalars", R"([1,"a"])", "1\na\n"},
      {"empty list", "[]", "No results\n"},
      {"scalar", "3.5", "3.5\n"},
      {"null", "null", "\n"},
      {"nested values are one line", R"({"k":{"b":[1,2],"a":"<"}})", "k  {\"a\":\"<\",\"b\":[1,2]}\n"},
      {"escape sequences are removed", "\"\\u001b[31mred\\u001b[0m\"", "red\n"},
      {"padding counts characters, width counts bytes", R"({"ab":"x","é":"y"})", "ab  x\né   y\n"},
      {"columns line up by display width after wide text", R"([{"id":1,"name":"小王"},{"id":22,"name":"ab"}])",
       "ID  NAME  \n1   小王  \n22  ab    \n"},
      {"a wide key pads by display width", R"({"名称":"x","ab":"y"})", "ab    y\n名称  x\n"},
      {"non-map rows are skipped", R"([{"id":1},7,{"id":22}])", "ID  \n1   \n22  \n"},
      {"a list payload prints its rows, its other fields above", R"({"total":2,"items":[{"id":1},{"id":22}]})",
       "total  2\n\nID  \n1   \n22  \n"},
      {"two lists of rows stay one line each", R"({"a":[{"x":1}],"b":[{"y":2}]})",
       "a  [{\"x\":1}]\nb  [{\"y\":2}]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(J(c.json), Format::Table), c.want) << c.name;
}

TEST(ScalarString, NumberForms) {
  // The pairs sit on both sides of each limit: 2^53 - 1 prints in full and 2^53 takes the exponent
  // form, as 123456.5 and 1234567.5 do around 1e6. Negative zero loses its sign.
  const struct {
    double x;
    const char* want;
  } cases[] = {
      {3.0, "3"},
      {9007199254740992.0, "9.007199254740992e+15"},
      {9007199254740991.0, "9007199254740991"},
      {0.1, "0.1"},
      {123456.5, "123456.5"},
      {1234567.5, "1.2345675e+06"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {-2.5e-7, "-2.5e-07"},
      {1e300, "1e+300"},
      {-0.0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScalarString(Value(c.x)), c.want) << c.x;
  EXPECT_EQ(ScalarString(Value(std::nan(""))), "NaN");
  // A number parsed from text keeps its spelling, where the double -12.5 would print without the
  // zeros.
  EXPECT_EQ(ScalarString(J("-12.500")), "-12.500");
  EXPECT_EQ(ScalarString(Value(-42)), "-42");
  EXPECT_EQ(ScalarString(Value(false)), "false");
}

TEST(WriteMarkdown, UsesTheRegisteredViewElseJSON) {
  SetMarkdownRenderer({});
  EXPECT_EQ(written(J(R"({"a":1})"), Format::Markdown), "{\"a\":1}\n");
  // Starts as a non-empty text, so the later check for an empty path also proves that the renderer
  // ran.
  std::string seenPath = "unset";
  SetMarkdownRenderer([&](const Value&, std::string_view path, std::string_view) {
    seenPath = std::string(path);
    return std::expected<MarkdownRendering, errors::Error>(MarkdownRendering{"| a |\n", {}});
  });
  EXPECT_EQ(written(J(R"({"a":1})"), Format::Markdown), "| a |\n");
  EXPECT_EQ(seenPath, "");
  // The renderer holds a reference to seenPath, a local of this test, so it must be gone before
  // the test returns.
  SetMarkdownRenderer({});
}

}  // namespace
}  // namespace sellbox::output
