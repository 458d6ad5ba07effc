/*
 * Checks the digest helpers against fixed, published answers and against each other. The one-shot
 * hex function is pinned first, and the later tests then use it as the reference for the
 * incremental hasher and for the descriptor and path digests. The file tests write their input
 * into the fixture's own folder, so they share nothing between tests. Failures are expected as
 * errno values and not as exceptions.
 */
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/temp_dir_test.hpp"
#include "strutil/sha256.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace sellbox::strutil {
namespace {

namespace fs = std::filesystem;

TEST(SHA256Test, KnownDigestsOfBytes) {
  // 1,000,000 bytes are exactly 15,625 blocks of 64, so the padding takes a block of its own. The
  // string must outlive the table, whose entry is only a view of it.
  const std::string million(1000000, 'a');
  struct Case {
    std::string_view in;
    std::string_view hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SHA256Hex(c.in), c.hex) << c.in;
    EXPECT_EQ(HexDigest(SHA256(c.in)), c.hex);
  }
  // Embedded NUL bytes are hashed, not cut off.
  EXPECT_NE(SHA256Hex(std::string_view("a\0b", 3)), SHA256Hex("a"));
}

TEST(SHA256Test, HexFormIsSixtyFourDigitsLowerCaseUnlessAnyCase) {
  // `lower` is the answer expected without the flag, `anyCase` the one with it. Only the
  // upper-case row differs between the two; wrong lengths, a "g" and a leading blank fail both
  // ways.
  struct Case {
    std::string text;
    bool lower;
    bool anyCase;
  } cases[] = {
      {SHA256Hex("abc"), true, true},
      {std::string(64, 'a'), true, true},
      {std::string(32, 'A') + std::string(32, '0'), false, true},
      {std::string(63, 'a'), false, false},
      {std::string(65, 'a'), false, false},
      {std::string(63, 'a') + "g", false, false},
      {" " + std::string(63, 'a'), false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSHA256Hex(c.text), c.lower) << c.text;
    EXPECT_EQ(IsSHA256Hex(c.text, true), c.anyCase) << c.text;
  }
}

TEST(MD5Test, KnownDigests) {
  EXPECT_EQ(MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(MD5Hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
  // The raw form holds the bytes in the order of the hex text: "9001...7f72" starts with 0x90 and
  // ends with 0x72.
  const auto raw = MD5("abc");
  EXPECT_EQ(raw[0], 0x90);
  EXPECT_EQ(raw[15], 0x72);
}

TEST(SHA1Test, KnownDigests) {
  EXPECT_EQ(SHA1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(SHA1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(SHA256Test, HasherInPartsMatchesOneShot) {
  SHA256Hasher hasher;
  hasher.Update("ab");
  // An empty part must leave the running state as it was.
  hasher.Update("");
  const char c = 'c';
  hasher.Update(&c, 1);
  EXPECT_EQ(hasher.FinalHex(), SHA256Hex("abc"));
}

class SHA256FileTest : public strutil::TempDirTest<std::filesystem::path> {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    // The unnamed stream is closed at the end of this statement, so the bytes are in the file
    // before the path is handed out.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

TEST_F(SHA256FileTest, DescriptorDigestSpansReadBlocksFromTheCurrentOffset) {
  std::string bytes;
  // The pattern repeats every 251 bytes, a prime, so it does not line up with power-of-two read
  // blocks: a block read twice or out of order would change the digest.
  for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>(i * 7 % 251));
  const std::string path = write("big.bin", bytes);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto whole = SHA256OfDescriptor(fd);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->hex, SHA256Hex(bytes));
  EXPECT_EQ(whole->bytes, 300000);
  // The first digest read to the end of the file; moving back to offset 100 shows that hashing
  // starts where the descriptor stands, leaving 299,900 bytes.
  ASSERT_EQ(::lseek(fd, 100, SEEK_SET), 100);
  auto rest = SHA256OfDescriptor(fd);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->hex, SHA256Hex(std::string_view(bytes).substr(100)));
  EXPECT_EQ(rest->bytes, 300000 - 100);
  ::close(fd);

  auto byPath = SHA256OfFile(path);
  ASSERT_TRUE(byPath.has_value());
  EXPECT_EQ(byPath->hex, whole->hex);
  auto empty = SHA256OfFile(write("empty", ""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->hex, SHA256Hex(""));
  EXPECT_EQ(empty->bytes, 0);
}

TEST_F(SHA256FileTest, OpenAndReadFailuresReturnTheirErrno) {
  auto missing = SHA256OfFile((dir_ / "missing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ENOENT);
  // A directory opens but cannot be read.
  auto directory = SHA256OfFile(dir_.string());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error(), EISDIR);
}

TEST(ConstantTimeEqualTest, EqualOnlyWhenEveryByteAndTheLengthAgree) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},           {"abc", "abc", true},   {"abc", "abd", false},
      {"abc", "ab", false},     {"", "a", false},       {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  // Both argument orders are tried, so a length difference is met with the shorter text on either
  // side.
  for (const Case& c : cases) {
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(ConstantTimeEqual(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace sellbox::strutil
