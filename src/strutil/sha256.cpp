#include "strutil/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace sellbox::strutil {

namespace {

// OpenSSL fails a digest only when it cannot allocate; nothing can go on
// sensibly without the hash, so that ends the program.
[[noreturn]] void sha256Unavailable() { std::abort(); }

}  // namespace

SHA256Digest SHA256(std::string_view bytes) {
  SHA256Digest digest{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != digest.size()) {
    sha256Unavailable();
  }
  return digest;
}

std::string HexDigest(const SHA256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char byte : digest) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
  return out;
}

std::string SHA256Hex(std::string_view bytes) { return HexDigest(SHA256(bytes)); }

struct SHA256Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

SHA256Hasher::SHA256Hasher() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) sha256Unavailable();
}

SHA256Hasher::~SHA256Hasher() = default;

void SHA256Hasher::Update(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(state_->ctx, data, size) != 1) sha256Unavailable();
}

void SHA256Hasher::Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }

SHA256Digest SHA256Hasher::Final() {
  SHA256Digest digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, digest.data(), &len) != 1 || len != digest.size()) sha256Unavailable();
  return digest;
}

std::expected<SHA256FileSum, int> SHA256OfDescriptor(int fd) {
  SHA256Hasher hasher;
  SHA256FileSum sum;
  std::vector<char> block(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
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
  auto sum = SHA256OfDescriptor(fd);
  ::close(fd);
  return sum;
}

}  // namespace sellbox::strutil
