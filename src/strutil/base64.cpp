#include "strutil/base64.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace sellbox::strutil {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 for bytes outside the alphabet, -2 for the line breaks a decoder skips.
const std::array<int8_t, 256>& base64Table() {
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    t['\r'] = -2;
    t['\n'] = -2;
    return t;
  }();
  return table;
}
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

#if defined(__x86_64__) && defined(__GNUC__)
bool avx2Available() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

// Decodes whole 32-byte chunks of alphabet bytes from the start of `in`
// while a 32-byte store of their 24 still fits in `out`; returns how many
// input bytes it took (a multiple of 32). The classification and packing
// follow the usual nibble-table method: each byte's high and low nibbles
// index two tables whose AND is zero only for alphabet bytes, a third table
// gives the offset from the byte to its six-bit value, and two multiply-adds
// pack four values into three bytes.
__attribute__((target("avx2"))) std::size_t decodeAlphabetRunsAVX2(const unsigned char* in, std::size_t size,
                                                                    char* out, std::size_t capacity) {
  const __m256i lutLo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                         0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                         0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lutHi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                           -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i mergeAB = _mm256_set1_epi32(0x01400140);
  const __m256i mergeABC = _mm256_set1_epi32(0x00011000);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                                        10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  std::size_t i = 0;
  std::size_t n = 0;
  while (i + 32 <= size && n + 32 <= capacity) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
    const __m256i lo = _mm256_and_si256(v, nibble);
    const __m256i classLo = _mm256_shuffle_epi8(lutLo, lo);
    const __m256i classHi = _mm256_shuffle_epi8(lutHi, hi);
    if (!_mm256_testz_si256(classLo, classHi)) break;
    const __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(_mm256_cmpeq_epi8(v, slash), hi));
    const __m256i values = _mm256_add_epi8(v, roll);
    const __m256i pairs = _mm256_maddubs_epi16(values, mergeAB);
    const __m256i words = _mm256_madd_epi16(pairs, mergeABC);
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n), packed);
    i += 32;
    n += 24;
  }
  return i;
}
#endif
}  // namespace

namespace {

// Two output characters per twelve input bits: one load and one two-byte
// store in place of two table look-ups and two appends.
const std::array<std::uint16_t, 4096>& base64PairTable() {
  static const std::array<std::uint16_t, 4096> table = [] {
    std::array<std::uint16_t, 4096> t{};
    for (unsigned i = 0; i < 4096; ++i) {
      const char pair[2] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
      std::memcpy(&t[i], pair, 2);
    }
    return t;
  }();
  return table;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  const auto& pairs = base64PairTable();
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t size = data.size();
  std::string out;
  out.resize((size + 2) / 3 * 4);
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(o, &pairs[v >> 12], 2);
    std::memcpy(o + 2, &pairs[v & 0xFFF], 2);
  }
  const std::size_t rest = size - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
  return out;
}

std::expected<std::string, Base64Error> Base64Decode(std::string_view text) {
  const auto& table = base64Table();
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t n = 0;
  std::uint32_t quad = 0;
  int filled = 0;
  int pad = 0;
  std::size_t symbols = 0;
  std::size_t i = 0;
  // Whole quanta of alphabet bytes, the bulk of any cache entry, four at a
  // time; anything else (breaks, padding, bad bytes) goes the careful way.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
#if defined(__x86_64__) && defined(__GNUC__)
  // Thirty-two at a time with the vector unit where it has AVX2 (the bulk of
  // a cache entry's payload); the first chunk holding anything but alphabet
  // bytes goes on below.
  if (avx2Available()) {
    const std::size_t done = decodeAlphabetRunsAVX2(bytes, text.size(), out.data(), out.size());
    i = done;
    n = done / 4 * 3;
    symbols = done;
  }
#endif
  // Eight at a time while an eight-byte store of their six still fits.
  while (i + 8 <= text.size() && n + 8 <= out.size()) {
    std::int64_t v[8];
    for (int k = 0; k < 8; ++k) v[k] = table[bytes[i + k]];
    if ((v[0] | v[1] | v[2] | v[3] | v[4] | v[5] | v[6] | v[7]) < 0) break;
    std::uint64_t bits = 0;
    for (int k = 0; k < 8; ++k) bits = (bits << 6) | static_cast<std::uint64_t>(v[k]);
    static_assert(std::endian::native == std::endian::little);
    const std::uint64_t ordered = __builtin_bswap64(bits << 16);  // the 48 bits first byte first
    std::memcpy(out.data() + n, &ordered, sizeof ordered);
    n += 6;
    i += 8;
    symbols += 8;
  }
  while (i + 4 <= text.size()) {
    const int a = table[bytes[i]], b = table[bytes[i + 1]], c = table[bytes[i + 2]], d = table[bytes[i + 3]];
    if ((a | b | c | d) < 0) break;
    const auto quadFast = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                          (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    out[n] = static_cast<char>(quadFast >> 16);
    out[n + 1] = static_cast<char>((quadFast >> 8) & 0xff);
    out[n + 2] = static_cast<char>(quadFast & 0xff);
    n += 3;
    i += 4;
    symbols += 4;
  }
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    int v = table[c];
    if (v == -2) continue;
    ++symbols;
    if (c == '=') {
      // Padding only in the last two places of the final quantum.
      if (filled < 2 || pad + filled >= 4) return std::unexpected(Base64Error{i, false});
      ++pad;
      continue;
    }
    if (v < 0 || pad > 0) return std::unexpected(Base64Error{i, false});
    quad = (quad << 6) | static_cast<std::uint32_t>(v);
    if (++filled == 4) {
      out[n++] = static_cast<char>((quad >> 16) & 0xff);
      out[n++] = static_cast<char>((quad >> 8) & 0xff);
      out[n++] = static_cast<char>(quad & 0xff);
      quad = 0;
      filled = 0;
    }
  }
  if (symbols % 4 != 0 || (pad > 0 && filled + pad != 4)) {
    return std::unexpected(Base64Error{text.size(), true});
  }
  if (filled == 3) {
    quad <<= 6;
    out[n++] = static_cast<char>((quad >> 16) & 0xff);
    out[n++] = static_cast<char>((quad >> 8) & 0xff);
  } else if (filled == 2) {
    quad <<= 12;
    out[n++] = static_cast<char>((quad >> 16) & 0xff);
  }
  out.resize(n);
  return out;
}

std::string Base64URLEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const auto n = (static_cast<unsigned>(static_cast<unsigned char>(data[i])) << 16) |
                   (static_cast<unsigned>(static_cast<unsigned char>(data[i + 1])) << 8) |
                   static_cast<unsigned>(static_cast<unsigned char>(data[i + 2]));
    out.push_back(kURLAlphabet[(n >> 18) & 63]);
    out.push_back(kURLAlphabet[(n >> 12) & 63]);
    out.push_back(kURLAlphabet[(n >> 6) & 63]);
    out.push_back(kURLAlphabet[n & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    unsigned n = static_cast<unsigned>(static_cast<unsigned char>(data[i])) << 16;
    if (rest == 2) n |= static_cast<unsigned>(static_cast<unsigned char>(data[i + 1])) << 8;
    out.push_back(kURLAlphabet[(n >> 18) & 63]);
    out.push_back(kURLAlphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(kURLAlphabet[(n >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (std::size_t i = 0; i < kURLAlphabet.size(); ++i) t[static_cast<unsigned char>(kURLAlphabet[i])] = static_cast<int>(i);
    return t;
  }();
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (const char ch : text) {
    const int v = table[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace sellbox::strutil
