// Decoding first tries the direct reader (decode_direct.cpp), one pass that
// takes the common case. Whatever it gives up on is decoded the checked way,
// in two passes. The JSON layer's scanner checks the syntax
// and the limits first: it knows byte positions, finds where the first value ends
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
#include "jsonstrict/decode_ways.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/release.hpp"
#include "jsonstrict/scanner.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::jsonstrict {
namespace {

using jsonstrict_internal::DecodeRune;
using jsonstrict_internal::IsDigit;
using jsonstrict_internal::IsJSONSpace;
using jsonstrict_internal::kReplacement;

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

// The error text of a scanner fault, in the decoder's words.
DecodeError scanError(const Fault& fault, const ScanOptions& options) {
  switch (fault.kind) {
    case FaultKind::Depth:
      return makeError(DecodeErrorKind::Depth, fmt::format("JSON exceeds maximum depth {}", options.max_depth),
                       fault.offset);
    case FaultKind::Tokens:
      return makeError(DecodeErrorKind::Tokens,
                       fmt::format("JSON exceeds maximum token count {}", options.max_tokens), fault.offset);
    default:
      return makeError(DecodeErrorKind::Syntax, DescribeFault(fault, quoteChar), fault.offset);
  }
}

// Checks the first value at or after `start` and returns the offset just
// after it; with a record, notes what the builder needs on the way.
std::expected<std::size_t, DecodeError> scanValue(std::string_view text, std::size_t start, const ScanOptions& options,
                                                  ScanRecord* record, NumberMode mode, bool recordKeys) {
  Scanner scanner(text, options, start);
  std::vector<Irregular> irregular;
  if (record != nullptr) scanner.RecordIrregular(&irregular);
  // Per open container: its entry in record->sizes and whether it is an array.
  struct Open {
    std::size_t entry;
    bool array;
  };
  std::vector<Open> open;
  std::size_t numbers = 0;
  Token tok;
  for (;;) {
    if (!scanner.Next(tok)) return std::unexpected(scanError(scanner.fault(), options));
    if (record == nullptr) {
      if (tok.kind == TokenKind::End) {
        return std::unexpected(makeError(DecodeErrorKind::Syntax, "unexpected end of JSON input", text.size()));
      }
      if (scanner.Depth() == 0) return tok.end;
      continue;
    }
    switch (tok.kind) {
      case TokenKind::End:
        return std::unexpected(makeError(DecodeErrorKind::Syntax, "unexpected end of JSON input", text.size()));
      case TokenKind::EndObject:
      case TokenKind::EndArray:
        open.pop_back();
        break;
      case TokenKind::Key: {
        std::uint32_t& n = record->sizes[open.back().entry];
        if (n < UINT32_MAX) ++n;
        if (recordKeys) record->keys.push_back(tok.begin);
        break;
      }
      default: {
        if (!open.empty() && open.back().array) {
          std::uint32_t& n = record->sizes[open.back().entry];
          if (n < UINT32_MAX) ++n;
        }
        if (tok.kind == TokenKind::BeginObject || tok.kind == TokenKind::BeginArray) {
          record->sizes.push_back(0);
          open.push_back({record->sizes.size() - 1, tok.kind == TokenKind::BeginArray});
        } else if (tok.kind == TokenKind::Number) {
          const std::size_t ordinal = numbers++;
          const std::string_view lit = text.substr(tok.begin, tok.end - tok.begin);
          if (lit == "-0") {
            record->numbers.push_back({SpecialNumber::NegativeZero, ordinal, tok.begin, tok.end});
          } else if (((tok.flags & (kTokenFraction | kTokenExponent)) != 0 || lit.size() > 308) &&
                     overflowsDouble(lit)) {
            record->numbers.push_back({SpecialNumber::Overflow, ordinal, tok.begin, tok.end});
            if (mode == NumberMode::Exact) record->patches.push_back({tok.begin, tok.end, "0"});
          }
        }
        break;
      }
    }
    if (!irregular.empty()) {
      for (const Irregular& spot : irregular) {
        record->patches.push_back({spot.start, spot.end, spot.escape ? std::string_view("\\ufffd") : kReplacement});
      }
      irregular.clear();
    }
    if (open.empty()) return tok.end;
  }
}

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
      if (!IsDigit(c) && c != '-' && c != '+' && c != 'e' && c != 'E') c = '.';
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

std::expected<Value, DecodeError> checkedDecode(std::string_view text, const DecodeOptions& options, bool single) {
  if (options.max_bytes > 0 && text.size() > options.max_bytes) {
    return std::unexpected(positioned(
        text, makeError(DecodeErrorKind::Size, fmt::format("JSON input exceeds {}-byte limit", options.max_bytes),
                        options.max_bytes)));
  }
  ScanRecord record;
  const ScanOptions limits{options.max_depth, options.max_tokens, false};
  auto end = scanValue(text, 0, limits, &record, options.numbers, options.reject_duplicate_keys);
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
      while (p < text.size() && IsJSONSpace(text[p])) ++p;
      return p;
    }();
    if (rest < text.size()) {
      auto next = scanValue(text, rest, ScanOptions{}, nullptr, options.numbers, false);
      DecodeError err = next ? makeError(DecodeErrorKind::MultipleValues, "multiple JSON values", rest)
                             : std::move(next.error());
      if (!next) err.kind = DecodeErrorKind::Trailing;
      return std::unexpected(positioned(text, std::move(err)));
    }
  }
  return std::move(builder.root());
}

std::expected<Value, DecodeError> decode(std::string_view text, const DecodeOptions& options, bool single) {
  if (options.max_bytes == 0 || text.size() <= options.max_bytes) {
    if (auto direct = jsonstrict_internal::DirectDecode(text, options, single)) return std::move(*direct);
  }
  return checkedDecode(text, options, single);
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

namespace {

void releaseMembers(Value& value, int depth) noexcept {
  constexpr int kDeepest = 64;
  if (value.is_array()) {
    auto& elements = value.get_ref<Value::array_t&>();
    if (depth < kDeepest) {
      for (Value& e : elements) {
        if (e.is_structured()) releaseMembers(e, depth + 1);
      }
    }
    elements.clear();
  } else if (value.is_object()) {
    auto& members = value.get_ref<Value::object_t&>();
    if (depth < kDeepest) {
      for (auto& m : members) {
        if (m.second.is_structured()) releaseMembers(m.second, depth + 1);
      }
    }
    static_cast<Value::object_t::Container&>(members).clear();
  }
}

}  // namespace

void Release(Value& value) noexcept {
  releaseMembers(value, 0);
  value = nullptr;
}

Value SortedDeep(const Value& value) {
  if (value.is_array()) {
    Value out = Value::array();
    for (const Value& e : value) out.push_back(SortedDeep(e));
    return out;
  }
  if (!value.is_object()) return value;
  Value out = Value::object();
  for (const std::string& key : SortedKeys(value)) out[key] = SortedDeep(value.at(key));
  return out;
}

}  // namespace sellbox::jsonstrict

namespace sellbox::jsonstrict_internal {

std::expected<jsonstrict::Value, jsonstrict::DecodeError> CheckedDecode(std::string_view text,
                                                                        const jsonstrict::DecodeOptions& options,
                                                                        bool single) {
  return jsonstrict::checkedDecode(text, options, single);
}

}  // namespace sellbox::jsonstrict_internal
