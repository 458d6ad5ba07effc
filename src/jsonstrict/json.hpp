// The program's one JSON layer: strict decoding, exact numbers and the
// writer modes, over nlohmann/json.
//
// This is the lowest layer: it reports failures as its own `DecodeError`
// value and depends on nothing else of the program.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace sellbox::jsonstrict {

// Object keys keep insertion (file) order.
using Value = nlohmann::ordered_json;

enum class NumberMode {
  // Integers that fit 64 bits become integers, decimals whose double prints
  // back as the very literal become doubles, every other number is kept as
  // its literal text (see MakeNumberLiteral).
  Exact,
  // nlohmann's own conversion: big integers and decimals become doubles.
  Native,
};

struct DecodeOptions {
  bool reject_duplicate_keys = false;
  // The top-level value has depth 1, each enclosing array or object adds 1;
  // any value deeper than this fails, a scalar included. 0 = no limit.
  std::int64_t max_depth = 10000;
  // Size of the whole input in bytes. 0 = no limit.
  std::size_t max_bytes = 0;
  // Tokens counted: every scalar, every object key, and both brackets of
  // every array and object (so {"a":1} is 4 tokens). 0 = no limit.
  std::size_t max_tokens = 0;
  NumberMode numbers = NumberMode::Exact;
};

// NumberMode::Native: for values handed to code that reads numbers as
// nlohmann does (get<double>(), is_number_integer()).
inline constexpr DecodeOptions kNativeNumbers = [] {
  DecodeOptions options;
  options.numbers = NumberMode::Native;
  return options;
}();

enum class DecodeErrorKind {
  Syntax,          // the first value is malformed or incomplete
  Trailing,        // malformed text after a complete first value
  MultipleValues,  // a second complete value follows the first
  DuplicateKey,
  Depth,
  Size,    // input longer than max_bytes
  Tokens,  // more than max_tokens tokens
};

struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::Syntax;
  // "invalid character 'x' looking for beginning of value",
  // "unexpected end of JSON input", "multiple JSON values",
  // "duplicate key \"a\"", "JSON exceeds maximum depth 64", ...
  std::string message;
  // 0-based byte index of the failing byte: the offending character, the
  // start of the second value or of the duplicate key; the input length when
  // the input ended too early.
  std::int64_t offset = 0;
  // Position of that byte, from 1; columns count UTF-8 characters (an
  // invalid byte counts as one).
  std::int64_t line = 1;
  std::int64_t column = 1;
};

// Decodes exactly one JSON value; spaces, tabs, CR and LF may follow it.
// Invalid UTF-8 inside strings and unpaired \u surrogates decode as U+FFFD.
[[nodiscard]] std::expected<Value, DecodeError> Decode(std::string_view text, const DecodeOptions& options = {});

// Decodes the first JSON value and ignores whatever follows it.
[[nodiscard]] std::expected<Value, DecodeError> DecodeFirst(std::string_view text,
                                                            const DecodeOptions& options = {});

// Number literals: numbers kept as their decimal text, stored as a binary
// value with a private subtype. `text` must be a JSON number ("-12.50",
// "1e400"); anything else gives null.
[[nodiscard]] Value MakeNumberLiteral(std::string_view text);
[[nodiscard]] bool IsNumberLiteral(const Value& value);
// True for integers, doubles and number literals.
[[nodiscard]] bool IsNumber(const Value& value);
// Decimal text of any number as Encode writes it; empty for other values.
[[nodiscard]] std::string NumberText(const Value& value);

struct EncodeOptions {
  // Negative: compact, no blanks. n >= 0: one member or element per line,
  // indented by n spaces per level, "key": value.
  int indent = -1;
  // Object keys in ascending byte order at every level (else stored order).
  bool sort_keys = false;
  // "<", ">", "&", U+2028 and U+2029 as \u escapes.
  bool escape_html = false;
  // Every non-ASCII character as \u escapes (surrogate pairs above U+FFFF).
  bool ensure_ascii = false;
  // The nesting level the value is written at: with an indent, its inner
  // lines are indented as an element at that level would be (so elements
  // encoded one by one can be joined into the array's exact bytes).
  int depth = 0;
};

// Never throws and never fails: invalid UTF-8 in strings and keys is
// written as U+FFFD, number literals as their text, non-finite doubles as
// null. No final newline.
[[nodiscard]] std::string Encode(const Value& value, const EncodeOptions& options = {});
[[nodiscard]] std::string Encode(const nlohmann::json& value, const EncodeOptions& options = {});
// The same bytes written to `os` as they are made, so no whole text is ever
// held; the caller checks the stream's state.
void EncodeTo(std::ostream& os, const Value& value, const EncodeOptions& options = {});
void EncodeTo(std::ostream& os, const nlohmann::json& value, const EncodeOptions& options = {});
// Encode(value, options).size(), counted without making the text.
[[nodiscard]] std::size_t EncodedSize(const Value& value, const EncodeOptions& options = {});
[[nodiscard]] std::size_t EncodedSize(const nlohmann::json& value, const EncodeOptions& options = {});

// The member `key` of an object; null when `value` is no object or lacks it.
[[nodiscard]] const Value* Member(const Value& value, std::string_view key);

// Which white space a blank string holds: ASCII's (blank, tab, CR, LF, VT,
// FF) or Unicode's (those, NEL, no-break space and the space separators).
enum class Blanks { ASCII, Unicode };
// Whether `value` is a string with more in it than white space; false for
// null and every other type.
[[nodiscard]] bool NonBlankString(const Value* value, Blanks blanks = Blanks::ASCII);
// The text of such a string with ASCII white space trimmed; "" otherwise.
[[nodiscard]] std::string NonBlankText(const Value* value);

// The keys of an object in ascending byte order; empty for other values.
[[nodiscard]] std::vector<std::string> SortedKeys(const Value& value);
// A copy whose objects, at every level, hold their keys in ascending byte
// order (the order the sorted encoding writes them in).
[[nodiscard]] Value SortedDeep(const Value& value);

// UTF-8 helpers. Overlong forms, surrogates and code points past U+10FFFF
// are invalid; every byte that does not start a valid character counts as
// one invalid character.
[[nodiscard]] bool ValidUTF8(std::string_view text);
// Each invalid byte replaced by U+FFFD.
[[nodiscard]] std::string SanitizeUTF8(std::string_view text);
// The longest prefix of at most max_bytes bytes that is valid UTF-8 and ends
// on a character boundary; it stops just before the first invalid byte.
[[nodiscard]] std::string TruncateUTF8(std::string_view text, std::size_t max_bytes);

}  // namespace sellbox::jsonstrict
