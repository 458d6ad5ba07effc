// The object contract's reading of JSON tokens, on the JSON layer's one
// scanner. Outside the package only the fuzz targets, the package's tests
// and the chat download request pre-scan (which must judge the same bytes
// the same way) use it.
//
// One token per call, commas and colons checked and skipped, strings
// unescaped, numbers kept as their decimal text, and a number or literal
// must end at a delimiter ("1x" is refused, not read as two values).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "jsonstrict/scanner.hpp"

namespace sellbox::objectcontract::tokens {

// Why the bytes are not the JSON expected, in the words of a JSON reader.
struct TokenError {
  std::string message;
};

enum class TokenKind { BeginObject, EndObject, BeginArray, EndArray, String, Number, True, False, Null, End };

struct Token {
  TokenKind kind = TokenKind::End;
  // Unescaped text of a string, decimal text of a number.
  std::string text;
  // Byte span of the token in the input (quotes included for strings).
  std::size_t begin = 0;
  std::size_t end = 0;
};

class JSONTokenizer {
 public:
  explicit JSONTokenizer(std::string_view data)
      : data_(data), scanner_(data, jsonstrict::ScanOptions{0, 0, true}) {}

  // The next token; End once a complete top-level value has been read and
  // only white space remains (also before any value on empty input). After
  // a complete top-level value another value may start (a stream).
  // Errors carry a message such as "invalid character 'x' after array
  // element" or "unexpected end of JSON input".
  [[nodiscard]] std::expected<Token, TokenError> Next();

  // The next byte that is not JSON white space, without consuming it.
  [[nodiscard]] std::optional<char> PeekNonSpace();

  [[nodiscard]] std::size_t Offset() const { return scanner_.Offset(); }
  // Open arrays and objects.
  [[nodiscard]] std::size_t Depth() const { return scanner_.Depth(); }

 private:
  std::string_view data_;
  jsonstrict::Scanner scanner_;
};

// "'x'" for printable ASCII, else "byte 0x.." for the byte.
[[nodiscard]] std::string describeByte(unsigned char c);

}  // namespace sellbox::objectcontract::tokens

#include <nlohmann/json_fwd.hpp>

namespace sellbox::objectcontract::tokens {

// Reads exactly one value from `tokenizer` (its first token already read as
// `first`) and returns the byte span [begin, end) it occupies.
struct RawSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};
[[nodiscard]] std::expected<RawSpan, TokenError> skipValue(JSONTokenizer& tokenizer, const Token& first);

// The one value of `data` with numbers as jsonstrict number literals;
// members repeated in one object keep the last value. Nesting is limited to
// kDecodeMaxDepth levels; a second value fails with "multiple JSON values".
inline constexpr std::size_t kDecodeMaxDepth = 10000;
[[nodiscard]] std::expected<nlohmann::ordered_json, TokenError> decodeJSONValue(std::string_view data);

}  // namespace sellbox::objectcontract::tokens
