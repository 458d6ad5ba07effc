/*
 * Decodes one JSON value and, on failure, works out where it went wrong. The strict reader does
 * the parsing; when it reports content after the first value, firstValueEnd measures that value to
 * find where the rest begins. Each failure then goes through positioned, which settles the byte
 * offset, has lineColumn translate it, and wraps the record in an error.
 */
#include "validate/json.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "strutil/strutil.hpp"
#include "validate/internal/text.hpp"

namespace sellbox::validate {

namespace in = validate_internal;

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// End (exclusive) of the valid JSON value that starts at or after `pos`.
// Only called when the reader has accepted that value, so the grammar is
// trusted and only its extent is measured.
std::size_t firstValueEnd(std::string_view t, std::size_t pos) {
  while (pos < t.size() && isJSONSpace(t[pos])) ++pos;
  if (pos >= t.size()) return pos;
  const char c = t[pos];
  // Returns the index just past the closing quote, or at least the text's size when there is none.
  const auto skipString = [&](std::size_t i) {  // i at the opening quote
    for (++i; i < t.size(); ++i) {
      if (t[i] == '\\') {
        // Skips the escaped character too, so an escaped quote doesn't end the string.
        ++i;
      } else if (t[i] == '"') {
        return i + 1;
      }
    }
    return i;
  };
  if (c == '"') return skipString(pos);
  if (c == '{' || c == '[') {
    int depth = 0;
    for (std::size_t i = pos; i < t.size();) {
      const char d = t[i];
      if (d == '"') {
        // Strings are stepped over whole, so brackets inside them don't change the depth: in
        // {"a":"}"} the value ends at 9, after the outer brace.
        i = skipString(i);
        continue;
      }
      // One counter serves both bracket kinds, which is enough because the reader has already
      // checked that they pair up.
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return t.size();
  }
  if (c == 't' || c == 'n') return std::min(t.size(), pos + 4);
  if (c == 'f') return std::min(t.size(), pos + 5);
  // A number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  std::size_t i = pos;
  if (i < t.size() && t[i] == '-') ++i;
  // A leading zero is a complete integer part: in "01" the first value ends at 1 and the second
  // digit is what follows it.
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else {
    while (i < t.size() && isDigit(t[i])) ++i;
  }
  // The point belongs to the number only if a digit follows, so for "1.x" the end stays at 1.
  if (i + 1 < t.size() && t[i] == '.' && isDigit(t[i + 1])) {
    i += 2;
    while (i < t.size() && isDigit(t[i])) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    // Looks ahead with j and moves i only once a digit is found, so an "e" without digits is left
    // outside the number.
    std::size_t j = i + 1;
    if (j < t.size() && (t[j] == '+' || t[j] == '-')) ++j;
    if (j < t.size() && isDigit(t[j])) {
      i = j;
      while (i < t.size() && isDigit(t[i])) ++i;
    }
  }
  return i;
}

bool isUnexpectedEnd(const jsonstrict::DecodeError& e) {
  return e.message == "unexpected end of JSON input" || strutil::Contains(strutil::Lower(e.message), "unexpected eof");
}

// Line and column of the character at the 1-based byte offset.
void lineColumn(std::string_view data, std::int64_t byteOffset, JSONDecodeError& out) {
  std::int64_t line = 1;
  std::int64_t column = 1;
  // byteOffset must be at least 1, or the unsigned conversion would wrap to a huge value;
  // positioned guarantees this by its clamp.
  const std::size_t stop = static_cast<std::size_t>(byteOffset - 1);
  for (std::size_t i = 0; i < data.size() && i < stop;) {
    const in::Rune r = in::DecodeRune(data, i);
    if (r.cp == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    i += r.size;
  }
  out.Line = line;
  out.Column = column;
}

errors::Error positioned(std::string_view data, const jsonstrict::DecodeError& de, std::string_view expectation,
                         std::int64_t startOffset) {
  JSONDecodeError rec;
  rec.Cause = errors::Typed(de.message, de);
  rec.Expectation = std::string(expectation);
  const auto size = static_cast<std::int64_t>(data.size());
  std::int64_t offset = 0;
  // The reader's own offset wins unless it reports several values or an unexpected end. Those use
  // startOffset if one was given; otherwise an unexpected end points at the last byte.
  if (de.kind != jsonstrict::DecodeErrorKind::MultipleValues && !isUnexpectedEnd(de)) {
    offset = de.offset + 1;  // the reader counts from 0
  } else if (startOffset > 0) {
    offset = startOffset;
  } else if (isUnexpectedEnd(de)) {
    offset = size;
  }
  offset = std::max<std::int64_t>(offset, 1);
  if (size > 0) offset = std::min(offset, size);
  rec.ByteOffset = offset;
  lineColumn(data, offset, rec);
  const std::string text = rec.Text();
  // The text and the cause are taken out first because the next statement moves rec away.
  errors::Error cause = rec.Cause;
  return errors::Typed(text, std::move(rec), std::move(cause));
}

}  // namespace

std::string JSONDecodeError::Text() const { return Cause ? Cause.Text() : "invalid JSON"; }

std::expected<jsonstrict::Value, errors::Error> DecodeSingleJSONValue(std::string_view data) {
  auto value = jsonstrict::Decode(data);
  if (value) return std::move(*value);
  const jsonstrict::DecodeError& de = value.error();
  // Every other kind means the first value itself is bad, so there is no later start to offer and
  // 0 is passed.
  if (de.kind != jsonstrict::DecodeErrorKind::Trailing && de.kind != jsonstrict::DecodeErrorKind::MultipleValues) {
    return std::unexpected(positioned(data, de, kExpectValidJSON, 0));
  }
  // Something follows the first value: the position is its first byte that
  // is not white space, unless the reader names a more precise one.
  std::size_t rest = firstValueEnd(data, 0);
  while (rest < data.size() && isJSONSpace(data[rest])) ++rest;
  // Offsets count from 1: in "1 2" the first value ends at 1, the rest begins at index 2, and
  // start is 3. When only white space follows, the last byte is used.
  const std::int64_t start = rest < data.size() ? static_cast<std::int64_t>(rest) + 1
                                                : std::max<std::int64_t>(static_cast<std::int64_t>(data.size()), 1);
  return std::unexpected(positioned(data, de, kExpectOneJSONValue, start));
}

}  // namespace sellbox::validate
