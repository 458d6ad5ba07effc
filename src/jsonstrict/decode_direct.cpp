// The decoder's direct reader: one pass over the text that builds the value
// as it goes, for the common case (see internal/decode.hpp). It follows the
// checked way's rules to the letter: nlohmann's number types (unsigned for
// a whole number that fits 64 bits, signed for a negative one, else a
// double), exact numbers kept as literals when the double does not print
// back as the very text, "-0" as a literal, keys in file order, and the
// depth and token limits counted as the scanner counts them. Where the
// checked way would patch, refuse or word an error, it gives up instead.
#include <nlohmann/json.hpp>

#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "jsonstrict/internal/common.hpp"
#include "jsonstrict/decode_ways.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::jsonstrict_internal {
namespace {

using jsonstrict::DecodeOptions;
using jsonstrict::NumberMode;
using jsonstrict::Value;

class DirectReader {
 public:
  DirectReader(std::string_view text, const DecodeOptions& options)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()), options_(options) {
    // Room for the pending values of a few levels of common objects, so
    // that they are not regrown for every document.
    values_.reserve(32);
    keys_.reserve(32);
    frames_.reserve(8);
  }

  std::optional<Value> run(bool single) {
    for (;;) {
      if (!value()) return std::nullopt;
      // After a value: close what it completes, then find the next one.
      for (;;) {
        if (frames_.empty()) {
          if (single) {
            skipSpace();
            if (p_ != end_) return std::nullopt;
          }
          return std::move(values_.back());
        }
        skipSpace();
        if (p_ == end_) return std::nullopt;
        const Frame& frame = frames_.back();
        if (*p_ == ',') {
          ++p_;
          if (frame.object && !key()) return std::nullopt;
          break;
        }
        if (*p_ != (frame.object ? '}' : ']') || !counted()) return std::nullopt;
        ++p_;
        if (!close()) return std::nullopt;
      }
    }
  }

 private:
  struct Frame {
    std::size_t values;  // where its elements or member values start in values_
    std::size_t keys;    // where its member names start in keys_
    bool object;
  };

  void skipSpace() {
    while (p_ != end_ && IsJSONSpace(static_cast<char>(*p_))) ++p_;
  }

  // The scanner's count: every value, member name and closing bracket.
  bool counted() {
    if (options_.max_tokens > 0 && tokens_ >= options_.max_tokens) return false;
    ++tokens_;
    return true;
  }

  // One value. A container is opened (and its first member name read) and
  // the loop goes on to its first value, so nesting takes no stack; run()
  // fills and closes it.
  bool value() {
    for (;;) {
      skipSpace();
      if (p_ == end_) return false;
      if (options_.max_depth > 0 && static_cast<std::int64_t>(frames_.size()) >= options_.max_depth) return false;
      if (!counted()) return false;
      switch (*p_) {
        case '{':
        case '[': {
          const bool object = *p_ == '{';
          ++p_;
          skipSpace();
          if (p_ == end_) return false;
          if (*p_ == (object ? '}' : ']')) {
            if (!counted()) return false;
            ++p_;
            values_.emplace_back(object ? Value::value_t::object : Value::value_t::array);
            return true;
          }
          frames_.push_back(Frame{values_.size(), keys_.size(), object});
          if (object && !key()) return false;
          continue;
        }
        case '"':
          // Read straight into the value's own string.
          return string(values_.emplace_back(Value::value_t::string).get_ref<std::string&>());
        case 't': return literal("true", Value(true));
        case 'f': return literal("false", Value(false));
        case 'n': return literal("null", Value(nullptr));
        default: return number();
      }
    }
  }

