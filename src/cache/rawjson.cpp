#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cache/internal/rawjson.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::cache_internal {
namespace {

constexpr int kMaxDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A validating scanner that only finds where values end.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  void skipSpace() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  }

  bool value(int depth) {
    if (depth > kMaxDepth) return fail("exceeds maximum depth");
    skipSpace();
    if (i_ >= s_.size()) return fail("unexpected end of JSON input");
    char c = s_[i_];
    switch (c) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (c == '-' || isDigit(c)) return number();
        return fail(fmt::format("invalid character '{}' looking for beginning of value", c));
    }
  }

  bool string() {
    ++i_;  // opening quote
    static constexpr auto kPlain = [] {
      std::array<bool, 256> t{};
      for (int c = 0x20; c < 256; ++c) t[c] = c != '"' && c != '\\';
      return t;
    }();
    while (i_ < s_.size()) {
      // Runs of plain bytes (base64 payloads are nothing else) in one sweep,
      // eight at a time while no byte of the word is a quote, a backslash or
      // a control byte.
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
      constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
      while (i_ + 8 <= s_.size()) {
        std::uint64_t w;
        std::memcpy(&w, s_.data() + i_, sizeof w);
        const std::uint64_t quote = w ^ (kOnes * '"');
        const std::uint64_t slash = w ^ (kOnes * '\\');
        const std::uint64_t special = ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash);
        if ((special & kHighs) != 0) break;
        i_ += 8;
      }
      while (i_ + 4 <= s_.size() && kPlain[static_cast<unsigned char>(s_[i_])] &&
             kPlain[static_cast<unsigned char>(s_[i_ + 1])] && kPlain[static_cast<unsigned char>(s_[i_ + 2])] &&
             kPlain[static_cast<unsigned char>(s_[i_ + 3])]) {
        i_ += 4;
      }
      if (i_ >= s_.size()) break;
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return fail("invalid character in string literal");
      if (c == '\\') {
        if (++i_ >= s_.size()) break;
        char e = s_[i_];
        if (e == 'u') {
          for (int k = 1; k <= 4; ++k) {
            if (i_ + k >= s_.size() || !isHex(s_[i_ + k])) return fail("invalid character in \\u escape");
          }
          i_ += 5;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return fail("invalid character in string escape code");
        }
      }
      ++i_;
    }
    return fail("unexpected end of JSON input");
  }

  std::size_t pos() const { return i_; }
  bool atEnd() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void advance() { ++i_; }
  const std::string& error() const { return err_; }

  bool fail(std::string message) {
    if (err_.empty()) err_ = fmt::format("{} (offset {})", message, i_);
    return false;
  }

  bool object(int depth) {
    ++i_;
    skipSpace();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (i_ >= s_.size()) return fail("unexpected end of JSON input");
      if (s_[i_] != '"') return fail("invalid character looking for beginning of object key string");
      if (!string()) return false;
      skipSpace();
      if (i_ >= s_.size()) return fail("unexpected end of JSON input");
      if (s_[i_] != ':') return fail("invalid character after object key");
      ++i_;
      if (!value(depth + 1)) return false;
      skipSpace();
      if (i_ >= s_.size()) return fail("unexpected end of JSON input");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      return fail("invalid character after object key:value pair");
    }
  }

 private:
  bool array(int depth) {
    ++i_;
    skipSpace();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      if (!value(depth + 1)) return false;
      skipSpace();
      if (i_ >= s_.size()) return fail("unexpected end of JSON input");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      return fail("invalid character after array element");
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return fail("invalid literal");
    i_ += word.size();
    return true;
  }

  bool number() {
    if (s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return fail("unexpected end of JSON input");
    if (s_[i_] == '0') {
      ++i_;
    } else if (isDigit(s_[i_])) {
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    } else {
      return fail("invalid character in numeric literal");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size() || !isDigit(s_[i_])) return fail("invalid character after decimal point in numeric literal");
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || !isDigit(s_[i_])) return fail("invalid character in exponent of numeric literal");
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string err_;
};

