// The program's one JSON tokenizer. Every reader of JSON text builds on it:
// the strict decoder, the cache's byte-exact helpers and the object
// contract's canonical reader. It hands out one token per call with its
// byte span, checks commas and colons, and on bad input stops with a fault
// that says what it was reading, where and which byte; each reader words
// that fault in its own texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sellbox::jsonstrict {

enum class TokenKind : std::uint8_t {
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  Key,  // an object member's name
  String,
  Number,
  True,
  False,
  Null,
  End,  // at top level: only white space is left
};

// Token flags.
inline constexpr std::uint8_t kTokenEscaped = 1;   // a string holding a backslash
inline constexpr std::uint8_t kTokenFraction = 2;  // a number with a decimal point
inline constexpr std::uint8_t kTokenExponent = 4;  // a number with an exponent
// A string holding an invalid UTF-8 byte or an unpaired surrogate escape.
inline constexpr std::uint8_t kTokenIrregular = 8;

struct Token {
  TokenKind kind = TokenKind::End;
  std::uint8_t flags = 0;
  // Byte span in the input; strings include their quotes.
  std::size_t begin = 0;
  std::size_t end = 0;
};

enum class FaultKind : std::uint8_t {
  End,     // the input ended inside a value
  Byte,    // a byte that cannot stand here
  Depth,   // a value nested deeper than the limit
  Tokens,  // more tokens than the limit
};

// What the scanner was reading or expecting when it stopped.
enum class FaultAt : std::uint8_t {
  Value,         // a value (or a closing bracket right after an opening one)
  Key,           // a member name
  AfterKey,      // the colon after a member name
  AfterElement,  // a comma or ']' after an array element
  AfterMember,   // a comma or '}' after a member's value
  AfterScalar,   // a delimiter right after a number or literal (when asked)
  Literal,       // true, false or null
  Number,        // the integer part of a number
  Fraction,      // the digits after a decimal point
  Exponent,      // the digits of an exponent
  String,        // a string's content
  Escape,        // the letter after a backslash
  HexEscape,     // the four digits of a \u escape
};

struct Fault {
  FaultKind kind = FaultKind::End;
  FaultAt at = FaultAt::Value;
  // The offending byte's offset; the input's size when it ended.
  std::size_t offset = 0;
  // Where the token being read began; for a \u escape, its backslash.
  std::size_t start = 0;
  // Arrays and objects open at the fault.
  std::size_t depth = 0;
  // The offending byte (0 when the input ended).
  unsigned char byte = 0;
  // For a literal, the word it should have been.
  std::string_view word;
};

struct ScanOptions {
  // Values may nest at most this deep (a scalar in an array counts two); 0: no limit.
  std::int64_t max_depth = 0;
  // At most this many tokens (values, names and closing brackets); 0: no limit.
  std::size_t max_tokens = 0;
  // A number or literal must be followed by white space, ',', ':', ']', '}'
  // or the end, so that "1x" is a fault rather than two values.
  bool delimited_scalars = false;
};

// A spot inside a string that reads as U+FFFD: an invalid UTF-8 byte or an
// unpaired surrogate escape.
struct Irregular {
  std::size_t start = 0;
  std::size_t end = 0;
  bool escape = false;
};

class Scanner {
 public:
  // Scans `text` from offset `start`; after a complete top-level value
  // another may follow (a stream) until End.
  explicit Scanner(std::string_view text, ScanOptions options = {}, std::size_t start = 0)
      : text_(text), options_(options), pos_(start) {}

  // The next token; false on a fault (then see fault()).
  [[nodiscard]] bool Next(Token& token);
  // Reads the rest of the value whose first token was `first` (nothing for
  // a scalar) and sets `end` to where the value ends; false on a fault.
  [[nodiscard]] bool SkipValue(const Token& first, std::size_t& end);
  [[nodiscard]] const Fault& fault() const { return fault_; }

  // The next byte that is not white space (consuming the white space), or
  // -1 at the end.
  [[nodiscard]] int PeekNonSpace();
  [[nodiscard]] std::size_t Offset() const { return pos_; }
  // Arrays and objects open.
  [[nodiscard]] std::size_t Depth() const { return stack_.size(); }

  // Collects the irregular spots of the strings scanned from now on.
  void RecordIrregular(std::vector<Irregular>* sink) { irregular_ = sink; }

 private:
  enum class State : std::uint8_t { Top, ArrayFirst, ArrayNext, ObjectFirstKey, ObjectColon, ObjectNext };

  bool value(Token& token);
  bool string(Token& token, TokenKind kind);
  bool number(Token& token);
  bool literal(Token& token, std::string_view word, TokenKind kind);
  bool hex4(std::size_t at, std::size_t backslash, int& code);
  bool close(Token& token, TokenKind kind);
  bool key(Token& token);
  bool counted();
  bool delimited();
  void afterValue();
  void skipSpace();
  bool fail(FaultKind kind, FaultAt at, std::size_t offset, std::size_t start = 0);

  std::string_view text_;
  ScanOptions options_;
  std::size_t pos_;
  std::size_t tokens_ = 0;
  // true for an object.
  std::vector<std::uint8_t> stack_;
  State state_ = State::Top;
  Fault fault_;
  std::vector<Irregular>* irregular_ = nullptr;
};

// "invalid character X <what it was reading>" with the byte as `quote`
// shows it, or "unexpected end of JSON input"; for the texts that readers
// share (depth and token limits are each reader's own).
[[nodiscard]] std::string DescribeFault(const Fault& fault, std::string (*quote)(unsigned char));

// The content of a string token the scanner accepted (quotes included):
// escapes decoded, invalid bytes and unpaired surrogates as U+FFFD.
[[nodiscard]] std::string UnescapeString(std::string_view raw);

}  // namespace sellbox::jsonstrict
