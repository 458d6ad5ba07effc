/*
 * Fills buffers from the kernel's random source and renders such bytes as hex, passing errno back
 * on failure.
 */
#include "strutil/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace sellbox::strutil {

std::expected<void, int> RandomBytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  while (got < size) {
    // One call may deliver fewer bytes than asked, so the loop continues behind those already
    // received.
    const ssize_t n = ::getrandom(p + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::string, int> RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (auto r = RandomBytes(raw.data(), raw.size()); !r) return std::unexpected(r.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(bytes * 2, '\0');
  for (std::size_t i = 0; i < bytes; ++i) {
    // The unsigned cast keeps bytes above 127 from becoming negative indexes; 0x3a gives "3a".
    const auto b = static_cast<unsigned char>(raw[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 15];
  }
  return out;
}

}  // namespace sellbox::strutil
