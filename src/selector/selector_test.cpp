/*
 * Feeds ValidateV1 accepted and refused selectors and compares the exact refusal text, so the
 * wording and the order of the checks are both pinned. Several inputs sit right at a limit.
 */
#include "selector/selector.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sellbox::selector {
namespace {

TEST(ValidateV1, AcceptsTheSupportedPaths) {
  // Exactly at the segment limit.
  std::string sixtyFour;
  for (int i = 0; i < 64; ++i) sixtyFour += ".a";
  // Includes the largest index, a dot before a bracket, an escaped quote inside a key, and an
  // index with leading zeros.
  for (const std::string& s : {std::string("."), std::string(".data"), std::string(".data.items[0].id"),
                               std::string(".data.items[].id?"), std::string(".a.[0]"),
                               std::string(".list[2147483647]"), std::string(R"(.["a-b"])"),
                               std::string(R"(.["q\"x"].y)"), std::string(".a[007]"), sixtyFour}) {
    EXPECT_TRUE(ValidateV1(s)) << s;
  }
}

TEST(ValidateV1, RefusesWithTheReason) {
  // One segment too many, yet just 130 bytes, so the length limit cannot be what refuses it.
  std::string sixtyFive;
  for (int i = 0; i < 65; ++i) sixtyFive += ".a";
  // The long field is 513 bytes with its dot, one over the limit. For the index, 2147483648 fails
  // by value and 00000000001 by its eleven digits.
  struct Case {
    std::string in;
    // Empty means the selector must be accepted.
    std::string message;
  } cases[] = {
      {"", "selector length or encoding is invalid"},
      {"." + std::string(512, 'a'), "selector length or encoding is invalid"},
      {".a\xff", "selector length or encoding is invalid"},
      {"data", "selector must start at root"},
      {"..a", "selector recursive descent is not supported"},
      {".a.", "selector has an empty field segment"},
      {".a..b", "selector contains an unsupported field"},
      {".1a", "selector contains an unsupported field"},
      {".a|.b", "selector contains an unsupported operator"},
      {".a[0]x", "selector contains an unsupported operator"},
      {".a??", "selector contains an unsupported operator"},
      {".a[", "selector has an unterminated bracket"},
      {".a[-1]", "selector index is invalid"},
      {".a[1:2]", "selector index is invalid"},
      {".a[0", "selector index is invalid"},
      {".a[2147483648]", "selector index is too large"},
      {".a[00000000001]", "selector index is too large"},
      {R"(.["abc])", "selector quoted key is unterminated"},
      {R"(.["a\"])", "selector quoted key is unterminated"},
      {R"(.["\q"])", "selector quoted key is invalid"},
      {R"(.["a"x])", "selector quoted key bracket is invalid"},
      {R"(.["a"])", ""},
      {sixtyFive, "selector has too many segments"},
  };
  for (const Case& c : cases) {
    auto r = ValidateV1(c.in);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.in;
      // Skips the checks below, which read an error that an accepted selector does not have.
      continue;
    }
    // ASSERT, because calling error() on a success would be undefined.
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.message) << c.in;
  }
}

}  // namespace
}  // namespace sellbox::selector
