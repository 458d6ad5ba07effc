#include "strutil/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

namespace sellbox::strutil {
namespace {

TEST(RandomTest, HexHasTwoLowerCaseDigitsPerByteAndDoesNotRepeat) {
  std::set<std::string> seen;
  for (const std::size_t bytes : {0U, 1U, 8U, 16U, 300U}) {
    const auto hex = RandomHex(bytes);
    ASSERT_TRUE(hex.has_value());
    ASSERT_EQ(hex->size(), bytes * 2);
    EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos) << *hex;
    if (bytes >= 8) {
      EXPECT_TRUE(seen.insert(*hex).second) << *hex;
    }
  }
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(seen.insert(RandomHex(8).value()).second);
}

// Requests past one getrandom(2) call's 32 MiB cap are filled to the end.
TEST(RandomTest, BytesFillTheWholeBufferEvenPastOneCallsLimit) {
  std::string buf(33 * 1024 * 1024, '\0');
  ASSERT_TRUE(RandomBytes(buf.data(), buf.size()).has_value());
  std::array<std::size_t, 256> counts{};
  for (const char c : std::string_view(buf).substr(buf.size() - 65536)) ++counts[static_cast<unsigned char>(c)];
  for (const std::size_t n : counts) EXPECT_GT(n, 0U);  // the tail was written, not left zero
}

}  // namespace
}  // namespace sellbox::strutil
