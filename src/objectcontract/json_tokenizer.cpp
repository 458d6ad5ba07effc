/*
 * Adapts the shared JSON scanner to this package's tokens: each call takes one raw token, maps its
 * kind, and copies out the text of strings and numbers. Scanner faults become TokenError messages.
 * The input is held as a view, so its bytes must outlive the tokenizer.
 */
#include "objectcontract/json_tokenizer.hpp"

#include <fmt/format.h>

namespace sellbox::objectcontract::tokens {
namespace {

constexpr std::string_view kTokUnexpectedEnd = "unexpected end of JSON input";

// A scanner fault in the contract's words.
std::string tokFaultText(std::string_view data, const jsonstrict::Fault& f) {
  if (f.at == jsonstrict::FaultAt::HexEscape) {
    // The four digits are judged only when all four are there.
    if (f.kind == jsonstrict::FaultKind::End || f.start + 6 > data.size()) return std::string(kTokUnexpectedEnd);
    return "invalid character in \\u hexadecimal character escape";
  }
  return jsonstrict::DescribeFault(f, describeByte);
}

TokenKind tokKind(jsonstrict::TokenKind kind) {
  switch (kind) {
    case jsonstrict::TokenKind::BeginObject: return TokenKind::BeginObject;
    case jsonstrict::TokenKind::EndObject: return TokenKind::EndObject;
    case jsonstrict::TokenKind::BeginArray: return TokenKind::BeginArray;
    case jsonstrict::TokenKind::EndArray: return TokenKind::EndArray;
    // Names and string values become one kind, so a caller that needs the difference must track
    // its position in the object.
    case jsonstrict::TokenKind::Key:
    case jsonstrict::TokenKind::String: return TokenKind::String;
    case jsonstrict::TokenKind::Number: return TokenKind::Number;
    case jsonstrict::TokenKind::True: return TokenKind::True;
    case jsonstrict::TokenKind::False: return TokenKind::False;
    case jsonstrict::TokenKind::Null: return TokenKind::Null;
    case jsonstrict::TokenKind::End: break;
  }
  return TokenKind::End;
}

}  // namespace

std::string describeByte(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("byte 0x{:02x}", c);
}

std::optional<char> JSONTokenizer::PeekNonSpace() {
  const int c = scanner_.PeekNonSpace();
  if (c < 0) return std::nullopt;
  return static_cast<char>(c);
}

std::expected<Token, TokenError> JSONTokenizer::Next() {
  jsonstrict::Token raw;
  if (!scanner_.Next(raw)) return std::unexpected(TokenError{tokFaultText(data_, scanner_.fault())});
  Token tok{tokKind(raw.kind), {}, raw.begin, raw.end};
  const std::string_view span = data_.substr(raw.begin, raw.end - raw.begin);
  if (tok.kind == TokenKind::String) {
    // With neither flag set, the bytes between the quotes are already the text and are copied as
    // they stand. UnescapeString gets the span with its quotes.
    if ((raw.flags & (jsonstrict::kTokenEscaped | jsonstrict::kTokenIrregular)) == 0) {
      tok.text.assign(span.data() + 1, span.size() - 2);
    } else {
      tok.text = jsonstrict::UnescapeString(span);
    }
  } else if (tok.kind == TokenKind::Number) {
    tok.text = std::string(span);
  }
  return tok;
}

}  // namespace sellbox::objectcontract::tokens
