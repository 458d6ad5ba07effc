// Decoding runs in two passes. A scanner of our own checks the syntax and the
// limits first: it knows byte positions, finds where the first value ends
// and words its errors in the familiar "invalid character 'x' looking for
// beginning of value" style, which nlohmann's texts are not. nlohmann's
// parser then builds the value through a SAX handler that refuses duplicate
// keys and keeps exact numbers. The scanner also notes the few spots
// nlohmann would refuse although we accept them (overflowing numbers, bad
// UTF-8 in strings, unpaired surrogates); those are patched as nlohmann
// reads, never in a copy of the input.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jsonstrict/internal/common.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::jsonstrict {
namespace {

using jsonstrict_internal::DecodeRune;
using jsonstrict_internal::kReplacement;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A byte as it appears in error texts: 'x', '\n', '\'', '"', '\xff'.
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '"': return "'\"'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

// A text in double quotes with escapes, for naming keys in messages.
std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const auto r = DecodeRune(s, i);
    if (!r.valid) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
  return out;
}

DecodeError makeError(DecodeErrorKind kind, std::string message, std::size_t offset) {
  DecodeError err;
  err.kind = kind;
  err.message = std::move(message);
  err.offset = static_cast<std::int64_t>(offset);
  return err;
}

// Fills line and column of err.offset: a line feed starts a new line, every
// other character (CR included, an invalid byte as one) is one column.
DecodeError positioned(std::string_view text, DecodeError err) {
  std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(err.offset), text.size());
  std::int64_t line = 1, column = 1;
  for (std::size_t i = 0; i < end;) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
      ++i;
      continue;
    }
    ++column;
    i += DecodeRune(text, i).size;
  }
  err.line = line;
  err.column = column;
  return err;
}

// A number the SAX handler must take from the source instead of nlohmann.
struct SpecialNumber {
  enum Kind { Overflow, NegativeZero } kind;
  std::size_t ordinal;  // among all numbers of the value, from 0
  std::size_t start, end;
};

// A spot rewritten in the copy handed to nlohmann.
struct Patch {
  std::size_t start, end;
  std::string_view replacement;
};

// The bytes of the first value with the patches applied on the fly, as
// nlohmann's reader walks them.
class PatchedChars {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  PatchedChars(std::string_view text, const std::vector<Patch>& patches, std::size_t pos, std::size_t next)
      : text_(text), patches_(&patches), pos_(pos), next_(next) {
    settle();
  }

  char operator*() const { return inPatch_ ? (*patches_)[next_].replacement[k_] : text_[pos_]; }
  PatchedChars& operator++() {
    if (inPatch_) {
      const Patch& p = (*patches_)[next_];
      if (++k_ < p.replacement.size()) return *this;
      pos_ = p.end;
      ++next_;
    } else {
      ++pos_;
    }
    settle();
    return *this;
  }
  PatchedChars operator++(int) {
    PatchedChars before = *this;
    ++*this;
    return before;
  }
  bool operator==(const PatchedChars& o) const { return pos_ == o.pos_ && inPatch_ == o.inPatch_ && k_ == o.k_; }

 private:
  // Enters the replacement of a patch that starts here (patches may touch).
  void settle() {
    inPatch_ = next_ < patches_->size() && (*patches_)[next_].start == pos_;
    k_ = 0;
  }

  std::string_view text_;
  const std::vector<Patch>* patches_;
  std::size_t pos_;
  std::size_t next_;
  bool inPatch_ = false;
  std::size_t k_ = 0;
};

struct ScanRecord {
  std::vector<SpecialNumber> numbers;
  std::vector<Patch> patches;
  std::vector<std::size_t> keys;  // offset of every object key, in order
  // Members or elements of every array and object, in the order they open,
  // so that the builder reserves exactly: grown vectors leave up to half
  // their room unused, and as member keys are const, every regrowth of an
  // object deep-copies the members it already holds.
  std::vector<std::uint32_t> sizes;
};

