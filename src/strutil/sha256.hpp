// SHA-256 for the whole program: of bytes, and of a file streamed in blocks
// so a large file is never held in memory. Digests print as lower-case hex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace sellbox::strutil {

using SHA256Digest = std::array<unsigned char, 32>;

[[nodiscard]] SHA256Digest SHA256(std::string_view bytes);
// 64 lower-case hex digits.
[[nodiscard]] std::string SHA256Hex(std::string_view bytes);
[[nodiscard]] std::string HexDigest(const SHA256Digest& digest);
// Whether `text` is a digest as SHA256Hex writes it: exactly 64 hex digits,
// lower case unless `anyCase`.
[[nodiscard]] bool IsSHA256Hex(std::string_view text, bool anyCase = false);

// Incremental form, for inputs that arrive in parts.
class SHA256Hasher {
 public:
  SHA256Hasher();
  ~SHA256Hasher();
  SHA256Hasher(const SHA256Hasher&) = delete;
  SHA256Hasher& operator=(const SHA256Hasher&) = delete;

  void Update(std::string_view bytes);
  void Update(const void* data, std::size_t size);
  // Ends the hash; the hasher is spent afterwards.
  [[nodiscard]] SHA256Digest Final();
  [[nodiscard]] std::string FinalHex() { return HexDigest(Final()); }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct SHA256FileSum {
  std::int64_t bytes = 0;
  std::string hex;
};

// Reads an open descriptor to its end in blocks; it stays open, the caller's
// to close. The error is the errno of the failed read; callers name the path.
[[nodiscard]] std::expected<SHA256FileSum, int> SHA256OfDescriptor(int fd);
// Opens `path` read-only and streams it; the error is the errno of the failed
// open or read.
[[nodiscard]] std::expected<SHA256FileSum, int> SHA256OfFile(const std::string& path);

// MD5 (RFC 1321) and SHA-1, for telling identical content apart and for
// stable short identifiers only, never for security. Hex is lower case.
[[nodiscard]] std::array<unsigned char, 16> MD5(std::string_view bytes);
[[nodiscard]] std::string MD5Hex(std::string_view bytes);
[[nodiscard]] std::string SHA1Hex(std::string_view bytes);

// Compares digests (or any secrets) without stopping at the first differing
// byte, so the time taken says nothing about where a forged one differs.
[[nodiscard]] bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace sellbox::strutil
