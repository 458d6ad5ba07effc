#include "strutil/base64.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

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
}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                      static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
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