// Whether a number literal lies beyond the double range (not merely below
// the smallest subnormal, which nlohmann takes as zero).
bool overflowsDouble(std::string_view lit) {
  double ignored = 0;
  auto res = std::from_chars(lit.data(), lit.data() + lit.size(), ignored);
  if (res.ec != std::errc::result_out_of_range) return false;
  // The decimal point's position relative to the first significant digit
  // tells overflow (positive) from underflow.
  std::size_t i = lit[0] == '-' ? 1 : 0;
  std::int64_t intDigits = 0, leadingZeros = 0;
  bool significant = false;
  bool inFraction = false;
  for (; i < lit.size() && lit[i] != 'e' && lit[i] != 'E'; ++i) {
    if (lit[i] == '.') {
      inFraction = true;
      continue;
    }
    if (!inFraction) ++intDigits;
    if (!significant) {
      if (lit[i] == '0') {
        ++leadingZeros;
      } else {
        significant = true;
      }
    }
  }
  if (!significant) return false;
  std::int64_t exponent = 0;
  if (i < lit.size()) {
    ++i;
    bool negative = false;
    if (lit[i] == '+' || lit[i] == '-') negative = lit[i++] == '-';
    for (; i < lit.size() && exponent < 1'000'000'000; ++i) exponent = exponent * 10 + (lit[i] - '0');
    if (negative) exponent = -exponent;
  }
  return exponent + intDigits - leadingZeros > 0;
}

struct ScanLimits {
  std::int64_t max_depth = 0;
  std::size_t max_tokens = 0;
};

// Checks one JSON value, iteratively so that depth costs no stack.
class Scanner {
 public:
  Scanner(std::string_view text, ScanLimits limits, ScanRecord* record, NumberMode mode, bool recordKeys)
      : text_(text), limits_(limits), record_(record), mode_(mode), recordKeys_(recordKeys) {}

  // Scans the value at or after `pos` (leading white space allowed) and
  // returns the offset just after it.
  std::expected<std::size_t, DecodeError> Scan(std::size_t pos) {
    std::vector<char> open;  // '{' or '[' per enclosing container
    std::vector<std::size_t> counted;  // its entry in record_->sizes, when recording
    pos = skipSpace(pos);
    for (;;) {
      // A value is due at depth open.size() + 1.
      if (pos >= text_.size()) return eof();
      if (limits_.max_depth > 0 && static_cast<std::int64_t>(open.size()) >= limits_.max_depth) {
        return std::unexpected(makeError(DecodeErrorKind::Depth,
                                         fmt::format("JSON exceeds maximum depth {}", limits_.max_depth), pos));
      }
      if (auto t = token(pos); !t) return std::unexpected(t.error());
      const char c = text_[pos];
      bool keyDue = false;
      if (c == '{' || c == '[') {
        if (record_ != nullptr) record_->sizes.push_back(0);
        pos = skipSpace(pos + 1);
        const char close = c == '{' ? '}' : ']';
        if (pos < text_.size() && text_[pos] == close) {
          if (auto t = token(pos); !t) return std::unexpected(t.error());
          ++pos;
        } else {
          open.push_back(c);
          if (record_ != nullptr) {
            counted.push_back(record_->sizes.size() - 1);
            countOne(counted);
          }
          if (c == '[') continue;
          keyDue = true;
        }
      } else {
        auto end = scalar(pos);
        if (!end) return end;
        pos = *end;
      }
      // After a value: close containers until a comma asks for more.
      while (!keyDue) {
        if (open.empty()) return pos;
        pos = skipSpace(pos);
        if (pos >= text_.size()) return eof();
        const char d = text_[pos];
        const bool inArray = open.back() == '[';
        if (d == ',') {
          pos = skipSpace(pos + 1);
          if (record_ != nullptr) countOne(counted);
          if (inArray) break;
          keyDue = true;
        } else if (d == (inArray ? ']' : '}')) {
          if (auto t = token(pos); !t) return std::unexpected(t.error());
          ++pos;
          open.pop_back();
          if (record_ != nullptr) counted.pop_back();
        } else {
          return invalid(pos, inArray ? "after array element" : "after object key:value pair");
        }
      }
      if (keyDue) {
        auto next = key(pos);
        if (!next) return next;
        pos = *next;
      }
    }
  }

 private:
  void countOne(const std::vector<std::size_t>& counted) {
    std::uint32_t& n = record_->sizes[counted.back()];
    if (n < UINT32_MAX) ++n;
  }

  std::size_t skipSpace(std::size_t pos) const {
    while (pos < text_.size() && isSpace(text_[pos])) ++pos;
    return pos;
  }

  std::unexpected<DecodeError> eof() const {
    return std::unexpected(makeError(DecodeErrorKind::Syntax, "unexpected end of JSON input", text_.size()));
  }

  std::unexpected<DecodeError> invalid(std::size_t pos, std::string_view context) const {
    return std::unexpected(makeError(
        DecodeErrorKind::Syntax,
        fmt::format("invalid character {} {}", quoteChar(static_cast<unsigned char>(text_[pos])), context), pos));
  }

  std::expected<void, DecodeError> token(std::size_t pos) {
    if (limits_.max_tokens > 0 && tokens_ >= limits_.max_tokens) {
      return std::unexpected(makeError(DecodeErrorKind::Tokens,
                                       fmt::format("JSON exceeds maximum token count {}", limits_.max_tokens), pos));
    }
    ++tokens_;
    return {};
  }

  // An object key at `pos` with its colon; returns where its value starts.
  std::expected<std::size_t, DecodeError> key(std::size_t pos) {
    if (pos >= text_.size()) return eof();
    if (text_[pos] != '"') return invalid(pos, "looking for beginning of object key string");
    if (auto t = token(pos); !t) return std::unexpected(t.error());
    if (recordKeys_) record_->keys.push_back(pos);
    auto end = string(pos);
    if (!end) return end;
    pos = skipSpace(*end);
    if (pos >= text_.size()) return eof();
    if (text_[pos] != ':') return invalid(pos, "after object key");
    return skipSpace(pos + 1);
  }

  std::expected<std::size_t, DecodeError> scalar(std::size_t pos) {
    const char c = text_[pos];
    if (c == '"') return string(pos);
    if (c == '-' || isDigit(c)) return number(pos);
    if (c == 't') return literal(pos, "true");
    if (c == 'f') return literal(pos, "false");
    if (c == 'n') return literal(pos, "null");
    return invalid(pos, "looking for beginning of value");
  }

  std::expected<std::size_t, DecodeError> literal(std::size_t pos, std::string_view word) {
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (pos + k >= text_.size()) return eof();
      if (text_[pos + k] != word[k]) {
        return invalid(pos + k,
                       fmt::format("in literal {} (expecting {})", word, quoteChar(static_cast<unsigned char>(word[k]))));
      }
    }
    return pos + word.size();
  }

  std::expected<std::size_t, DecodeError> number(std::size_t pos) {
    const std::size_t n = text_.size();
    std::size_t i = pos;
    bool plainInteger = true;
    if (text_[i] == '-') {
      ++i;
      if (i >= n) return eof();
      if (!isDigit(text_[i])) return invalid(i, "in numeric literal");
    }
    if (text_[i] == '0') {
      ++i;
    } else {
      while (i < n && isDigit(text_[i])) ++i;
    }
    if (i < n && text_[i] == '.') {
      plainInteger = false;
      ++i;
      if (i >= n) return eof();
      if (!isDigit(text_[i])) return invalid(i, "after decimal point in numeric literal");
      while (i < n && isDigit(text_[i])) ++i;
    }
    if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
      plainInteger = false;
      ++i;
      if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
      if (i >= n) return eof();
      if (!isDigit(text_[i])) return invalid(i, "in exponent of numeric literal");
      while (i < n && isDigit(text_[i])) ++i;
    }
    if (record_ != nullptr) {
      const std::size_t ordinal = numbers_++;
      const std::string_view lit = text_.substr(pos, i - pos);
      if (lit == "-0") {
        record_->numbers.push_back({SpecialNumber::NegativeZero, ordinal, pos, i});
      } else if ((!plainInteger || lit.size() > 308) && overflowsDouble(lit)) {
        record_->numbers.push_back({SpecialNumber::Overflow, ordinal, pos, i});
        if (mode_ == NumberMode::Exact) record_->patches.push_back({pos, i, "0"});
      }
    }
    return i;
  }

  std::expected<std::size_t, DecodeError> string(std::size_t pos) {
    const std::size_t n = text_.size();
    std::size_t i = pos + 1;
    for (;;) {
      if (i >= n) return eof();
      const auto c = static_cast<unsigned char>(text_[i]);
      if (c == '"') return i + 1;
      if (c == '\\') {
        if (i + 1 >= n) return eof();
        switch (text_[i + 1]) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"':
            i += 2;
            continue;
          case 'u':
            break;
          default:
            return invalid(i + 1, "in string escape code");
        }
        auto code = hex4(i + 2);
        if (!code) return std::unexpected(code.error());
        if (*code >= 0xD800 && *code <= 0xDBFF && i + 7 < n && text_[i + 6] == '\\' && text_[i + 7] == 'u') {
          // A high surrogate pairs only with a low one right after it.
          auto low = hex4(i + 8);
          if (!low) return std::unexpected(low.error());
          if (*low >= 0xDC00 && *low <= 0xDFFF) {
            i += 12;
            continue;
          }
        }
        if (*code >= 0xD800 && *code <= 0xDFFF) patch(i, i + 6, "\\ufffd");
        i += 6;
        continue;
      }
      if (c < 0x20) return invalid(i, "in string literal");
      if (c < 0x80) {
        ++i;
        continue;
      }
      const auto r = DecodeRune(text_, i);
      if (!r.valid) patch(i, i + 1, kReplacement);
      i += r.size;
    }
  }

  std::expected<int, DecodeError> hex4(std::size_t pos) const {
    int code = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (pos + k >= text_.size()) return eof();
      if (!isHex(text_[pos + k])) return invalid(pos + k, "in \\u hexadecimal character escape");
      code = code * 16 + hexValue(text_[pos + k]);
    }
    return code;
  }

  void patch(std::size_t start, std::size_t end, std::string_view replacement) {
    if (record_ != nullptr) record_->patches.push_back({start, end, replacement});
  }

  std::string_view text_;
  ScanLimits limits_;
  ScanRecord* record_;
  NumberMode mode_;
  bool recordKeys_;
  std::size_t tokens_ = 0;
  std::size_t numbers_ = 0;
};

