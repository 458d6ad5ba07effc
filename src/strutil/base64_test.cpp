#include "strutil/base64.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace sellbox::strutil {
namespace {

// The encoder gives the library's bytes at every length, every tail (none,
// one or two bytes left over) and every byte value in every place.
TEST(Base64, EncodesAsTheCryptoLibraryDoesAtEveryLength) {
  std::string data;
  for (std::size_t n = 0; n < 3000; ++n) {
    std::string expected((n + 2) / 3 * 4 + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(n));
    expected.resize(static_cast<std::size_t>(written));
    const std::string got = Base64Encode(data);
    ASSERT_EQ(got, expected) << "length " << n;
    ASSERT_EQ(Base64Decode(got).value(), data) << "length " << n;
    data.push_back(static_cast<char>((n * 167 + 13) & 0xFF));
  }
}

TEST(Base64, DecodesStandardPaddedTextOnly) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {{"", ""},        {"YQ==", "a"},     {"YWI=", "ab"},  {"YWJj", "abc"}, {"YW\r\nJj", "abc"},
               {"YQ", nullptr}, {"Y===", nullptr}, {"YQ=a", nullptr}, {"YWJj=", nullptr}, {"YQ==YQ==", nullptr},
               {"YW-j", nullptr}};
  for (const auto& c : cases) {
    auto got = Base64Decode(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
      if (std::string_view(c.in).find('\r') == std::string_view::npos) {
        EXPECT_EQ(Base64Encode(c.want), c.in);
      }
    }
  }
}

// Long texts go the wide way: every length and byte value round-trips, and a
// break or a bad byte anywhere is treated as in short ones.
TEST(Base64, LongTextsDecodeAsShortOnesDo) {
  std::string data;
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>((i * 37 + 11) & 0xff));
  for (std::size_t len = 0; len <= data.size(); ++len) {
    const std::string part = data.substr(0, len);
    auto got = Base64Decode(Base64Encode(part));
    ASSERT_TRUE(got.has_value()) << len;
    EXPECT_EQ(*got, part) << len;
  }
  const std::string text = Base64Encode(data);
  for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{64}, text.size() - 3}) {
    std::string broken = text;
    broken.insert(at, "\r\n");
    auto got = Base64Decode(broken);
    ASSERT_TRUE(got.has_value()) << at;
    EXPECT_EQ(*got, data) << at;
    std::string bad = text;
    bad[at] = '-';
    EXPECT_FALSE(Base64Decode(bad).has_value()) << at;
  }
}

// Every byte value, at every place of a chunk a wide decoder takes at once,
// is decoded or refused exactly as the alphabet says.
TEST(Base64, EveryByteValueAtEveryPlaceOfALongText) {
  std::string data;
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) data.push_back(static_cast<char>((b + round * 85) & 0xff));
  }
  const std::string text = Base64Encode(data);
  auto back = Base64Decode(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, data);
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t at = 64; at < 64 + 32; ++at) {
    for (int b = 0; b < 256; ++b) {
      std::string changed = text;
      changed[at] = static_cast<char>(b);
      auto got = Base64Decode(changed);
      const std::size_t symbol = alphabet.find(static_cast<char>(b));
      if (symbol != std::string_view::npos) {
        ASSERT_TRUE(got.has_value()) << at << " " << b;
        // The decoded bits of that place are the symbol's.
        EXPECT_EQ(Base64Encode(*got)[at], alphabet[symbol]) << at << " " << b;
      } else if (b != '\r' && b != '\n') {
        EXPECT_FALSE(got.has_value()) << at << " " << b;
      }
    }
  }
}

TEST(Base64, DecodeErrorsNameTheByteOrTheLength) {
  auto bad = Base64Decode("YW-j");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().badLength);
  EXPECT_EQ(bad.error().offset, 2u);
  auto shortText = Base64Decode("YQ");
  ASSERT_FALSE(shortText.has_value());
  EXPECT_TRUE(shortText.error().badLength);
}

TEST(Base64URL, UnpaddedRoundTripAndStrictDecoding) {
  struct Case {
    std::string_view plain;
    std::string_view text;
  } cases[] = {{"", ""}, {"a", "YQ"}, {"ab", "YWI"}, {"abc", "YWJj"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64URLEncode(c.plain), c.text);
    auto back = Base64URLDecode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.plain);
  }
  for (std::string_view bad : {"YQ==", "Y", "YW\nJj", "YW+j", "YW/j"}) {
    EXPECT_FALSE(Base64URLDecode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace sellbox::strutil
