/*
 * Pins how the product-publish helpers behave: path parsing, applying a simple patch, choosing the
 * base object, and the verdict of a patch validation. The first three tests loop over tables in
 * which one string holds either the expected result or the expected error text, and the loop picks
 * the matching assertion. Their JSON inputs pass through one exact-number decoder, so a number
 * that loses its written form shows up as a mismatch. The last test hands raw strings straight to
 * the validator.
 */
#include "app/productpublish/commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"

namespace sellbox::app::productpublish {
namespace {

// The decode result is dereferenced without a check, so the text must be valid JSON. Exact mode
// keeps 12.50 from turning into 12.5.
Json exact(std::string_view text) {
  jsonstrict::DecodeOptions o;
  o.numbers = jsonstrict::NumberMode::Exact;
  return *jsonstrict::Decode(text, o);
}

// The prefixes keep a key "2" apart from an index 2, which would otherwise print alike.
std::string segmentsText(const std::vector<LegacyPathSegment>& segments) {
  std::string out;
  for (const auto& s : segments) {
    out += out.empty() ? "" : " ";
    if (const auto* k = std::get_if<std::string>(&s)) {
      out += "k:" + *k;
    } else {
      out += "i:" + std::to_string(std::get<std::size_t>(s));
    }
  }
  return out;
}

// A bracket with no number in it stays part of the key, as in "a[x]" and "a[]". After a real index
// the same text is an error: "a[1][x]" is malformed.
TEST(ProductPublishSimplePath, Parse) {
  struct Case {
    const char* path;
    const char* want;  // segments, or the error text
  } cases[] = {
      {"productSkuList[2].price", "k:productSkuList i:2 k:price"},
      {"a[0][1]", "k:a i:0 i:1"},
      {"[3].b", "i:3 k:b"},
      {"a[x]", "k:a[x]"},
      {"a[]", "k:a[]"},
      {"a[1]x", "invalid path \"a[1]x\": malformed bracket"},
      {"a[1][x]", "invalid path \"a[1][x]\": malformed bracket"},
      {"a..b", "invalid path \"a..b\": empty segment"},
      {"", "invalid path \"\""},
  };
  for (const auto& c : cases) {
    auto got = parseProductPublishLegacyPath(c.path);
    // If a path parses when an error was expected, its segments are compared with the error text,
    // so the case still fails.
    EXPECT_EQ(got ? segmentsText(*got) : got.error().Text(), c.want) << c.path;
  }
}

// The id has 22 digits, more than a 64-bit integer can hold, so it survives only as written text.
// Deleting productSkuList[1] closes the gap, leaving s 1 and 3. A missing object is created for
// basicInfo.productTitle, but detail.list[0] fails because an index follows the missing key.
TEST(ProductPublishSimplePatch, Apply) {
  const char* product = R"({"price":12.50,"id":1234567890123456789012,"productSkuList":[{"s":1},{"s":2},{"s":3}],
                            "detail":{}})";
  struct Case {
    const char* patch;
    const char* want;  // the merged object, or the error text
  } cases[] = {
      {R"({})", product},
      {R"({"basicInfo.productTitle":"New"})", nullptr},
      {R"({"productSkuList[1]":null})", R"({"price":12.50,"id":1234567890123456789012,
          "productSkuList":[{"s":1},{"s":3}],"detail":{}})"},
      {R"({"productSkuList[0].s":7.0,"price":null})", R"({"id":1234567890123456789012,
          "productSkuList":[{"s":7.0},{"s":2},{"s":3}],"detail":{}})"},
      {R"({"productSkuList[9].price":1})", "path [9]: array index 9 out of range"},
      {R"({"detail.list[0]":1})", "path [list]: key \"list\" not found"},
      {R"({"price.x":1})", "path [x]: expected object"},
      {R"({"productSkuList.x":1})", "path [x]: expected object"},
  };
  for (const auto& c : cases) {
    auto got = applyProductPublishSimplePatch(exact(product), exact(c.patch));
    // A null expectation marks the case where only the newly created member is checked.
    if (c.want == nullptr) {
      ASSERT_TRUE(got.has_value()) << c.patch;
      EXPECT_EQ((*got)["basicInfo"]["productTitle"], "New");
      continue;
    }
    // Expected objects start with a brace and the error texts do not, so the first character
    // selects the branch.
    if (c.want[0] == '{') {
      ASSERT_TRUE(got.has_value()) << c.patch << ": " << got.error().Text();
      // Numbers come out as they were written.
      EXPECT_EQ(jsonstrict::Encode(*got), jsonstrict::Encode(exact(c.want))) << c.patch;
    } else {
      ASSERT_FALSE(got.has_value()) << c.patch;
      EXPECT_EQ(got.error().Text(), c.want) << c.patch;
    }
  }
  // Guards the table itself: if decoding dropped the trailing zero, both sides of the comparison
  // above would lose it and still agree.
  EXPECT_NE(jsonstrict::Encode(exact(product)).find("12.50"), std::string::npos);
}

