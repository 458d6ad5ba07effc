// A 128-bit fingerprint of bytes, for telling apart inputs that a cache has
// already seen (a listing it compiled, a snapshot it noted) at a fraction of
// a cryptographic digest's cost. It is not collision resistant against
// someone who chooses the bytes to collide: use it only where whoever can
// choose the bytes gains nothing from a collision, and SHA-256 everywhere
// else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sellbox::strutil {

struct Fingerprint128 {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  bool operator==(const Fingerprint128&) const = default;
};

// The fingerprint of `bytes` under `seed`; a different seed gives unrelated
// fingerprints of the same bytes.
[[nodiscard]] Fingerprint128 Fingerprint(std::string_view bytes, std::uint64_t seed = 0);
// 32 lower-case hex digits.
[[nodiscard]] std::string FingerprintHex(std::string_view bytes, std::uint64_t seed = 0);

}  // namespace sellbox::strutil
