// The lexing every formula reader here shares: which characters make a
// name, where a quote or bracket closes, the error values, and the cell and
// range references read at a position. Positions are byte offsets into the
// stored formula text (without "=").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sellbox::docs::lex {

struct RefEnd {
  std::int64_t Col = 0;  // 0 for a whole-row reference
  std::int64_t Row = 0;  // 0 for a whole-column reference
  bool ColAbs = false, RowAbs = false;
};

struct Area {
  RefEnd A, B;
  bool Range = false;
};

inline bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Characters of names, function names and unquoted sheet names.
inline bool isNameChar(char c) {
  return isLetter(c) || isDigit(c) || c == '_' || c == '.' || c == '\\' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

inline char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

[[nodiscard]] std::string upperAscii(std::string_view s);

// The quote that closes a text or quoted name opened at `i` (the quote
// doubled stands for itself); npos when it never closes.
[[nodiscard]] std::size_t closingQuote(std::string_view s, std::size_t i);

// The "]" that closes the bracket opened at `i`, past nested ones and the
// characters an apostrophe escapes; npos when none does. A workbook named
// by a quoted path (['file:///x/b.xlsx']Data!A1) closes after its quotes.
[[nodiscard]] std::size_t closingBracket(std::string_view s, std::size_t i);

// Past the close `at` found, or the end of `s` when none was.
inline std::size_t pastClose(std::string_view s, std::size_t at) {
  return at == std::string_view::npos ? s.size() : at + 1;
}

// Copies the quoted text or name, or the bracket, opened at `i` whole to
// `out`; returns the position past it.
inline std::size_t copyQuoted(std::string_view s, std::size_t i, std::string& out) {
  const std::size_t j = pastClose(s, closingQuote(s, i));
  out.append(s.substr(i, j - i));
  return j;
}
inline std::size_t copyBracketed(std::string_view s, std::size_t i, std::string& out) {
  const std::size_t j = pastClose(s, closingBracket(s, i));
  out.append(s.substr(i, j - i));
  return j;
}

// The length of the error value (#DIV/0!, #N/A) written at `i`, 0 when
// none is: one operand, whatever "/" or "!" it holds.
[[nodiscard]] std::size_t errorLiteralAt(std::string_view s, std::size_t i);

// Column letters (1 to 3) at `p`, with an optional "$" in front; a row
// number; a cell. Each moves `p` past what it read.
bool readCol(std::string_view s, std::size_t& p, RefEnd& e);
bool readRow(std::string_view s, std::size_t& p, RefEnd& e);
bool readCell(std::string_view s, std::size_t& p, RefEnd& e);

// A cell, a range of cells, of whole columns or of whole rows at `p`; `end`
// is set past it. Nothing that continues as a name or a call counts.
[[nodiscard]] std::optional<Area> readArea(std::string_view s, std::size_t p, std::size_t& end);

}  // namespace sellbox::docs::lex