errors::Error syntaxError(const Scanner& sc) { return errors::New(sc.error()); }

}  // namespace

std::expected<std::string, errors::Error> CompactJSON(std::string_view text) {
  Scanner sc(text);
  if (!sc.value(0)) return std::unexpected(syntaxError(sc));
  sc.skipSpace();
  if (!sc.atEnd()) {
    sc.fail("invalid character after top-level value");
    return std::unexpected(syntaxError(sc));
  }
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      out += c;
      if (c == '\\') {
        out += text[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (isSpace(c)) continue;
    if (c == '"') inString = true;
    out += c;
  }
  return out;
}

std::expected<std::vector<std::pair<std::string, std::string_view>>, errors::Error> ObjectMembers(
    std::string_view text) {
  Scanner sc(text);
  sc.skipSpace();
  if (sc.atEnd()) {
    sc.fail("unexpected end of JSON input");
    return std::unexpected(syntaxError(sc));
  }
  if (sc.peek() != '{') {
    sc.fail("cannot read a non-object JSON value into a record");
    return std::unexpected(syntaxError(sc));
  }
  std::vector<std::pair<std::string, std::string_view>> members;
  sc.advance();
  sc.skipSpace();
  bool closed = false;
  if (!sc.atEnd() && sc.peek() == '}') {
    sc.advance();
    closed = true;
  }
  while (!closed) {
    sc.skipSpace();
    if (sc.atEnd() || sc.peek() != '"') {
      sc.fail(sc.atEnd() ? "unexpected end of JSON input" : "invalid character looking for beginning of object key string");
      return std::unexpected(syntaxError(sc));
    }
    std::size_t keyStart = sc.pos();
    if (!sc.string()) return std::unexpected(syntaxError(sc));
    auto key = DecodeString(text.substr(keyStart, sc.pos() - keyStart));
    if (!key) return std::unexpected(key.error());
    sc.skipSpace();
    if (sc.atEnd() || sc.peek() != ':') {
      sc.fail("invalid character after object key");
      return std::unexpected(syntaxError(sc));
    }
    sc.advance();
    sc.skipSpace();
    std::size_t valueStart = sc.pos();
    if (!sc.value(1)) return std::unexpected(syntaxError(sc));
    members.emplace_back(std::move(*key), text.substr(valueStart, sc.pos() - valueStart));
    sc.skipSpace();
    if (sc.atEnd()) {
      sc.fail("unexpected end of JSON input");
      return std::unexpected(syntaxError(sc));
    }
    if (sc.peek() == ',') {
      sc.advance();
      continue;
    }
    if (sc.peek() == '}') {
      sc.advance();
      closed = true;
      continue;
    }
    sc.fail("invalid character after object key:value pair");
    return std::unexpected(syntaxError(sc));
  }
  sc.skipSpace();
  if (!sc.atEnd()) {
    sc.fail("invalid character after top-level value");
    return std::unexpected(syntaxError(sc));
  }
  return members;
}

std::expected<std::string, errors::Error> DecodeString(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::unexpected(errors::New("not a JSON string"));
  std::string_view body = raw.substr(1, raw.size() - 2);
  if (body.find('\\') == std::string_view::npos) return std::string(body);
  auto decoded = jsonstrict::Decode(raw);
  if (!decoded || !decoded->is_string()) return std::unexpected(errors::New("not a JSON string"));
  return decoded->get<std::string>();
}

std::string EncodeString(std::string_view text) { return jsonstrict::Encode(jsonstrict::Value(std::string(text))); }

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

std::expected<std::string, errors::Error> Base64Decode(std::string_view text) {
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
      if (filled < 2 || pad + filled >= 4) return std::unexpected(errors::New(fmt::format("illegal base64 data at input byte {}", i)));
      ++pad;
      continue;
    }
    if (v < 0 || pad > 0) return std::unexpected(errors::New(fmt::format("illegal base64 data at input byte {}", i)));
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
    return std::unexpected(errors::New("illegal base64 data: length is not a multiple of 4"));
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

}  // namespace sellbox::cache_internal
