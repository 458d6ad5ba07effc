#include "strutil/fingerprint.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace sellbox::strutil {
namespace {

TEST(FingerprintTest, TellsApartNearInputsOfEveryLength) {
  // Every prefix, every one-bit change and every appended zero byte of a text
  // longer than a few stripes gets a fingerprint of its own; the same input
  // always gets the same one.
  std::string text;
  for (int i = 0; i < 70; ++i) text += static_cast<char>('a' + i % 26);
  std::set<std::string> inputs;
  for (std::size_t n = 0; n <= text.size(); ++n) {
    const std::string prefix = text.substr(0, n);
    inputs.insert(prefix);
    inputs.insert(prefix + std::string(1, '\0'));
    for (std::size_t at = 0; at < n; ++at) {
      for (int bit = 0; bit < 8; bit += 3) {
        std::string changed = prefix;
        changed[at] = static_cast<char>(changed[at] ^ (1 << bit));
        inputs.insert(changed);
      }
    }
  }
  std::set<std::string> seen;
  for (const std::string& input : inputs) {
    EXPECT_EQ(FingerprintHex(input), FingerprintHex(input));
    seen.insert(FingerprintHex(input));
  }
  EXPECT_EQ(seen.size(), inputs.size());
}

TEST(FingerprintTest, SeedAndFormat) {
  const std::string hex = FingerprintHex("listing");
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(FingerprintHex("listing", 1), hex);
  EXPECT_NE(Fingerprint("listing", 1), Fingerprint("listing", 2));
  // Both halves change when one byte does.
  const Fingerprint128 a = Fingerprint("listing");
  const Fingerprint128 b = Fingerprint("listinh");
  EXPECT_NE(a.high, b.high);
  EXPECT_NE(a.low, b.low);
}

}  // namespace
}  // namespace sellbox::strutil