// An object ignores the index, even 5. An empty list with index -1 gets the multiple-elements
// message, while index 0 gets the range error.
TEST(ProductPublishSimplePatch, BaseSelection) {
  struct Case {
    const char* base;
    int index;
    const char* want;  // the picked object, or the error text
  } cases[] = {
      {R"({"a":1})", 5, R"({"a":1})"},
      {R"([{"a":1}])", -1, R"({"a":1})"},
      {R"([{"a":1},{"a":2}])", -1, "base array has multiple elements; pass --index"},
      {R"([])", -1, "base array has multiple elements; pass --index"},
      {R"([])", 0, "--index 0 out of range (array length 0)"},
      {R"([{"a":1},{"a":2}])", 1, R"({"a":2})"},
      {R"([3])", 0, "base element must be a JSON object"},
      {R"("x")", 0, "base must be a JSON object or array"},
  };
  for (const auto& c : cases) {
    auto got = selectProductPublishBaseObject(exact(c.base), c.index);
    if (c.want[0] == '{') {
      ASSERT_TRUE(got.has_value()) << c.base;
      EXPECT_EQ(*got, exact(c.want));
    } else {
      ASSERT_FALSE(got.has_value()) << c.base;
      EXPECT_EQ(got.error().Text(), c.want);
      EXPECT_EQ(got.error().Find()->Reason, "invalid_parameter_value");
    }
  }
}

// A wrong top-level shape is a successful call whose verdict holds the error; a blank argument is
// a failed call.
TEST(ProductPublishValidatePatch, TopLevelShapes) {
  auto base = validateProductPublishPatch(R"({"a":1})", "{}");
  ASSERT_TRUE(base.has_value());
  // Json is an ordered type, so this comparison also fixes the order of the keys.
  EXPECT_EQ(*base, Json::parse(R"({"ok":false,"errors":[{"stage":"base","error":"base must be JSON array of products"}]})"));
  auto patch = validateProductPublishPatch("[]", "[]");
  ASSERT_TRUE(patch.has_value());
  EXPECT_EQ((*patch)["errors"][0]["error"], "patch file top level must be object");
  auto blank = validateProductPublishPatch("  ", "{}");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Text(), "base must not be empty");
  // A numeric match holding 100 finds the element holding 100.0.
  auto ladder = validateProductPublishPatch(
      R"([{"ladderPriceList":[{"minQuantity":100.0}]}])",
      R"({"schema_version":"v2","merge_patches":[{"patch_1":{"operations":[
          {"action":"remove","path":"ladderPriceList","match":{"minQuantity":100}}]}}]})");
  ASSERT_TRUE(ladder.has_value());
  EXPECT_TRUE((*ladder)["ok"]) << ladder->dump();
  EXPECT_EQ((*ladder)["summaries"][0]["summary"], "1 ops: 1 OK, 0 WARN, 0 FAIL");
}

}  // namespace
}  // namespace sellbox::app::productpublish
