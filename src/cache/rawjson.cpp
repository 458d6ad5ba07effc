/*
 * Turns JSON text into three forms the cache needs: a compacted copy, the members of a top-level
 * object as raw spans, and single strings decoded or encoded. Reading goes through one strict
 * scanner, token by token, so number and string bytes are never rewritten. When the scanner stops,
 * its fault is translated into a fixed message with a byte offset. After the top-level value
 * closes, anything but white space is also an error.
 */
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cache/internal/rawjson.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/scanner.hpp"

namespace sellbox::cache_internal {
namespace {

// Values nest at most this deep below the top-level one.
constexpr std::int64_t kRjMaxDepth = 10000;

// JSON's own four white-space characters; std::isspace would also accept form feed and vertical
// tab.
bool rjIsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

errors::Error rjError(std::string_view message, std::size_t offset) {
  return errors::New(fmt::format("{} (offset {})", message, offset));
}

// Where a depth fault is reported: right after the comma or colon before
// the value, or at the value itself when it is an array's first element.
std::size_t rjDepthOffset(std::string_view text, std::size_t offset) {
  // With `[[ 1` and the fault at the 1 (offset 3), stepping back over the space reaches the
  // bracket, so 3 is reported. With `{"a": 1` and the fault at offset 6, stepping back stops after
  // the colon, so 5 is reported.
  std::size_t p = offset;
  while (p > 0 && rjIsSpace(text[p - 1])) --p;
  return p > 0 && text[p - 1] == '[' ? offset : p;
}

// A scanner fault in the cache's words. `membersAt` marks ObjectMembers'
// own reading of the top-level object, which names a missing colon even at
// the end of the input.
errors::Error rjFault(std::string_view text, const jsonstrict::Fault& f, bool membersAt) {
  using jsonstrict::FaultAt;
  using jsonstrict::FaultKind;
  // Input that ends where a value is due inside the deepest allowed container counts as a depth
  // fault too: 10001 open brackets and then nothing report the depth, not the end of input.
  if (f.kind == FaultKind::Depth ||
      (f.kind == FaultKind::End && f.at == FaultAt::Value && static_cast<std::int64_t>(f.depth) > kRjMaxDepth)) {
    return rjError("exceeds maximum depth", rjDepthOffset(text, f.offset));
  }
  // Literals and hex escapes are tested before the End case, so a cut-off `[tru` is an invalid
  // literal at its first letter (offset 1) and not an unexpected end.
  if (f.at == FaultAt::Literal) return rjError("invalid literal", f.start);
  if (f.at == FaultAt::HexEscape) return rjError("invalid character in \\u escape", f.start + 1);
  // A number cut off after its point or exponent keeps the number's message, as `1.` does at
  // offset 2. A lone `-` falls through to the unexpected end.
  if (f.kind == FaultKind::End) {
    if (f.at == FaultAt::Fraction) return rjError("invalid character after decimal point in numeric literal", f.offset);
    if (f.at == FaultAt::Exponent) return rjError("invalid character in exponent of numeric literal", f.offset);
    if (f.at == FaultAt::AfterKey && membersAt && f.depth == 1) {
      return rjError("invalid character after object key", f.offset);
    }
    return rjError("unexpected end of JSON input", f.offset);
  }
  switch (f.at) {
    case FaultAt::Value:
      // The byte goes into the message as it is, so the error text need not be valid UTF-8.
      return rjError(fmt::format("invalid character '{}' looking for beginning of value", static_cast<char>(f.byte)),
                     f.offset);
    case FaultAt::Key: return rjError("invalid character looking for beginning of object key string", f.offset);
    case FaultAt::AfterKey: return rjError("invalid character after object key", f.offset);
    case FaultAt::AfterElement: return rjError("invalid character after array element", f.offset);
    case FaultAt::AfterMember: return rjError("invalid character after object key:value pair", f.offset);
    case FaultAt::Number: return rjError("invalid character in numeric literal", f.offset);
    case FaultAt::Fraction: return rjError("invalid character after decimal point in numeric literal", f.offset);
    case FaultAt::Exponent: return rjError("invalid character in exponent of numeric literal", f.offset);
    case FaultAt::String: return rjError("invalid character in string literal", f.offset);
    case FaultAt::Escape: return rjError("invalid character in string escape code", f.offset);
    default: return rjError("invalid character", f.offset);
  }
}

// The limit is one above the constant because the top-level value is not counted: 10001 nested
// arrays pass and 10002 fail.
jsonstrict::Scanner rjScanner(std::string_view text) {
  return jsonstrict::Scanner(text, jsonstrict::ScanOptions{kRjMaxDepth + 1, 0, false});
}

// Reads the rest of the value whose first token is `first`; returns the
// end of its last token.
std::expected<std::size_t, errors::Error> rjSkipValue(std::string_view text, jsonstrict::Scanner& sc,
                                                      const jsonstrict::Token& first, bool membersAt) {
  // `end` is filled by the scanner, and on failure the reason is read from the same scanner, so
  // `sc` must not be advanced in between.
  std::size_t end = 0;
  if (!sc.SkipValue(first, end)) return std::unexpected(rjFault(text, sc.fault(), membersAt));
  return end;
}

// Fails unless only white space follows.
std::expected<void, errors::Error> rjNothingAfter(jsonstrict::Scanner& sc) {
  // A negative peek means the input is used up. In `01` the number ends after the 0, so the 1 is
  // what is found here, at offset 1.
  if (sc.PeekNonSpace() < 0) return {};
  return std::unexpected(rjError("invalid character after top-level value", sc.Offset()));
}

}  // namespace

// Separators in the input are checked by the scanner and then written afresh from the kinds of
// neighbouring tokens. Use it also to validate: text that is not exactly one JSON value gives an
// error and no partial output.
std::expected<std::string, errors::Error> CompactJSON(std::string_view text) {
  using jsonstrict::TokenKind;
  auto sc = rjScanner(text);
  jsonstrict::Token tok;
  if (!sc.Next(tok)) return std::unexpected(rjFault(text, sc.fault(), false));
  // Empty or all-blank input gives an End token without a fault, so it needs its own error.
  if (tok.kind == TokenKind::End) return std::unexpected(rjError("unexpected end of JSON input", text.size()));
  // The tokens' own bytes with only the commas and colons between them.
  std::string out;
  // The output is never longer than the input, as it only drops white space, so this one
  // reservation is enough.
  out.reserve(text.size());
  out.append(text.substr(tok.begin, tok.end - tok.begin));
  // A scalar at the top level leaves the depth at 0 and skips the loop; a container runs until its
  // closing token brings the depth back to 0.
  while (sc.Depth() > 0) {
    const TokenKind prev = tok.kind;
    if (!sc.Next(tok)) return std::unexpected(rjFault(text, sc.fault(), false));
    // For `{"a":[1,2]}` the bracket follows a key and gets a colon, the 1 follows an opening token
    // and gets nothing, and the 2 follows a value and gets a comma. Closing tokens get nothing.
    if (prev == TokenKind::Key) {
      out += ':';
    } else if (prev != TokenKind::BeginObject && prev != TokenKind::BeginArray && tok.kind != TokenKind::EndObject &&
               tok.kind != TokenKind::EndArray) {
      out += ',';
    }
    out.append(text.substr(tok.begin, tok.end - tok.begin));
  }
  if (auto rest = rjNothingAfter(sc); !rest) return std::unexpected(rest.error());
  return out;
}

// Keys are decoded copies, but the values are views into `text`, so the caller must keep that text
// alive and unmoved while using them. Duplicate keys are all returned, in input order.
std::expected<std::vector<std::pair<std::string, std::string_view>>, errors::Error> ObjectMembers(
    std::string_view text) {
  auto sc = rjScanner(text);
  // Peeking before the first token lets `x` or `[1]` be reported as a non-object instead of as a
  // syntax fault.
  const int c = sc.PeekNonSpace();
  if (c < 0) return std::unexpected(rjError("unexpected end of JSON input", text.size()));
  if (c != '{') return std::unexpected(rjError("cannot read a non-object JSON value into a record", sc.Offset()));
  std::vector<std::pair<std::string, std::string_view>> members;
  jsonstrict::Token tok;
  // Consumes the opening brace already seen by the peek.
  if (!sc.Next(tok)) return std::unexpected(rjFault(text, sc.fault(), true));
  for (;;) {
    if (!sc.Next(tok)) return std::unexpected(rjFault(text, sc.fault(), true));
    // Ends the loop at the object's own closing brace; those of nested objects are consumed by
    // rjSkipValue.
    if (tok.kind == jsonstrict::TokenKind::EndObject) break;
    auto key = DecodeString(text.substr(tok.begin, tok.end - tok.begin));
    if (!key) return std::unexpected(key.error());
    jsonstrict::Token first;
    if (!sc.Next(first)) return std::unexpected(rjFault(text, sc.fault(), true));
    auto end = rjSkipValue(text, sc, first, true);
    if (!end) return std::unexpected(end.error());
    // The span runs from the value's first token to its last, keeping inner white space but not
    // the space around it.
    members.emplace_back(std::move(*key), text.substr(first.begin, *end - first.begin));
  }
  if (auto rest = rjNothingAfter(sc); !rest) return std::unexpected(rest.error());
  return members;
}

std::expected<std::string, errors::Error> DecodeString(std::string_view raw) {
  // The length test comes first in meaning: a lone quote is both front and back, and the
  // subtraction below would wrap around.
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::unexpected(errors::New("not a JSON string"));
  std::string_view body = raw.substr(1, raw.size() - 2);
  // Without a backslash the body is already the decoded text and is returned unparsed, so `raw`
  // should be a string token the scanner has accepted.
  if (body.find('\\') == std::string_view::npos) return std::string(body);
  auto decoded = jsonstrict::Decode(raw);
  if (!decoded || !decoded->is_string()) return std::unexpected(errors::New("not a JSON string"));
  return decoded->get<std::string>();
}

// The result includes its surrounding quotes.
std::string EncodeString(std::string_view text) { return jsonstrict::Encode(jsonstrict::Value(std::string(text))); }

}  // namespace sellbox::cache_internal
