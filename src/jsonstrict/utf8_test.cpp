/*
 * Checks UTF-8 validation, repair and truncation on raw bytes, with malformed sequences of several
 * kinds. Each valid text must also come through sanitizing unchanged.
 */
#include <gtest/gtest.h>

#include "jsonstrict/json.hpp"

namespace sellbox::jsonstrict {
namespace {

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string kFFFD = "\xEF\xBF\xBD";

// Replacement goes byte by byte, not per sequence: the three bytes of an encoded surrogate give
// three replacement characters. Literals such as "a\xFF" "b" are split so that the b is not read
// as another hex digit.
TEST(UTF8, ValidAndSanitize) {
  struct Case {
    std::string in;
    bool valid;
    std::string sanitized;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", true, "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + kFFFD + "b"},
      {"\xC0\xAF", false, kFFFD + kFFFD},              // overlong '/'
      {"\xED\xA0\x80", false, kFFFD + kFFFD + kFFFD},  // surrogate
      {"\xF4\x90\x80\x80", false, kFFFD + kFFFD + kFFFD + kFFFD},  // past U+10FFFF
      {"x\xE2\x82", false, "x" + kFFFD + kFFFD},       // cut sequence
      {"\x80" "a", false, kFFFD + "a"},                // lone continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << c.in;
    EXPECT_EQ(SanitizeUTF8(c.in), c.sanitized) << c.in;
  }
}

// The limit counts bytes, and the result holds whole characters only. With the five bytes of a,
// euro, b and a limit of 3, the cut falls inside the euro sign, so just "a" is left.
TEST(UTF8, Truncate) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  const Case cases[] = {
      {"hello", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello", 0, ""},
      {"a" + euro + "b", 1, "a"},
      {"a" + euro + "b", 3, "a"},  // would split the euro sign
      {"a" + euro + "b", 4, "a" + euro},
      {"\xF0\x9F\x98\x80", 3, ""},
      {"ab\xFF" "cd", 10, "ab"},   // stops before the invalid byte
      {"ab\xE2\x82", 10, "ab"},   // an incomplete tail is dropped
      {"", 5, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TruncateUTF8(c.in, c.max), c.want) << c.in << " / " << c.max;
  }
}

}  // namespace
}  // namespace sellbox::jsonstrict
