// Our own writer rather than dump(): dump() throws on invalid UTF-8 unless
// told otherwise, cannot sort ordered objects, escape HTML or print number
// literals.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <charconv>
#include <cstring>
#include <numeric>
#include <ostream>
#include <type_traits>
#include <vector>

#include "jsonstrict/internal/common.hpp"
#include "jsonstrict/encoder.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::jsonstrict {
namespace {

using jsonstrict_internal::DecodeRune;
using jsonstrict_internal::kNumberLiteralSubtype;

constexpr char kHex[] = "0123456789abcdef";

// Where the writer's bytes go: a string, a stream, or only a count. All
// three see the very same calls, so they cannot disagree about the bytes.
class StringSink {
 public:
  // The string is grown ahead and written through its buffer: most puts are
  // a byte or two, and std::string's own appends check and grow each time.
  [[gnu::always_inline]] void put(char c) {
    if (used_ == out_.size()) grow(1);
    out_[used_++] = c;
  }
  [[gnu::always_inline]] void put(std::string_view s) {
    if (s.size() > out_.size() - used_) grow(s.size());
    std::memcpy(out_.data() + used_, s.data(), s.size());
    used_ += s.size();
  }
  [[gnu::always_inline]] void fill(std::size_t n, char c) {
    // Indents are short: a fixed-size copy of blanks needs no call.
    static constexpr char kBlanks[33] = "                                ";
    if (c == ' ' && n <= 32 && out_.size() - used_ >= 32) {
      std::memcpy(out_.data() + used_, kBlanks, 32);
      used_ += n;
      return;
    }
    if (n > out_.size() - used_) grow(n);
    std::memset(out_.data() + used_, c, n);
    used_ += n;
  }
  std::string take() {
    out_.resize(used_);
    used_ = 0;
    return std::move(out_);
  }

 private:
  // Doubling, from the room a short string has without a heap block; the
  // new room is left as it is, to be written before it is read.
  [[gnu::noinline]] void grow(std::size_t need) {
    out_.resize_and_overwrite(std::max({out_.size() * 2, used_ + need, std::size_t{15}}),
                              [](char*, std::size_t n) { return n; });
  }

  std::string out_;
  std::size_t used_ = 0;
};

// Appends to a string the caller owns (and keeps reserved).
class AppendSink {
 public:
  explicit AppendSink(std::string& out) : out_(out) {}
  void put(char c) { out_ += c; }
  void put(std::string_view s) { out_.append(s); }
  void fill(std::size_t n, char c) { out_.append(n, c); }

 private:
  std::string& out_;
};

class CountSink {
 public:
  void put(char) { ++n_; }
  void put(std::string_view s) { n_ += s.size(); }
  void fill(std::size_t n, char) { n_ += n; }
  std::size_t count() const { return n_; }

 private:
  std::size_t n_ = 0;
};

// Gathers bytes in a small buffer so the stream sees few large writes.
class StreamSink {
 public:
  explicit StreamSink(std::ostream& os) : os_(os) {}
  ~StreamSink() { flush(); }
  StreamSink(const StreamSink&) = delete;
  StreamSink& operator=(const StreamSink&) = delete;

  void put(char c) {
    if (used_ == sizeof buf_) flush();
    buf_[used_++] = c;
  }
  void put(std::string_view s) {
    if (s.size() > sizeof buf_ - used_) {
      flush();
      if (s.size() >= sizeof buf_) {
        os_.write(s.data(), static_cast<std::streamsize>(s.size()));
        return;
      }
    }
    std::copy(s.begin(), s.end(), buf_ + used_);
    used_ += s.size();
  }
  void fill(std::size_t n, char c) {
    for (; n > 0; --n) put(c);
  }
  void flush() {
    if (used_ > 0) os_.write(buf_, static_cast<std::streamsize>(used_));
    used_ = 0;
  }

 private:
  std::ostream& os_;
  char buf_[1 << 14];
  std::size_t used_ = 0;
};

}  // namespace

// What an Encoder remembers of the last object it met at one depth: its
// keys in stored order, the order they are written in, and each written
// member's head (separator, line break and indent, quoted key, colon).
struct EncoderShape {
  bool valid = false;
  std::vector<std::string> keys;
  std::vector<std::uint32_t> order;  // written position -> stored index
  std::vector<std::string> heads;    // by written position; the first opens the brace
  std::vector<char> redact;          // by stored index
  std::string tail;                  // line break and indent, closing brace
};

struct EncoderShapes {
  // Fixed, so that a shape being written is never moved by a deeper one.
  static constexpr int kDepths = 32;
  std::array<EncoderShape, kDepths> byDepth;
  Encoder::KeyTest redact = nullptr;
  std::string redacted;  // as written, quotes included
};

