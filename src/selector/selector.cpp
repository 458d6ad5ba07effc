/*
 * Checks a selector in one pass from left to right without building anything; the result is
 * success or the first reason for refusal. ValidateV1 walks the segments and hands each bracket to
 * a helper that moves the shared index past it. Each round leaves the index at the end or on the
 * "." or "[" that opens the next segment.
 */
#include "selector/selector.hpp"

#include "jsonstrict/json.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace sellbox::selector {

namespace {

// Bytes, not characters.
constexpr std::size_t kMaxBytes = 512;
constexpr int kMaxSegments = 64;

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::unexpected<errors::Error> fail(const char* message) { return std::unexpected(errors::New(message)); }

// Reads one bracket segment starting at text[i] == '['; on success `i` is
// just past the closing bracket.
std::expected<void, errors::Error> bracket(std::string_view text, std::size_t& i) {
  ++i;
  if (i >= text.size()) return fail("selector has an unterminated bracket");
  if (text[i] == ']') {
    ++i;
    return {};
  }
  if (text[i] == '"') {
    // Starts at the quote itself, since the decoder needs the whole JSON literal. A backslash
    // skips two bytes, so in ["a\"] the second quote does not close the key.
    std::size_t start = i;
    std::size_t j = i + 1;
    while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
    if (j >= text.size()) return fail("selector quoted key is unterminated");
    auto decoded = jsonstrict::Decode(text.substr(start, j - start + 1));
    if (!decoded || !decoded->is_string()) return fail("selector quoted key is invalid");
    i = j + 1;
    if (i >= text.size() || text[i] != ']') return fail("selector quoted key bracket is invalid");
    ++i;
    return {};
  }
  std::size_t start = i;
  while (i < text.size() && isDigit(text[i])) ++i;
  if (i == start || i >= text.size() || text[i] != ']') return fail("selector index is invalid");
  std::string_view digits = text.substr(start, i - start);
  // Ten digits fit easily in 64 bits, so the sum below cannot overflow. Leading zeros count: 007
  // passes, 00000000001 does not.
  if (digits.size() > 10) return fail("selector index is too large");
  std::int64_t value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  if (value > 2147483647) return fail("selector index is too large");
  ++i;
  return {};
}

}  // namespace

std::expected<void, errors::Error> ValidateV1(std::string_view text) {
  if (text.empty() || text.size() > kMaxBytes || !jsonstrict::ValidUTF8(text)) {
    return fail("selector length or encoding is invalid");
  }
  if (text[0] != '.') return fail("selector must start at root");
  // The root dot also serves as the separator of the first segment.
  std::size_t i = 1;
  int segments = 0;
  while (i < text.size()) {
    if (text[i] == '.') {
      // A dot here is the second in a row.
      if (i == 1) return fail("selector recursive descent is not supported");
      ++i;
      if (i >= text.size()) return fail("selector has an empty field segment");
    }
    char c = text[i];
    if (isLetter(c) || c == '_') {
      while (i < text.size() && (isLetter(text[i]) || isDigit(text[i]) || text[i] == '_')) ++i;
    } else if (c == '[') {
      if (auto r = bracket(text, i); !r) return r;
    } else {
      return fail("selector contains an unsupported field");
    }
    // Brackets count as well: .a[0] has two segments.
    if (++segments > kMaxSegments) return fail("selector has too many segments");
    // Takes one "?"; a second is refused below as an operator.
    if (i < text.size() && text[i] == '?') ++i;
    if (i >= text.size()) return {};
    if (text[i] != '.' && text[i] != '[') return fail("selector contains an unsupported operator");
  }
  // Reached for "." alone.
  return {};
}

}  // namespace sellbox::selector