// Builds the value from nlohmann's events.
class Builder {
 public:
  using string_t = Value::string_t;

  Builder(std::string_view source, const ScanRecord& record, const DecodeOptions& options)
      : source_(source), record_(record), options_(options) {}

  bool null() { return put(Value(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(Value(v)) != nullptr; }
  bool number_integer(Value::number_integer_t v) { return number(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return number(Value(v)); }
  bool number_float(Value::number_float_t v, const string_t& text) {
    if (options_.numbers == NumberMode::Native) return number(Value(v));
    // nlohmann writes the locale's decimal point into the token text.
    std::string lit = text;
    for (char& c : lit) {
      if (!isDigit(c) && c != '-' && c != '+' && c != 'e' && c != 'E') c = '.';
    }
    Value asDouble(v);
    if (asDouble.dump() == lit) return number(std::move(asDouble));
    return number(MakeNumberLiteral(lit));
  }
  bool string(string_t& v) { return put(Value(std::move(v))) != nullptr; }
  bool binary(Value::binary_t&) { return false; }  // JSON text has none

  bool start_object(std::size_t) {
    Value* slot = put(Value::object());
    slot->get_ref<Value::object_t&>().reserve(nextSize());
    frames_.push_back(Frame{slot, nullptr});
    return true;
  }
  bool key(string_t& k) {
    const std::size_t ordinal = keys_++;
    Frame& frame = frames_.back();
    // The vector underneath: indexable, and appending skips the key search.
    Value::object_t::Container& members = frame.container->get_ref<Value::object_t&>();
    std::size_t found = members.size();
    if (frame.index) {
      if (auto it = frame.index->find(k); it != frame.index->end()) found = it->second;
    } else {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == k) {
          found = i;
          break;
        }
      }
    }
    if (found < members.size()) {
      if (options_.reject_duplicate_keys) {
        const std::size_t offset = ordinal < record_.keys.size() ? record_.keys[ordinal] : 0;
        error_ = makeError(DecodeErrorKind::DuplicateKey, fmt::format("duplicate key {}", quoteText(k)), offset);
        return false;
      }
      // A repeated key keeps its first place; the later value wins.
      pending_ = &members[found].second;
      return true;
    }
    // Linear search is cheapest for small objects; large ones get an index
    // so that wide objects do not decode in quadratic time.
    if (frame.index) {
      frame.index->emplace(k, members.size());
    } else if (members.size() >= 16) {
      frame.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = 0; i < members.size(); ++i) frame.index->emplace(members[i].first, i);
      frame.index->emplace(k, members.size());
    }
    members.emplace_back(std::move(k), Value());
    pending_ = &members.back().second;
    return true;
  }
  bool end_object() {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Value* slot = put(Value::array());
    slot->get_ref<Value::array_t&>().reserve(nextSize());
    frames_.push_back(Frame{slot, nullptr});
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string& lastToken, const Value::exception& ex) {
    if (ex.id == 406) {
      // Only reached in native mode: exact mode patched these numbers out.
      std::size_t offset = 0;
      for (const auto& special : record_.numbers) {
        if (special.kind == SpecialNumber::Overflow && special.ordinal == numbers_) offset = special.start;
      }
      error_ = makeError(DecodeErrorKind::Syntax, fmt::format("number {} overflows a double", lastToken), offset);
      return false;
    }
    // The scanner accepts only what nlohmann accepts, so this is a fault of
    // ours; still report it sensibly.
    std::string_view what = ex.what();
    if (auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
    error_ = makeError(DecodeErrorKind::Syntax, std::string(what), position > 0 ? position - 1 : 0);
    return false;
  }

  Value& root() { return root_; }
  DecodeError& error() { return error_; }

 private:
  struct Frame {
    Value* container;
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
  };

  bool number(Value v) {
    const std::size_t ordinal = numbers_++;
    while (nextSpecial_ < record_.numbers.size() && record_.numbers[nextSpecial_].ordinal < ordinal) ++nextSpecial_;
    if (options_.numbers == NumberMode::Exact && nextSpecial_ < record_.numbers.size() &&
        record_.numbers[nextSpecial_].ordinal == ordinal) {
      const auto& special = record_.numbers[nextSpecial_];
      return put(MakeNumberLiteral(source_.substr(special.start, special.end - special.start))) != nullptr;
    }
    return put(std::move(v)) != nullptr;
  }

  // The scanner's count for the container now opening (duplicate keys make
  // it an upper bound).
  std::size_t nextSize() {
    const std::size_t ordinal = containers_++;
    return ordinal < record_.sizes.size() ? record_.sizes[ordinal] : 0;
  }

  // Stores a finished value where it belongs; returns its place.
  Value* put(Value v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* container = frames_.back().container;
    if (container->is_array()) {
      auto& elements = container->get_ref<Value::array_t&>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    *pending_ = std::move(v);
    return pending_;
  }

  std::string_view source_;
  const ScanRecord& record_;
  const DecodeOptions& options_;
  Value root_;
  std::vector<Frame> frames_;
  Value* pending_ = nullptr;
  std::size_t keys_ = 0;
  std::size_t numbers_ = 0;
  std::size_t containers_ = 0;
  std::size_t nextSpecial_ = 0;
  DecodeError error_;
};

std::expected<Value, DecodeError> decode(std::string_view text, const DecodeOptions& options, bool single) {
  if (options.max_bytes > 0 && text.size() > options.max_bytes) {
    return std::unexpected(positioned(
        text, makeError(DecodeErrorKind::Size, fmt::format("JSON input exceeds {}-byte limit", options.max_bytes),
                        options.max_bytes)));
  }
  ScanRecord record;
  Scanner scanner(text, ScanLimits{options.max_depth, options.max_tokens}, &record, options.numbers,
                  options.reject_duplicate_keys);
  auto end = scanner.Scan(0);
  if (!end) return std::unexpected(positioned(text, std::move(end.error())));

  const std::string_view first = text.substr(0, *end);
  Builder builder(text, record, options);
  const bool parsed =
      record.patches.empty()
          ? Value::sax_parse(first.data(), first.data() + first.size(), &builder, Value::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false)
          : Value::sax_parse(PatchedChars(first, record.patches, 0, 0),
                             PatchedChars(first, record.patches, first.size(), record.patches.size()), &builder,
                             Value::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
  if (!parsed) return std::unexpected(positioned(text, std::move(builder.error())));

  if (single) {
    const std::size_t rest = [&] {
      std::size_t p = *end;
      while (p < text.size() && isSpace(text[p])) ++p;
      return p;
    }();
    if (rest < text.size()) {
      Scanner second(text, ScanLimits{}, nullptr, options.numbers, false);
      auto next = second.Scan(rest);
      DecodeError err = next ? makeError(DecodeErrorKind::MultipleValues, "multiple JSON values", rest)
                             : std::move(next.error());
      if (!next) err.kind = DecodeErrorKind::Trailing;
      return std::unexpected(positioned(text, std::move(err)));
    }
  }
  return std::move(builder.root());
}

}  // namespace

std::expected<Value, DecodeError> Decode(std::string_view text, const DecodeOptions& options) {
  return decode(text, options, true);
}

std::expected<Value, DecodeError> DecodeFirst(std::string_view text, const DecodeOptions& options) {
  return decode(text, options, false);
}

const Value* Member(const Value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

bool NonBlankString(const Value* value, Blanks blanks) {
  if (value == nullptr || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  return blanks == Blanks::ASCII ? !strutil::Blank(text) : !strutil::TrimSpace(text).empty();
}

std::string NonBlankText(const Value* value) {
  if (value == nullptr || !value->is_string()) return {};
  return strutil::Trim(value->get_ref<const std::string&>());
}

std::vector<std::string> SortedKeys(const Value& value) {
  std::vector<std::string> keys;
  if (!value.is_object()) return keys;
  keys.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace sellbox::jsonstrict
