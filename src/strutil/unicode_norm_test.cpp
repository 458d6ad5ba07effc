#include "strutil/unicode_norm.hpp"

#include <gtest/gtest.h>

namespace sellbox::strutil {
namespace {

TEST(ComposedUTF8, ComposesDecomposedTextAndLeavesTheRest) {
  const std::string composed = "caf\xC3\xA9";        // U+00E9
  const std::string decomposed = "cafe\xCC\x81";     // e + U+0301
  EXPECT_EQ(ComposedUTF8(decomposed), composed);
  EXPECT_EQ(ComposedUTF8(composed), composed);
  EXPECT_EQ(ComposedUTF8("plain"), "plain");
  // Hangul jamo compose into one syllable; a lone combining mark stays.
  EXPECT_EQ(ComposedUTF8("\xE1\x84\x80\xE1\x85\xA1"), "\xEA\xB0\x80");
  EXPECT_EQ(ComposedUTF8("\xCC\x81"), "\xCC\x81");
  // Compatibility forms are no concern of form C: a full-width digit stays.
  EXPECT_EQ(ComposedUTF8("\xEF\xBC\x92"), "\xEF\xBC\x92");
  const std::string invalid = "e\xCC\x81\xFF";
  EXPECT_EQ(ComposedUTF8(invalid), invalid);
}

}  // namespace
}  // namespace sellbox::strutil