namespace {

template <class J>
std::size_t countNonFinite(const J& v) {
  if (v.is_number_float()) return std::isfinite(v.template get<double>()) ? 0 : 1;
  std::size_t n = 0;
  if (v.is_structured()) {
    for (const auto& item : v) n += countNonFinite(item);
  }
  return n;
}

template <class J, class Sink>
class Writer {
 public:
  Writer(const EncodeOptions& options, Sink& out, EncoderShapes* shapes = nullptr)
      : options_(options), out_(out), shapes_(shapes) {}

  // Non-finite doubles met so far (written as null).
  std::size_t nonFinite() const { return nonFinite_; }

  void Write(const J& v, int depth) {
    switch (v.type()) {
      case nlohmann::json::value_t::object:
        writeObject(v, depth);
        return;
      case nlohmann::json::value_t::array:
        writeArray(v, depth);
        return;
      case nlohmann::json::value_t::string:
        writeString(v.template get_ref<const typename J::string_t&>());
        return;
      case nlohmann::json::value_t::boolean:
        out_.put(v.template get<bool>() ? "true" : "false");
        return;
      case nlohmann::json::value_t::number_integer:
        writeInteger(v.template get<typename J::number_integer_t>());
        return;
      case nlohmann::json::value_t::number_unsigned:
        writeInteger(v.template get<typename J::number_unsigned_t>());
        return;
      case nlohmann::json::value_t::number_float: {
        // nlohmann's shortest round-trip form (what dump() prints), written
        // without dump()'s string per number; non-finite values give null.
        const double x = v.template get<double>();
        if (!std::isfinite(x)) {
          ++nonFinite_;
          out_.put("null");
          return;
        }
        std::array<char, 64> buf{};
        char* end = ::nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), x);
        out_.put(std::string_view(buf.data(), static_cast<std::size_t>(end - buf.data())));
        return;
      }
      case nlohmann::json::value_t::binary:
        writeBinary(v, depth);
        return;
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        out_.put("null");
        return;
    }
  }

 private:
  bool pretty() const { return options_.indent >= 0; }

  void newline(int depth) {
    out_.put('\n');
    out_.fill(static_cast<std::size_t>(options_.indent) * static_cast<std::size_t>(depth), ' ');
  }

  template <class I>
  void writeInteger(I n) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out_.put(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
  }

  void writeObject(const J& v, int depth) {
    const auto& members = v.template get_ref<const typename J::object_t&>();
    if (members.empty()) {
      out_.put("{}");
      return;
    }
    if constexpr (std::is_same_v<J, Value>) {
      if (shapes_ != nullptr && depth >= 0 && depth < EncoderShapes::kDepths) {
        writeShaped(members, depth);
        return;
      }
    }
    // Most objects are small: their order is kept on the stack.
    using Member = typename J::object_t::value_type;
    constexpr std::size_t kSmall = 16;
    std::array<const Member*, kSmall> small;
    std::vector<const Member*> large;
    const Member** order = small.data();
    if (members.size() > kSmall) {
      large.resize(members.size());
      order = large.data();
    }
    std::size_t count = 0;
    for (const auto& m : members) order[count++] = &m;
    if (options_.sort_keys) {
      // std::string compares as unsigned bytes. A small object is sorted by
      // insertion (stable as well), which needs no buffer from the heap.
      const auto before = [](const Member* a, const Member* b) {
        // Most keys differ in their first byte, which settles it without a
        // call to compare.
        const std::string& x = a->first;
        const std::string& y = b->first;
        if (!x.empty() && !y.empty() && x[0] != y[0]) {
          return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
        }
        return x < y;
      };
      if (count <= kSmall) {
        for (std::size_t i = 1; i < count; ++i) {
          const Member* m = order[i];
          std::size_t j = i;
          for (; j > 0 && before(m, order[j - 1]); --j) order[j] = order[j - 1];
          order[j] = m;
        }
      } else {
        std::stable_sort(order, order + count, before);
      }
    }
    out_.put('{');
    bool firstMember = true;
    for (const Member* const* it = order; it != order + count; ++it) {
      const Member* m = *it;
      if (!firstMember) out_.put(',');
      firstMember = false;
      if (pretty()) newline(depth + 1);
      writeString(m->first);
      out_.put(pretty() ? ": " : ":");
      // Deeper than any remembered shape, a redacting Encoder still redacts.
      if (shapes_ != nullptr && shapes_->redact != nullptr && shapes_->redact(m->first)) {
        nonFinite_ += countNonFinite(m->second);
        out_.put(std::string_view(shapes_->redacted));
      } else {
        Write(m->second, depth + 1);
      }
    }
    if (pretty()) newline(depth);
    out_.put('}');
  }

  bool sameKeys(const EncoderShape& shape, const typename J::object_t& members) const {
    if (!shape.valid || shape.keys.size() != members.size()) return false;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if ((members.begin() + static_cast<std::ptrdiff_t>(i))->first != shape.keys[i]) return false;
    }
    return true;
  }

  void buildShape(EncoderShape& shape, const typename J::object_t& members, int depth) {
    shape.valid = false;
    shape.keys.clear();
    shape.redact.clear();
    for (const auto& m : members) {
      shape.keys.push_back(m.first);
      shape.redact.push_back(shapes_->redact != nullptr && shapes_->redact(m.first) ? 1 : 0);
    }
    shape.order.resize(members.size());
    std::iota(shape.order.begin(), shape.order.end(), std::uint32_t{0});
    if (options_.sort_keys) {
      std::stable_sort(shape.order.begin(), shape.order.end(),
                       [&](std::uint32_t a, std::uint32_t b) { return shape.keys[a] < shape.keys[b]; });
    }
    shape.heads.clear();
    for (std::size_t p = 0; p < shape.order.size(); ++p) {
      StringSink head;
      head.put(p == 0 ? '{' : ',');
      if (pretty()) {
        head.put('\n');
        head.fill(static_cast<std::size_t>(options_.indent) * static_cast<std::size_t>(depth + 1), ' ');
      }
      Writer<J, StringSink>(options_, head).writeString(shape.keys[shape.order[p]]);
      head.put(pretty() ? ": " : ":");
      shape.heads.push_back(head.take());
    }
    StringSink tail;
    if (pretty()) {
      tail.put('\n');
      tail.fill(static_cast<std::size_t>(options_.indent) * static_cast<std::size_t>(depth), ' ');
    }
    tail.put('}');
    shape.tail = tail.take();
    shape.valid = true;
  }

  // The bytes of writeObject, with the sorting and key escaping done once
  // per shape.
  void writeShaped(const typename J::object_t& members, int depth) {
    EncoderShape& shape = shapes_->byDepth[static_cast<std::size_t>(depth)];
    if (!sameKeys(shape, members)) buildShape(shape, members, depth);
    for (std::size_t p = 0; p < shape.order.size(); ++p) {
      out_.put(std::string_view(shape.heads[p]));
      const std::uint32_t index = shape.order[p];
      const J& value = (members.begin() + index)->second;
      if (shape.redact[index] != 0) {
        nonFinite_ += countNonFinite(value);
        out_.put(std::string_view(shapes_->redacted));
      } else {
        Write(value, depth + 1);
      }
    }
    out_.put(std::string_view(shape.tail));
  }

  void writeArray(const J& v, int depth) {
    const auto& elements = v.template get_ref<const typename J::array_t&>();
    if (elements.empty()) {
      out_.put("[]");
      return;
    }
    out_.put('[');
    bool firstElement = true;
    for (const auto& e : elements) {
      if (!firstElement) out_.put(',');
      firstElement = false;
      if (pretty()) newline(depth + 1);
      Write(e, depth + 1);
    }
    if (pretty()) newline(depth);
    out_.put(']');
  }

  void writeBinary(const J& v, int depth) {
    const auto& bytes = v.get_binary();
    if (bytes.has_subtype() && bytes.subtype() == kNumberLiteralSubtype) {
      out_.put(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      return;
    }
    // Other binary values never come from JSON; show them as nlohmann does.
    J shown = J::object();
    shown["bytes"] = J::array();
    for (auto b : bytes) shown["bytes"].push_back(b);
    shown["subtype"] = bytes.has_subtype() ? J(bytes.subtype()) : J(nullptr);
    Writer<J, Sink>(options_, out_).Write(shown, depth);
  }

  void escape(char32_t code) {
    out_.put("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) out_.put(kHex[(code >> shift) & 0xF]);
  }

  // Printable ASCII that needs no escape: such runs are copied whole.
  bool plain(unsigned char c) const {
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
    return !(options_.escape_html && (c == '<' || c == '>' || c == '&'));
  }

  // Whether any of the 8 bytes in `x` needs care: a control character,
  // a byte of a multi-byte character, a quote or a backslash (and the
  // HTML characters when they are escaped).
  bool anySpecial(std::uint64_t x) const {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    std::uint64_t hit = ((x - kOnes * 0x20) & ~x & kHighs) | (x & kHighs) | hasZero(x ^ (kOnes * '"')) |
                        hasZero(x ^ (kOnes * '\\'));
    if (options_.escape_html) hit |= hasZero(x ^ (kOnes * '<')) | hasZero(x ^ (kOnes * '>')) | hasZero(x ^ (kOnes * '&'));
    return hit != 0;
  }

 public:
  void writeString(std::string_view s) {
    out_.put('"');
    for (std::size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (plain(c)) {
        std::size_t end = i + 1;
        for (std::uint64_t word; end + 8 <= s.size(); end += 8) {
          std::memcpy(&word, s.data() + end, 8);
          if (anySpecial(word)) break;
        }
        while (end < s.size() && plain(static_cast<unsigned char>(s[end]))) ++end;
        out_.put(std::string_view(s.data() + i, end - i));
        i = end;
        continue;
      }
      if (c < 0x80) {
        ++i;
        switch (c) {
          case '"': out_.put("\\\""); continue;
          case '\\': out_.put("\\\\"); continue;
          case '\b': out_.put("\\b"); continue;
          case '\f': out_.put("\\f"); continue;
          case '\n': out_.put("\\n"); continue;
          case '\r': out_.put("\\r"); continue;
          case '\t': out_.put("\\t"); continue;
          default: break;
        }
        if (c < 0x20 || (options_.escape_html && (c == '<' || c == '>' || c == '&'))) {
          escape(c);
        } else {
          out_.put(static_cast<char>(c));
        }
        continue;
      }
      if (!options_.ensure_ascii) {
        // A run of characters beyond ASCII that are written as they stand
        // is copied whole.
        const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
        std::size_t end = i;
        while (end < s.size() && bytes[end] >= 0x80) {
          const std::size_t size = jsonstrict_internal::ValidRuneSize(bytes + end, bytes + s.size());
          // U+2028 and U+2029 (E2 80 A8, E2 80 A9) are escaped for HTML.
          if (size == 0 || (options_.escape_html && size == 3 && bytes[end] == 0xE2 && bytes[end + 1] == 0x80 &&
                            (bytes[end + 2] == 0xA8 || bytes[end + 2] == 0xA9))) {
            break;
          }
          end += size;
        }
        if (end > i) {
          out_.put(std::string_view(s.data() + i, end - i));
          i = end;
          continue;
        }
      }
      const auto r = DecodeRune(s, i);
      const char32_t code = r.cp;  // U+FFFD when invalid
      if (options_.escape_html && (code == 0x2028 || code == 0x2029)) {
        escape(code);
      } else if (options_.ensure_ascii) {
        if (code >= 0x10000) {
          escape(0xD800 + ((code - 0x10000) >> 10));
          escape(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
          escape(code);
        }
      } else if (r.valid) {
        out_.put(s.substr(i, r.size));
      } else {
        out_.put(jsonstrict_internal::kReplacement);
      }
      i += r.size;
    }
    out_.put('"');
  }

 private:
  const EncodeOptions& options_;
  Sink& out_;
  EncoderShapes* shapes_ = nullptr;
  std::size_t nonFinite_ = 0;
};

template <class J>
std::string encode(const J& value, const EncodeOptions& options) {
  StringSink sink;
  Writer<J, StringSink>(options, sink).Write(value, options.depth);
  return sink.take();
}

template <class J>
std::size_t encodedSize(const J& value, const EncodeOptions& options) {
  CountSink sink;
  Writer<J, CountSink>(options, sink).Write(value, options.depth);
  return sink.count();
}

template <class J>
void encodeTo(std::ostream& os, const J& value, const EncodeOptions& options) {
  StreamSink sink(os);
  Writer<J, StreamSink>(options, sink).Write(value, options.depth);
}

}  // namespace

std::string Encode(const Value& value, const EncodeOptions& options) { return encode(value, options); }

std::string Encode(const nlohmann::json& value, const EncodeOptions& options) { return encode(value, options); }

void EncodeTo(std::ostream& os, const Value& value, const EncodeOptions& options) { encodeTo(os, value, options); }

void EncodeTo(std::ostream& os, const nlohmann::json& value, const EncodeOptions& options) {
  encodeTo(os, value, options);
}

std::size_t EncodedSize(const Value& value, const EncodeOptions& options) { return encodedSize(value, options); }

struct Encoder::State {
  EncodeOptions options;
  EncoderShapes shapes;
};

Encoder::Encoder(const EncodeOptions& options, KeyTest redact, std::string_view redacted)
    : state_(std::make_unique<State>()) {
  state_->options = options;
  state_->shapes.redact = redact;
  state_->shapes.redacted = Encode(Value(std::string(redacted)), options);
}

Encoder::~Encoder() = default;
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;

std::size_t Encoder::Append(std::string& out, const Value& value) {
  AppendSink sink(out);
  Writer<Value, AppendSink> writer(state_->options, sink, &state_->shapes);
  writer.Write(value, state_->options.depth);
  return writer.nonFinite();
}

std::size_t EncodedSize(const nlohmann::json& value, const EncodeOptions& options) {
  return encodedSize(value, options);
}

}  // namespace sellbox::jsonstrict
