/*
 * Hashes bytes with OpenSSL's low-level contexts and prints digests through one shared hex helper.
 * A file goes from SHA256OfFile, which owns the descriptor, to SHA256OfDescriptor, which feeds
 * blocks to a SHA256Hasher and counts the bytes. A hasher takes its Update calls in input order
 * and then a single Final. Failed opens and reads come back as errno values.
 */
#include "strutil/sha256.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace sellbox::strutil {

// The low-level Init/Update/Final calls rather than the one-shot functions
// or the digest interface: the library's one-shot calls go through its
// provider machinery, whose first use costs a short-lived process about 2 ms,
// more than hashing a catalog listing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

SHA256Digest SHA256(std::string_view bytes) {
  SHA256Digest digest{};
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, bytes.data(), bytes.size());
  SHA256_Final(digest.data(), &ctx);
  return digest;
}

namespace {

std::string lowerHex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first, so byte 0xA3 prints as "a3".
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace

std::string HexDigest(const SHA256Digest& digest) { return lowerHex(digest.data(), digest.size()); }

std::string SHA256Hex(std::string_view bytes) { return HexDigest(SHA256(bytes)); }

bool IsSHA256Hex(std::string_view text, bool anyCase) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (anyCase && c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

std::array<unsigned char, 16> MD5(std::string_view bytes) {
  std::array<unsigned char, 16> digest{};
  // MD5_Final writes MD5_DIGEST_LENGTH bytes, so the build stops if the array's size differs.
  static_assert(MD5_DIGEST_LENGTH == 16);
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, bytes.data(), bytes.size());
  MD5_Final(digest.data(), &ctx);
  return digest;
}

std::string MD5Hex(std::string_view bytes) {
  const auto digest = MD5(bytes);
  return lowerHex(digest.data(), digest.size());
}

std::string SHA1Hex(std::string_view bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA_CTX ctx;
  SHA1_Init(&ctx);
  SHA1_Update(&ctx, bytes.data(), bytes.size());
  SHA1_Final(digest, &ctx);
  return lowerHex(digest, sizeof digest);
}

// Defined here so that the header needs no OpenSSL types.
struct SHA256Hasher::State {
  SHA256_CTX ctx;
};

SHA256Hasher::SHA256Hasher() : state_(std::make_unique<State>()) { SHA256_Init(&state_->ctx); }

// Must stay below State: unique_ptr can delete only a complete type.
SHA256Hasher::~SHA256Hasher() = default;

void SHA256Hasher::Update(const void* data, std::size_t size) { SHA256_Update(&state_->ctx, data, size); }

void SHA256Hasher::Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }

// The context is not started again, so each new input needs a new hasher.
SHA256Digest SHA256Hasher::Final() {
  SHA256Digest digest{};
  SHA256_Final(digest.data(), &state_->ctx);
  return digest;
}

#pragma GCC diagnostic pop

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same count from both sides, so unequal sizes must be turned away
  // first. Two empty views are equal.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Reading starts at the descriptor's current position, so both the digest and `bytes` cover only
// what follows it.
std::expected<SHA256FileSum, int> SHA256OfDescriptor(int fd) {
  SHA256Hasher hasher;
  SHA256FileSum sum;
  std::vector<char> block(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      // An interrupted read delivered nothing, so it is simply repeated. Short reads need no
      // special care, as only the n bytes received are hashed and counted.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // Zero means end of input; an empty file gives `bytes` 0 and the digest of no bytes.
    if (n == 0) break;
    hasher.Update(block.data(), static_cast<std::size_t>(n));
    sum.bytes += n;
  }
  sum.hex = hasher.FinalHex();
  return sum;
}

std::expected<SHA256FileSum, int> SHA256OfFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  // The result already holds any read error by the time close runs, so close cannot overwrite that
  // errno.
  auto sum = SHA256OfDescriptor(fd);
  ::close(fd);
  return sum;
}

}  // namespace sellbox::strutil
