#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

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
#ifdef __SSE2__
      // Sixteen at a time where the vector unit is there (always, on x86-64).
      {
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i slash = _mm_set1_epi8('\\');
        const __m128i control = _mm_set1_epi8(0x1f);
        while (i_ + 16 <= s_.size()) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + i_));
          const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                               _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
          if (_mm_movemask_epi8(special) != 0) break;
          i_ += 16;
        }
      }
#endif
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

}  // namespace sellbox::cache_internal
