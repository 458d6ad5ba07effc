/*
 * Scans formula text by position, keeping nothing between calls. The closing functions answer with
 * an offset or npos, the error matcher with a length or 0, and the readers move the caller's
 * position forward. readArea builds on readCell, readCol and readRow, and readCell on the last
 * two. A reader that fails leaves the caller's position alone, so another form can be tried from
 * the same start.
 */
#include "docs/workbook/formula_lex.hpp"

#include "docs/workbook/workbook.hpp"

namespace sellbox::docs::lex {

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

std::size_t closingQuote(std::string_view s, std::size_t i) {
  const char q = s[i];
  // In 'it''s' opened at 0, the quotes at 3 and 4 are skipped as a pair and 6 is returned.
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] != q) continue;
    if (j + 1 < s.size() && s[j + 1] == q) {
      ++j;
      continue;
    }
    return j;
  }
  return std::string_view::npos;
}

std::size_t closingBracket(std::string_view s, std::size_t i) {
  // An apostrophe here may open a quoted path or escape one character, as in Tbl['[x']]. It counts
  // as a path only when "]" and then a name character, an apostrophe or "!" follow its closing
  // quote.
  if (i + 1 < s.size() && s[i + 1] == '\'') {
    const std::size_t q = closingQuote(s, i + 1);
    if (q != std::string_view::npos && q + 2 < s.size() && s[q + 1] == ']' &&
        (isNameChar(s[q + 2]) || s[q + 2] == '\'' || s[q + 2] == '!')) {
      return q + 1;
    }
  }
  std::size_t depth = 0;
  for (std::size_t j = i; j < s.size(); ++j) {
    if (s[j] == '\'' && j + 1 < s.size()) {
      ++j;
      continue;
    }
    if (s[j] == '[') ++depth;
    if (s[j] == ']' && --depth == 0) return j;
  }
  return std::string_view::npos;
}

std::size_t errorLiteralAt(std::string_view s, std::size_t i) {
  static constexpr std::string_view kErrors[] = {"#DIV/0!", "#N/A", "#NAME?", "#NULL!", "#NUM!", "#REF!",
                                                 "#VALUE!", "#GETTING_DATA", "#SPILL!", "#CALC!", "#FIELD!",
                                                 "#BLOCKED!", "#BUSY!", "#CONNECT!", "#UNKNOWN!"};
  if (i >= s.size() || s[i] != '#') return 0;
  for (std::string_view e : kErrors) {
    if (s.size() - i < e.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < e.size() && same; ++k) same = upper(s[i + k]) == e[k];
    if (same) return e.size();
  }
  return 0;
}

bool readCol(std::string_view s, std::size_t& p, RefEnd& e) {
  std::size_t q = p;
  if (q < s.size() && s[q] == '$') ++q;
  std::size_t k = q;
  // Letters are digits from 1 to 26 in base 26, so "AB" gives 1 * 26 + 2 = 28.
  std::int64_t col = 0;
  while (k < s.size() && isLetter(s[k]) && k - q < 3) col = col * 26 + (upper(s[k++]) - 'A' + 1);
  if (k == q || (k < s.size() && isLetter(s[k])) || col > kMaxSheetColumns) return false;
  e.ColAbs = q != p;
  e.Col = col;
  p = k;
  return true;
}

bool readRow(std::string_view s, std::size_t& p, RefEnd& e) {
  std::size_t q = p;
  if (q < s.size() && s[q] == '$') ++q;
  std::size_t k = q;
  std::int64_t row = 0;
  while (k < s.size() && isDigit(s[k]) && k - q < 8) row = row * 10 + (s[k++] - '0');
  // A ninth digit refuses the whole number instead of splitting it.
  if (k == q || (k < s.size() && isDigit(s[k])) || row < 1 || row > kMaxSheetRows) return false;
  e.RowAbs = q != p;
  e.Row = row;
  p = k;
  return true;
}

bool readCell(std::string_view s, std::size_t& p, RefEnd& e) {
  std::size_t q = p;
  RefEnd r;
  if (!readCol(s, q, r) || !readRow(s, q, r)) return false;
  e = r;
  p = q;
  return true;
}

std::optional<Area> readArea(std::string_view s, std::size_t p, std::size_t& end) {
  Area a;
  std::size_t q = p;
  bool ok = false;
  if (readCell(s, q, a.A)) {
    std::size_t r = q;
    // Only a complete second cell moves q, so "A1:B" yields A1 alone with `end` on the colon.
    if (r < s.size() && s[r] == ':' && readCell(s, ++r, a.B)) {
      a.Range = true;
      q = r;
    }
    ok = true;
  }
  if (!ok) {
    q = p;
    std::size_t r = p;
    if (readCol(s, r, a.A) && r < s.size() && s[r] == ':' && readCol(s, ++r, a.B)) {
      a.Range = true;
      q = r;
      ok = true;
    }
  }
  if (!ok) {
    // The column attempt may have filled a.A before failing, and a row range must keep Col at 0.
    a = Area{};
    std::size_t r = p;
    if (readRow(s, r, a.A) && r < s.size() && s[r] == ':' && readRow(s, ++r, a.B)) {
      a.Range = true;
      q = r;
      ok = true;
    }
  }
  if (!ok) return std::nullopt;
  // Keeps "A1(" and "A1!" from passing as the cell A1.
  if (q < s.size() && (isNameChar(s[q]) || s[q] == '(' || s[q] == '!')) return std::nullopt;
  end = q;
  return a;
}

}  // namespace sellbox::docs::lex
