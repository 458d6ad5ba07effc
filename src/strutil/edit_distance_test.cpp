/*
 * Checks distances against known pairs, first byte for byte and then with ASCII case folding.
 */
#include "strutil/edit_distance.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sellbox::strutil {
namespace {

TEST(EditDistanceTest, BytewiseLevenshtein) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {{"", "abc", 3},         {"abc", "", 3},        {"same", "same", 0}, {"kitten", "sitting", 3},
               {"flaw", "lawn", 2},    {"fromat", "format", 2}, {"Auth", "auth", 1},
               // Bytes, not characters: one two-byte letter against a one-byte one.
               {"caf\xC3\xA9", "cafe", 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(EditDistance(c.a, c.b), c.want) << c.a << "/" << c.b;
    // Swapping the arguments turns insertions into deletions at the same cost, so the result must
    // not change.
    EXPECT_EQ(EditDistance(c.b, c.a), c.want) << c.b << "/" << c.a;
  }
}

TEST(EditDistanceTest, FoldASCIIIgnoresLetterCaseOnly) {
  EXPECT_EQ(EditDistance("AUTH", "auth", EditCase::FoldASCII), 0);
  // After folding, "ordres" and "orders" still differ in two places, as a swap of neighbours costs
  // two substitutions.
  EXPECT_EQ(EditDistance("Ordres", "orders", EditCase::FoldASCII), 2);
  EXPECT_EQ(EditDistance("\xC3\x84", "\xC3\xA4", EditCase::FoldASCII), 1);  // non-ASCII is not folded
  // These two differ by 32, just as letter cases do, but lie outside A to Z.
  EXPECT_EQ(EditDistance("[", "{", EditCase::FoldASCII), 1);
}

}  // namespace
}  // namespace sellbox::strutil