  // A member name and its colon.
  bool key() {
    skipSpace();
    if (p_ == end_ || *p_ != '"' || !counted()) return false;
    if (!string(keys_.emplace_back())) return false;
    skipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool literal(std::string_view word, Value v) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word) {
      return false;
    }
    p_ += word.size();
    values_.push_back(std::move(v));
    return true;
  }

  bool number() {
    const unsigned char* const begin = p_;
    const unsigned char* q = p_;
    const auto digitAt = [&](const unsigned char* at) { return at != end_ && IsDigit(static_cast<char>(*at)); };
    const bool negative = *q == '-';
    if (negative) ++q;
    if (!digitAt(q)) return false;
    if (*q == '0') {
      ++q;
    } else {
      while (digitAt(q)) ++q;
    }
    bool whole = true;
    if (q != end_ && *q == '.') {
      whole = false;
      ++q;
      if (!digitAt(q)) return false;
      while (digitAt(q)) ++q;
    }
    if (q != end_ && (*q == 'e' || *q == 'E')) {
      whole = false;
      ++q;
      if (q != end_ && (*q == '+' || *q == '-')) ++q;
      if (!digitAt(q)) return false;
      while (digitAt(q)) ++q;
    }
    p_ = q;
    const char* const first = reinterpret_cast<const char*>(begin);
    const char* const last = reinterpret_cast<const char*>(q);
    const std::string_view lit(first, static_cast<std::size_t>(last - first));
    const bool exact = options_.numbers == NumberMode::Exact;
    if (whole) {
      if (negative) {
        if (exact && lit == "-0") {
          values_.push_back(jsonstrict::MakeNumberLiteral(lit));
          return true;
        }
        Value::number_integer_t v = 0;
        if (auto res = std::from_chars(first, last, v); res.ec == std::errc() && res.ptr == last) {
          values_.emplace_back(v);
          return true;
        }
      } else {
        Value::number_unsigned_t v = 0;
        if (auto res = std::from_chars(first, last, v); res.ec == std::errc() && res.ptr == last) {
          values_.emplace_back(v);
          return true;
        }
      }
      // Past 64 bits: a double, as nlohmann reads it.
    }
    // Correctly rounded, as strtod is; out of range (overflow, or an
    // underflow the checked way reads as strtod does) is left to it.
    double d = 0;
    if (auto res = std::from_chars(first, last, d); res.ec != std::errc() || res.ptr != last) return false;
    if (exact) {
      // nlohmann's own shortest form, as Value(d).dump() writes it.
      char buf[64];
      const char* printed = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
      if (std::string_view(buf, static_cast<std::size_t>(printed - buf)) != lit) {
        values_.push_back(jsonstrict::MakeNumberLiteral(lit));
        return true;
      }
    }
    values_.emplace_back(d);
    return true;
  }

  // A string from its opening quote; escapes decoded into `out`.
  bool string(std::string& out) {
    ++p_;
    const unsigned char* run = p_;
    for (;;) {
#ifdef __SSE2__
      // Plain ASCII sixteen bytes at a time: a signed compare with 0x20
      // flags control bytes and every byte above 0x7f at once.
      {
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i slash = _mm_set1_epi8('\\');
        const __m128i space = _mm_set1_epi8(0x20);
        while (end_ - p_ >= 16) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
          const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                               _mm_cmplt_epi8(v, space));
          const int mask = _mm_movemask_epi8(special);
          if (mask != 0) {
            p_ += std::countr_zero(static_cast<unsigned>(mask));
            break;
          }
          p_ += 16;
        }
      }
#endif
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        // Characters beyond ASCII are taken as they stand, once checked.
        do {
          const std::size_t size = ValidRuneSize(p_, end_);
          if (size == 0) return false;
          p_ += size;
        } while (p_ != end_ && *p_ >= 0x80);
        continue;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++p_;
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
      if (!escape(out)) return false;
      run = p_;
    }
  }

  // The escape at p_ (its backslash), appended to out.
  bool escape(std::string& out) {
    if (end_ - p_ < 2) return false;
    const char e = static_cast<char>(p_[1]);
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return false;
    }
    if (e != 'u') {
      out.push_back(plain);
      p_ += 2;
      return true;
    }
    int code = hex4(p_ + 2);
    if (code < 0) return false;
    p_ += 6;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      // Only a pair counts; an unpaired half is the checked way's to patch.
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      const int low = hex4(p_ + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      p_ += 6;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUTF8(out, static_cast<char32_t>(code));
    return true;
  }

  int hex4(const unsigned char* at) const {
    return end_ - at < 4 ? -1 : HexQuad(reinterpret_cast<const char*>(at));
  }

  // Closes the innermost container: its members or elements move out of
  // the pending lists into it, reserved to the exact size.
  bool close() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    const std::size_t n = values_.size() - frame.values;
    const auto from = values_.begin() + static_cast<std::ptrdiff_t>(frame.values);
    if (frame.object) {
      const auto names = keys_.begin() + static_cast<std::ptrdiff_t>(frame.keys);
      if (duplicated(names, n)) return false;
      Value object(Value::value_t::object);
      Value::object_t::Container& members = object.get_ref<Value::object_t&>();
      members.reserve(n);
      for (std::size_t i = 0; i < n; ++i) members.emplace_back(std::move(names[i]), std::move(from[i]));
      keys_.erase(names, keys_.end());
      values_.erase(from, values_.end());
      values_.push_back(std::move(object));
    } else {
      Value array(Value::value_t::array);
      array.get_ref<Value::array_t&>().assign(std::make_move_iterator(from), std::make_move_iterator(values_.end()));
      values_.erase(from, values_.end());
      values_.push_back(std::move(array));
    }
    return true;
  }

  // Whether a name repeats: a repeated key is the checked way's to refuse
  // or to merge.
  static bool duplicated(std::vector<std::string>::iterator names, std::size_t n) {
    if (n < 16) {
      for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (names[i] == names[j]) return true;
        }
      }
      return false;
    }
    std::unordered_set<std::string_view> seen;
    seen.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (!seen.insert(names[i]).second) return true;
    }
    return false;
  }

  const unsigned char* p_;
  const unsigned char* const end_;
  const DecodeOptions& options_;
  std::size_t tokens_ = 0;
  // Values read and not yet placed: the elements and member values of the
  // open containers, in order; their member names beside them.
  std::vector<Value> values_;
  std::vector<std::string> keys_;
  std::vector<Frame> frames_;
};

}  // namespace

std::optional<jsonstrict::Value> DirectDecode(std::string_view text, const jsonstrict::DecodeOptions& options,
                                              bool single) {
  return DirectReader(text, options).run(single);
}

}  // namespace sellbox::jsonstrict_internal
