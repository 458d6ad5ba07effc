#include "strutil/fingerprint.hpp"

#include <cstring>

namespace sellbox::strutil {
namespace {

// Odd constants with well-spread bits (fractions of the golden ratio and of
// square roots of primes).
constexpr std::uint64_t kP0 = 0x9e3779b97f4a7c15ULL;
constexpr std::uint64_t kP1 = 0xc2b2ae3d27d4eb4fULL;
constexpr std::uint64_t kP2 = 0x165667b19e3779f9ULL;
constexpr std::uint64_t kP3 = 0xd6e8feb86659fd93ULL;
constexpr std::uint64_t kP4 = 0xa0761d6478bd642fULL;
constexpr std::uint64_t kP5 = 0xe7037ed1a0b428dbULL;

std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The 128-bit product folded to 64 bits: every input bit reaches the middle
// bits of the result.
std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

std::uint64_t rotl(std::uint64_t v, int by) { return (v << by) | (v >> (64 - by)); }

}  // namespace

Fingerprint128 Fingerprint(std::string_view bytes, std::uint64_t seed) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  // Two lanes over 16-byte stripes, each seeing both words of a stripe in
  // its own arrangement, so that the two halves of the result are not one
  // function of the input twice.
  std::uint64_t a = seed ^ kP0;
  std::uint64_t b = rotl(seed, 32) ^ kP1;
  while (left >= 16) {
    const std::uint64_t x = load64(p);
    const std::uint64_t y = load64(p + 8);
    a = mix(x ^ kP2, y ^ a);
    b = mix(rotl(y, 29) ^ kP3, x ^ b);
    p += 16;
    left -= 16;
  }
  unsigned char tail[16] = {};
  std::memcpy(tail, p, left);
  const std::uint64_t x = load64(tail);
  const std::uint64_t y = load64(tail + 8);
  // The length tells apart inputs that differ only by trailing zero bytes.
  const std::uint64_t size = static_cast<std::uint64_t>(bytes.size());
  a = mix(x ^ kP2 ^ size, y ^ a);
  b = mix(rotl(y, 29) ^ kP3, x ^ b ^ rotl(size, 17));
  Fingerprint128 out;
  out.high = mix(a ^ kP4, b ^ kP5);
  out.low = mix(b ^ kP0, rotl(a, 23) ^ kP4);
  return out;
}

std::string FingerprintHex(std::string_view bytes, std::uint64_t seed) {
  const Fingerprint128 f = Fingerprint(bytes, seed);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[15 - i] = kHex[(f.high >> (4 * i)) & 0xf];
    out[31 - i] = kHex[(f.low >> (4 * i)) & 0xf];
  }
  return out;
}

}  // namespace sellbox::strutil
