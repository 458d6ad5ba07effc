#include "docs/sheet_refs.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "docs/workbook.hpp"
#include "strutil/strutil.hpp"
#include "strutil/casemap.hpp"

namespace sellbox::docs {
namespace {

struct RefEnd {
  std::int64_t Col = 0;  // 0 for a whole-row reference
  std::int64_t Row = 0;  // 0 for a whole-column reference
  bool ColAbs = false, RowAbs = false;
};

struct Area {
  RefEnd A, B;
  bool Range = false;
};

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Characters of names, function names and unquoted sheet names.
bool isNameChar(char c) {
  return isLetter(c) || isDigit(c) || c == '_' || c == '.' || c == '\\' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The quote that closes a text or quoted name opened at `i` (the quote
// doubled stands for itself); npos when it never closes.
std::size_t closingQuote(std::string_view s, std::size_t i) {
  const char q = s[i];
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

// The "]" that closes the bracket opened at `i`, past nested ones and the
// characters an apostrophe escapes; npos when none does. A workbook named
// by a quoted path (['file:///x/b.xlsx']Data!A1) closes after its quotes.
std::size_t closingBracket(std::string_view s, std::size_t i) {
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

// Past the close `at` found, or the end of `s` when none was.
std::size_t pastClose(std::string_view s, std::size_t at) { return at == std::string_view::npos ? s.size() : at + 1; }


// The length of the error value (#DIV/0!, #N/A) written at `i`, 0 when
// none is: one operand, whatever "/" or "!" it holds.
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


// Column letters (1 to 3) at `p`, with an optional "$" in front.
bool readCol(std::string_view s, std::size_t& p, RefEnd& e) {
  std::size_t q = p;
  if (q < s.size() && s[q] == '$') ++q;
  std::size_t k = q;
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

// A cell, a range of cells, of whole columns or of whole rows at `p`; `end`
// is set past it. Nothing that continues as a name or a call counts.
std::optional<Area> readArea(std::string_view s, std::size_t p, std::size_t& end) {
  Area a;
  std::size_t q = p;
  bool ok = false;
  if (readCell(s, q, a.A)) {
    std::size_t r = q;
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
    a = Area{};
    std::size_t r = p;
    if (readRow(s, r, a.A) && r < s.size() && s[r] == ':' && readRow(s, ++r, a.B)) {
      a.Range = true;
      q = r;
      ok = true;
    }
  }
  if (!ok) return std::nullopt;
  if (q < s.size() && (isNameChar(s[q]) || s[q] == '(' || s[q] == '!')) return std::nullopt;
  end = q;
  return a;
}

std::string endText(const RefEnd& e) {
  std::string out;
  if (e.Col > 0) out += (e.ColAbs ? "$" : "") + columnLetters(e.Col);
  if (e.Row > 0) out += (e.RowAbs ? "$" : "") + std::to_string(e.Row);
  return out;
}

std::string areaText(const Area& a) { return a.Range ? endText(a.A) + ":" + endText(a.B) : endText(a.A); }

// The far end of a 3-D pair at `p` (just past its colon), bare or quoted,
// when a "!" follows it; `p` is left on that "!".
std::optional<std::string> farEnd(std::string_view s, std::size_t& p) {
  std::size_t m = p;
  std::string name;
  if (m < s.size() && s[m] == '\'') {
    ++m;
    bool closed = false;
    while (m < s.size()) {
      if (s[m] == '\'') {
        if (m + 1 < s.size() && s[m + 1] == '\'') {
          name += '\'';
          m += 2;
          continue;
        }
        closed = true;
        ++m;
        break;
      }
      name += s[m++];
    }
    if (!closed) return std::nullopt;
  } else {
    while (m < s.size() && isNameChar(s[m])) name += s[m++];
  }
  if (name.empty() || m >= s.size() || s[m] != '!') return std::nullopt;
  p = m;
  return name;
}

// The sheet names of a prefix in front of "!": one, or the two ends of a
// 3-D reference ("Jan:Mar!A1"); the hook returns the prefix's new text
// ("!" included) or nullopt to keep it.
// `perEnd` tells a pair whose ends are quoted one by one (Data:'Last One'!A1,
// as some programs write it) from one quoted whole or not at all.
using PrefixHook = std::function<std::optional<std::string>(const std::vector<std::string>& sheets, bool perEnd)>;

// The walk over a formula's references: `fn` gets the sheet name written in
// front (nullopt for none) and the area, and returns its new text or nullopt
// to keep it; `prefix`, when given, sees every sheet prefix, whatever
// follows it. String literals, bracketed parts (structured references, other
// workbooks) and names stay untouched.
std::string walkRefs(std::string_view s,
                     const std::function<std::optional<std::string>(const std::optional<std::string>&, Area&)>& fn,
                     const PrefixHook& prefix = {}) {
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  bool afterBracket = false;  // "[1]Sheet!A1" names another workbook
  auto hook = [&](std::vector<std::string> sheets, bool perEnd = false) -> std::optional<std::string> {
    if (!prefix || afterBracket) return std::nullopt;
    return prefix(sheets, perEnd);
  };
  // The area at `p`, its prefix (from `i`) written as `written` when given.
  auto ref = [&](std::size_t p, const std::optional<std::string>& sheet,
                 const std::optional<std::string>& written = std::nullopt) -> bool {
    std::size_t end = 0;
    auto area = readArea(s, p, end);
    if (!area) return false;
    out += written ? *written : std::string(s.substr(i, p - i));
    auto text = afterBracket ? std::nullopt : fn(sheet, *area);
    out += text ? *text : std::string(s.substr(p, end - p));
    i = end;
    return true;
  };
  // A prefix whose "!" is at `bang`: the area after it, or else the
  // rewritten prefix alone (a name such as Data!Rate follows it).
  auto prefixed = [&](std::size_t bang, const std::string& sheet, const std::optional<std::string>& written) {
    if (!ref(bang + 1, sheet, written)) {
      if (!written) return false;
      out += *written;
      i = bang + 1;
    }
    afterBracket = false;
    return true;
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      const std::size_t j = pastClose(s, closingQuote(s, i));
      out.append(s.substr(i, j - i));
      i = j;
      afterBracket = false;
      continue;
    }
    if (const std::size_t n = errorLiteralAt(s, i)) {
      out.append(s.substr(i, n));
      i += n;
      afterBracket = false;
      continue;
    }
    if (c == '[') {
      const std::size_t j = pastClose(s, closingBracket(s, i));
      out.append(s.substr(i, j - i));
      i = j;
      afterBracket = true;
      continue;
    }
    if (c == '\'') {
      std::string name;
      std::size_t j = i + 1;
      while (j < s.size()) {
        if (s[j] == '\'') {
          if (j + 1 < s.size() && s[j + 1] == '\'') {
            name += '\'';
            j += 2;
            continue;
          }
          break;
        }
        name += s[j++];
      }
      // A quoted first end of a 3-D pair whose far end follows the colon:
      // 'Jan 1':Mar!A1 or 'Jan 1':'Mar 2'!A1.
      if (j + 1 < s.size() && s[j + 1] == ':') {
        std::size_t m = j + 2;
        if (auto far = farEnd(s, m)) {
          const auto written = hook({name, *far}, true);
          if (prefixed(m, name + ":" + *far, written)) continue;
        }
      }
      if (j + 1 < s.size() && s[j + 1] == '!') {
        // Sheet names hold no colon: one inside the quotes joins a 3-D pair.
        const std::size_t colon = name.find(':');
        const auto written = hook(colon == std::string::npos
                                      ? std::vector<std::string>{name}
                                      : std::vector<std::string>{name.substr(0, colon), name.substr(colon + 1)});
        if (prefixed(j + 1, name, written)) continue;
      }
      j = std::min(j + 1, s.size());
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (isNameChar(c) && (i == 0 || !isNameChar(s[i - 1]))) {
      std::size_t k = i;
      while (k < s.size() && isNameChar(s[k])) ++k;
      // "#REF!" is an error value, not a sheet.
      const bool error = i > 0 && s[i - 1] == '#';
      if (k < s.size() && s[k] == '!' && k > i) {
        const auto written = error ? std::nullopt : hook({std::string(s.substr(i, k - i))});
        if (prefixed(k, std::string(s.substr(i, k - i)), written)) continue;
      }
      // "Jan:Mar!A1" spans sheets; "A1:Data!B2" is a range whose far end
      // names a sheet.
      std::size_t refEnd = 0;
      // The far end quoted, as some programs write it: Data:'Last One'!A1.
      if (k + 1 < s.size() && s[k] == ':' && s[k + 1] == '\'' && !error && !readArea(s, i, refEnd)) {
        std::size_t m = k + 1;
        if (auto far = farEnd(s, m)) {
          const std::string first(s.substr(i, k - i));
          const auto written = hook({first, *far}, true);
          if (prefixed(m, first + ":" + *far, written)) continue;
        }
      }
      if (prefix && k < s.size() && s[k] == ':' && !error && !readArea(s, i, refEnd)) {
        std::size_t m = k + 1;
        while (m < s.size() && isNameChar(s[m])) ++m;
        if (m > k + 1 && m < s.size() && s[m] == '!') {
          if (const auto written = hook({std::string(s.substr(i, k - i)), std::string(s.substr(k + 1, m - k - 1))})) {
            out += *written;
            i = m + 1;
            afterBracket = false;
            continue;
          }
          // The pair stays as written; its far end is no prefix of its own.
          if (!prefixed(m, std::string(s.substr(i, m - i)), std::nullopt)) {
            out.append(s.substr(i, m + 1 - i));
            i = m + 1;
            afterBracket = false;
          }
          continue;
        }
      }
      if (ref(i, std::nullopt)) {
        afterBracket = false;
        continue;
      }
      out.append(s.substr(i, k - i));
      i = k;
      afterBracket = false;
      continue;
    }
    out += c;
    afterBracket = false;
    ++i;
  }
  return out;
}

// The insertion applied to one area; false when it fell off the sheet.
bool shiftArea(Area& a, const SheetInsertion& ins) {
  const std::int64_t limit = ins.Rows ? kMaxSheetRows : kMaxSheetColumns;
  auto part = [&](RefEnd& e) -> std::int64_t& { return ins.Rows ? e.Row : e.Col; };
  std::int64_t& first = part(a.A);
  if (!a.Range) {
    if (first == 0 || first < ins.At) return true;
    first += ins.By;
    return first <= limit;
  }
  std::int64_t& last = part(a.B);
  if (first == 0 && last == 0) return true;  // whole columns under a row insertion, or the reverse
  if (first >= ins.At) first += ins.By;
  if (last >= ins.At) last += ins.By;
  if (first > limit) return false;
  last = std::min(last, limit);
  return true;
}

// A sheet name a formula may write bare: a plain word that reads as no
// cell (A1, XFD9) and no R1C1 reference (R, C, R2C3).
bool sheetNameNeedsQuotes(std::string_view name) {
  if (name.empty() || !(isLetter(name[0]) || name[0] == '_')) return true;
  for (char c : name) {
    if (!isLetter(c) && !isDigit(c) && c != '_' && c != '.') return true;
  }
  std::size_t p = 0;
  RefEnd e;
  if (readCell(name, p, e) && p == name.size()) return true;
  std::size_t k = 0;
  if (upper(name[k]) == 'R') {
    ++k;
    while (k < name.size() && isDigit(name[k])) ++k;
  }
  if (k < name.size() && upper(name[k]) == 'C') {
    ++k;
    while (k < name.size() && isDigit(name[k])) ++k;
  }
  return k == name.size();
}

std::string quotedSheetName(std::string_view name) {
  std::string out = "'";
  for (char c : name) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace

bool sameSheetName(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return strutil::LowerUTF8(a) == strutil::LowerUTF8(b);
}

std::vector<std::string> formulaSheetNames(std::string_view formula) {
  std::vector<std::string> out;
  (void)walkRefs(
      formula, [](const std::optional<std::string>&, Area&) { return std::optional<std::string>(); },
      [&](const std::vector<std::string>& sheets, bool) -> std::optional<std::string> {
        // A path or a bracketed book inside the quotes names another workbook.
        for (const std::string& n : sheets) {
          if (n.find_first_of("[]/\\") != std::string::npos) return std::nullopt;
        }
        for (const std::string& n : sheets) {
          if (!n.empty()) out.push_back(n);
        }
        return std::nullopt;
      });
  return out;
}

std::string sheetNamePrefix(std::string_view name) {
  if (!sheetNameNeedsQuotes(name)) return std::string(name) + "!";
  return quotedSheetName(name) + "!";
}

ShiftedText renameSheetInFormula(std::string_view s, std::string_view from, std::string_view to) {
  ShiftedText r;
  auto joined = [](const std::vector<std::string>& names) {
    std::string j = names.front();
    for (std::size_t k = 1; k < names.size(); ++k) j += ":" + names[k];
    return j;
  };
  r.Text = walkRefs(
      s, [](const std::optional<std::string>&, Area&) { return std::optional<std::string>(); },
      [&](const std::vector<std::string>& sheets, bool perEnd) -> std::optional<std::string> {
        std::vector<std::string> names = sheets;
        bool hit = false;
        for (std::string& n : names) {
          if (!sameSheetName(n, from)) continue;
          n = std::string(to);
          hit = true;
        }
        if (!hit) return std::nullopt;
        r.Mentions = r.Changed = true;
        if (names.size() == 1) return sheetNamePrefix(names.front());
        // A 3-D pair is quoted as a whole when either side needs it, the
        // form the format's grammar gives; a pair written end by end keeps
        // that form while its first end stays bare, the one form some
        // programs read.
        if (!sheetNameNeedsQuotes(names[0]) && !sheetNameNeedsQuotes(names[1])) return joined(names) + "!";
        if (perEnd && !sheetNameNeedsQuotes(names[0])) return names[0] + ":" + sheetNamePrefix(names[1]);
        return quotedSheetName(joined(names)) + "!";
      });
  return r;
}

ShiftedText shiftFormulaRefs(std::string_view formula, const SheetInsertion& ins, bool onSheet) {
  ShiftedText r;
  r.Text = walkRefs(formula, [&](const std::optional<std::string>& sheet, Area& a) -> std::optional<std::string> {
    if (sheet ? !sameSheetName(*sheet, ins.Sheet) : !onSheet) return std::nullopt;
    r.Mentions = true;
    const std::string before = areaText(a);
    if (!shiftArea(a, ins)) {
      r.Changed = true;
      return "#REF!";
    }
    std::string after = areaText(a);
    if (after == before) return std::nullopt;
    r.Changed = true;
    return after;
  });
  return r;
}

std::string translateFormula(std::string_view formula, std::int64_t dCol, std::int64_t dRow) {
  return walkRefs(formula, [&](const std::optional<std::string>&, Area& a) -> std::optional<std::string> {
    if (dCol == 0 && dRow == 0) return std::nullopt;
    bool off = false;
    auto move = [&](RefEnd& e) {
      if (e.Col > 0 && !e.ColAbs) e.Col += dCol;
      if (e.Row > 0 && !e.RowAbs) e.Row += dRow;
      off = off || (e.Col != 0 && (e.Col < 1 || e.Col > kMaxSheetColumns)) ||
            (e.Row != 0 && (e.Row < 1 || e.Row > kMaxSheetRows));
    };
    move(a.A);
    if (a.Range) move(a.B);
    if (off) return "#REF!";
    return areaText(a);
  });
}

namespace {

// A column name as a structured reference reads it: an apostrophe escapes
// the character after it.
std::string unescapeColumnName(std::string_view item) {
  std::string out;
  for (std::size_t k = 0; k < item.size(); ++k) {
    if (item[k] == '\'' && k + 1 < item.size()) ++k;
    out += item[k];
  }
  return out;
}

std::string escapeColumnName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '[' || c == ']' || c == '#' || c == '\'') out += '\'';
    out += c;
  }
  return out;
}

bool sameColumnName(std::string_view a, std::string_view b) {
  return a == b || strutil::LowerUTF8(a) == strutil::LowerUTF8(b);
}

}  // namespace

ShiftedText renameTableColumnInFormula(std::string_view s, std::string_view table, std::string_view from,
                                       std::string_view to) {
  ShiftedText r;
  std::string& out = r.Text;
  out.reserve(s.size());
  std::size_t i = 0;
  // The bracketed part at `p` (a "["), its innermost items naming `from`
  // renamed; returns where it ends.
  auto group = [&](std::size_t p) {
    const std::size_t end = pastClose(s, closingBracket(s, p));
    std::size_t q = p;
    while (q < end) {
      if (s[q] != '[') {
        out += s[q++];
        continue;
      }
      // An innermost item: no "[" before its "]".
      std::size_t e = q + 1;
      while (e < end && s[e] != '[' && s[e] != ']') e += s[e] == '\'' ? 2 : 1;
      if (e >= end || s[e] != ']') {
        out += s[q++];
        continue;
      }
      std::string_view item = s.substr(q + 1, e - q - 1);
      const bool at = item.starts_with('@');
      if (at) item.remove_prefix(1);
      if (!item.starts_with('#') && sameColumnName(unescapeColumnName(item), from)) {
        out += '[';
        if (at) out += '@';
        out += escapeColumnName(to);
        out += ']';
        r.Changed = r.Mentions = true;
      } else {
        out.append(s.substr(q, e + 1 - q));
      }
      q = e + 1;
    }
    return end;
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      const std::size_t j = pastClose(s, closingQuote(s, i));
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (isNameChar(c) && (i == 0 || !isNameChar(s[i - 1]))) {
      std::size_t k = i;
      while (k < s.size() && isNameChar(s[k])) ++k;
      out.append(s.substr(i, k - i));
      if (k < s.size() && s[k] == '[' && sameColumnName(s.substr(i, k - i), table)) {
        i = group(k);
      } else {
        i = k;
      }
      continue;
    }
    out += c;
    ++i;
  }
  return r;
}

FormulaReads formulaReads(std::string_view s) {
  FormulaReads r;
  (void)walkRefs(
      s,
      [&](const std::optional<std::string>& sheet, Area& a) -> std::optional<std::string> {
        const RefEnd& b = a.Range ? a.B : a.A;
        FormulaArea f;
        f.Sheet = sheet;
        f.FirstCol = a.A.Col == 0 ? 1 : std::min(a.A.Col, b.Col);
        f.LastCol = a.A.Col == 0 ? kMaxSheetColumns : std::max(a.A.Col, b.Col);
        f.FirstRow = a.A.Row == 0 ? 1 : std::min(a.A.Row, b.Row);
        f.LastRow = a.A.Row == 0 ? kMaxSheetRows : std::max(a.A.Row, b.Row);
        r.Areas.push_back(std::move(f));
        return std::nullopt;
      },
      [&](const std::vector<std::string>& sheets, bool) -> std::optional<std::string> {
        // A 3-D reference reads every sheet between its ends.
        if (sheets.size() > 1) r.Opaque = true;
        return std::nullopt;
      });
  // Names, structured references and the functions that pick their cells
  // when they run read what no reference in the text says.
  std::size_t i = 0;
  while (i < s.size() && !r.Opaque) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      i = pastClose(s, closingQuote(s, i));
      continue;
    }
    if (c == '[') {
      r.Opaque = true;
      break;
    }
    if (c == '#') {
      // An error value (#N/A, #DIV/0!, #NAME?).
      ++i;
      while (i < s.size() && (isNameChar(s[i]) || s[i] == '/' || s[i] == '!' || s[i] == '?')) ++i;
      continue;
    }
    const bool starts = isLetter(c) || c == '_' || c == '\\';
    if (!starts || (i > 0 && (isNameChar(s[i - 1]) || s[i - 1] == '#'))) {
      ++i;
      continue;
    }
    std::size_t k = i;
    while (k < s.size() && isNameChar(s[k])) ++k;
    std::string word;
    for (std::size_t q = i; q < k; ++q) word += upper(s[q]);
    std::size_t end = 0;
    if (k < s.size() && s[k] == '(') {
      if (word == "INDIRECT" || word == "OFFSET") r.Opaque = true;
    } else if ((k < s.size() && s[k] == '!') || word == "TRUE" || word == "FALSE") {
    } else if (readArea(s, i, end)) {
      k = std::max(k, end);
    } else {
      r.Opaque = true;
    }
    i = k;
  }
  return r;
}

std::string shiftAreaList(std::string_view list, const SheetInsertion& ins) {
  std::string out;
  std::size_t i = 0;
  while (i <= list.size()) {
    std::size_t j = list.find(' ', i);
    if (j == std::string_view::npos) j = list.size();
    const std::string_view item = list.substr(i, j - i);
    std::size_t end = 0;
    auto area = item.empty() ? std::nullopt : readArea(item, 0, end);
    std::string text(item);
    if (area && end == item.size()) text = shiftArea(*area, ins) ? areaText(*area) : std::string();
    if (!text.empty()) {
      if (!out.empty()) out += ' ';
      out += text;
    }
    i = j + 1;
  }
  return out;
}

namespace {

// Newer functions and the prefix the file format stores them under.
const std::map<std::string, std::string_view, std::less<>>& futureFunctions() {
  static const auto* table = [] {
    auto* m = new std::map<std::string, std::string_view, std::less<>>();
    for (const char* name :
         {"ACOT", "ACOTH", "AGGREGATE", "ARABIC", "ARRAYTOTEXT", "BASE", "BETA.DIST", "BETA.INV", "BINOM.DIST",
          "BINOM.DIST.RANGE", "BINOM.INV", "BITAND", "BITLSHIFT", "BITOR", "BITRSHIFT", "BITXOR", "BYCOL", "BYROW",
          "CEILING.MATH", "CEILING.PRECISE", "CHISQ.DIST", "CHISQ.DIST.RT", "CHISQ.INV", "CHISQ.INV.RT",
          "CHISQ.TEST", "CHOOSECOLS", "CHOOSEROWS", "COMBINA", "CONCAT", "CONFIDENCE.NORM", "CONFIDENCE.T", "COT",
          "COTH", "COVARIANCE.P", "COVARIANCE.S", "CSC", "CSCH", "DAYS", "DECIMAL", "DROP", "ERF.PRECISE",
          "ERFC.PRECISE", "EXPAND", "EXPON.DIST", "F.DIST", "F.DIST.RT", "F.INV", "F.INV.RT", "F.TEST",
          "FILTERXML", "FLOOR.MATH", "FLOOR.PRECISE", "FORECAST.ETS", "FORECAST.ETS.CONFINT",
          "FORECAST.ETS.SEASONALITY", "FORECAST.ETS.STAT", "FORECAST.LINEAR", "FORMULATEXT", "GAMMA", "GAMMA.DIST",
          "GAMMA.INV", "GAMMALN.PRECISE", "GAUSS", "HSTACK", "HYPGEOM.DIST", "IFNA", "IFS", "IMAGE", "IMCOSH", "IMCOT",
          "IMCSC", "IMCSCH", "IMSEC", "IMSECH", "IMSINH", "IMTAN", "ISFORMULA", "ISOMITTED", "ISOWEEKNUM",
          "LAMBDA", "LET", "LOGNORM.DIST", "LOGNORM.INV", "MAKEARRAY", "MAP", "MAXIFS", "MINIFS", "MODE.MULT",
          "MODE.SNGL", "MUNIT", "NEGBINOM.DIST", "NORM.DIST", "NORM.INV", "NORM.S.DIST", "NORM.S.INV",
          "NUMBERVALUE", "PDURATION", "PERCENTILE.EXC", "PERCENTILE.INC", "PERCENTRANK.EXC", "PERCENTRANK.INC",
          "PERMUTATIONA", "PHI", "POISSON.DIST", "QUARTILE.EXC", "QUARTILE.INC", "RANDARRAY", "RANK.AVG",
          "RANK.EQ", "REDUCE", "RRI", "SINGLE", "ANCHORARRAY", "SCAN", "SEC", "SECH", "SEQUENCE", "SHEET", "SHEETS", "SKEW.P", "SORTBY",
          "STDEV.P", "STDEV.S", "SWITCH", "T.DIST", "T.DIST.2T", "T.DIST.RT", "T.INV", "T.INV.2T", "T.TEST",
          "TAKE", "TEXTAFTER", "TEXTBEFORE", "TEXTJOIN", "TEXTSPLIT", "TOCOL", "TOROW", "UNICHAR", "UNICODE",
          "UNIQUE", "VALUETOTEXT", "VAR.P", "VAR.S", "VSTACK", "WEBSERVICE", "WEIBULL.DIST", "WRAPCOLS",
          "WRAPROWS", "XLOOKUP", "XMATCH", "XOR", "Z.TEST"}) {
      m->emplace(name, "_xlfn.");
    }
    // Two whose bare names an older function of a worksheet add-in held.
    m->emplace("FILTER", "_xlfn._xlws.");
    m->emplace("SORT", "_xlfn._xlws.");
    return m;
  }();
  return *table;
}

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

// Function names of a formula (a name right before "("), outside string
// literals, quoted names and brackets: `fn` returns the name's new text.
std::string mapFunctionNames(std::string_view s, const std::function<std::string(std::string_view)>& fn) {
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      const std::size_t j = pastClose(s, closingQuote(s, i));
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '[') {
      const std::size_t j = pastClose(s, closingBracket(s, i));
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (isNameChar(c)) {
      std::size_t k = i;
      while (k < s.size() && isNameChar(s[k])) ++k;
      const std::string_view name = s.substr(i, k - i);
      if (k < s.size() && s[k] == '(') {
        out += fn(name);
      } else {
        out.append(name);
      }
      i = k;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::string_view strippedName(std::string_view name) {
  for (bool again = true; again;) {
    again = false;
    for (std::string_view p : {"_xlfn.", "_xlws.", "_xlpm.", "_xleta."}) {
      if (name.size() > p.size() && upperAscii(name.substr(0, p.size())) == upperAscii(p)) {
        name.remove_prefix(p.size());
        again = true;
      }
    }
  }
  return name;
}

// The parameters of the LET and LAMBDA calls of a formula, each written as
// the format writes them ("_xlpm.x", wherever the call uses them), or, with
// `strip`, without that prefix. A bare parameter reads elsewhere as a defined
// name of the workbook.
std::string mapParameters(std::string_view s, bool strip) {
  std::string out(s);
  // Each call's span, its parameters found first, then renamed within it.
  for (std::size_t i = 0; i < out.size();) {
    const char c = out[i];
    if (c == '"' || c == '\'') {
      i = pastClose(out, closingQuote(out, i));
      continue;
    }
    if (c == '[') {
      i = pastClose(out, closingBracket(out, i));
      continue;
    }
    if (!isNameChar(c)) {
      ++i;
      continue;
    }
    std::size_t k = i;
    while (k < out.size() && isNameChar(out[k])) ++k;
    const std::string fn = upperAscii(strippedName(std::string_view(out).substr(i, k - i)));
    if (k >= out.size() || out[k] != '(' || (fn != "LET" && fn != "LAMBDA")) {
      i = k;
      continue;
    }
    // The call's arguments, split at its own commas.
    std::vector<std::pair<std::size_t, std::size_t>> args;
    std::size_t depth = 0, from = k + 1, j = k + 1;
    for (; j < out.size(); ++j) {
      const char d = out[j];
      if (d == '"' || d == '\'') {
        j = pastClose(out, closingQuote(out, j)) - 1;
      } else if (d == '[') {
        j = pastClose(out, closingBracket(out, j)) - 1;
      } else if (d == '(' || d == '{') {
        ++depth;
      } else if ((d == ')' || d == '}') && depth > 0) {
        --depth;
      } else if (d == ')') {
        break;
      } else if (d == ',' && depth == 0) {
        args.emplace_back(from, j);
        from = j + 1;
      }
    }
    args.emplace_back(from, j);
    std::set<std::string> params;
    for (std::size_t a = 0; a + 1 < args.size(); ++a) {
      if (fn == "LET" && a % 2 == 1) continue;
      const auto [first, last] = args[a];
      const std::string name = strutil::Trim(std::string_view(out).substr(first, last - first));
      if (!name.empty() && std::all_of(name.begin(), name.end(), isNameChar)) {
        params.insert(upperAscii(strippedName(name)));
      }
    }
    if (params.empty()) {
      i = k;
      continue;
    }
    std::string span;
    const std::size_t end = std::min(j, out.size());
    for (std::size_t m = k; m < end;) {
      const char d = out[m];
      if (d == '"' || d == '\'' || d == '[') {
        const std::size_t n = d == '[' ? pastClose(out, closingBracket(out, m)) : pastClose(out, closingQuote(out, m));
        span.append(out, m, n - m);
        m = n;
        continue;
      }
      if (!isNameChar(d)) {
        span += d;
        ++m;
        continue;
      }
      std::size_t n = m;
      while (n < end && isNameChar(out[n])) ++n;
      const std::string_view name = std::string_view(out).substr(m, n - m);
      const bool qualified = (m > 0 && out[m - 1] == '!') || (n < out.size() && (out[n] == '!' || out[n] == '['));
      if (!qualified && params.contains(upperAscii(strippedName(name)))) {
        const std::string_view bare = name.substr(name.size() - strippedName(name).size());
        span += strip ? std::string(bare) : "_xlpm." + std::string(bare);
      } else {
        span.append(name);
      }
      m = n;
    }
    out = out.substr(0, k) + span + out.substr(end);
    i = k;
  }
  return out;
}

}  // namespace

std::string withFunctionPrefixes(std::string_view formula) {
  const std::string stored = storedOperators(formula);
  return mapParameters(mapFunctionNames(stored, [](std::string_view name) {
                         const std::string key = upperAscii(strippedName(name));
                         const auto hit = futureFunctions().find(key);
                         if (hit == futureFunctions().end()) return std::string(name);
                         return std::string(hit->second) + key;
                       }),
                       false);
}

std::string withoutFunctionPrefixes(std::string_view formula) {
  return mapParameters(mapFunctionNames(formula, [](std::string_view name) { return std::string(strippedName(name)); }),
                       true);
}


namespace {

// Functions every spreadsheet has, beside the newer ones above: a formula
// that names one without calling it is refused rather than read as a name.
bool isKnownFunction(std::string_view name) {
  static const std::set<std::string, std::less<>> kClassic = {
      "ABS", "AND", "AVERAGE", "AVERAGEIF", "AVERAGEIFS", "CHOOSE", "COLUMN", "CONCATENATE", "COUNT", "COUNTA",
      "COUNTBLANK", "COUNTIF", "COUNTIFS", "DATE", "DAY", "HLOOKUP", "IF", "IFERROR", "INDEX", "INDIRECT", "INT",
      "ISBLANK", "ISERROR", "ISNUMBER", "LEFT", "LEN", "LOOKUP", "LOWER", "MATCH", "MAX", "MID", "MIN", "MOD",
      "MONTH", "NOT", "NOW", "OFFSET", "OR", "PI", "PRODUCT", "RAND", "RIGHT", "ROUND", "ROUNDDOWN", "ROUNDUP",
      "ROW", "SUBSTITUTE", "SUBTOTAL", "SUM", "SUMIF", "SUMIFS", "SUMPRODUCT", "TEXT", "TODAY", "TRIM", "UPPER",
      "VALUE", "VLOOKUP", "YEAR"};
  const std::string key = upperAscii(strippedName(name));
  return kClassic.contains(key) || futureFunctions().contains(key);
}

bool isFormulaSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The grammar a stored formula follows, checked by recursive descent: every
// operator between two operands (a sign or "@" before one, "%" or "#"
// after one), ranges joined by ":" complete, sheet prefixes followed by a
// reference, arguments separated by "," inside a call, and a function named
// only to be called. Quotes and brackets were checked before.
class FormulaGrammar {
 public:
  explicit FormulaGrammar(std::string_view s) : s_(s) {}

  std::string Check() {
    expression(false);
    if (fault_.empty()) {
      skipSpace();
      if (p_ < s_.size()) {
        fault_ = s_[p_] == ','
                     ? at("\",\"", "separates nothing here: a comma belongs between a function's arguments")
                     : at(quoted(p_), "follows a complete formula with no operator before it");
      }
    }
    return fault_;
  }

 private:
  enum class Kind { None, Value, Reference };
  // What the last operand read as, for the ends of a range.
  enum class Shape { Other, Cell, Column, Row };

  std::string quoted(std::size_t i) const {
    std::size_t n = 1;
    if (static_cast<unsigned char>(s_[i]) >= 0x80) {
      while (i + n < s_.size() && (static_cast<unsigned char>(s_[i + n]) & 0xC0) == 0x80) ++n;
    }
    return "\"" + std::string(s_.substr(i, n)) + "\"";
  }
  std::string at(std::string_view what, std::string_view why) const {
    return fmt::format("{} at character {} {}", what, p_ + 1, why);
  }
  void skipSpace() {
    while (p_ < s_.size() && isFormulaSpace(s_[p_])) ++p_;
  }
  bool binaryOperatorAt(std::size_t& len) const {
    if (p_ >= s_.size()) return false;
    const std::string_view two = s_.substr(p_, 2);
    if (two == "<>" || two == "<=" || two == ">=") {
      len = 2;
      return true;
    }
    len = 1;
    return std::string_view("+-*/^&=<>:~").find(s_[p_]) != std::string_view::npos;
  }

  // Operands joined by operators; `inParens` lets "," join them as a union.
  // The kind of what the operands make: a value once an operator other
  // than a reference operator joined them.
  Kind expression(bool inParens) {
    Kind last = operand();
    Kind made = last;
    while (fault_.empty()) {
      const std::size_t before = p_;
      skipSpace();
      std::size_t len = 0;
      if (binaryOperatorAt(len) || (inParens && p_ < s_.size() && s_[p_] == ',')) {
        const std::string op(s_.substr(p_, len == 0 ? 1 : len));
        const std::size_t opAt = p_;
        if (op == "~") unions_.push_back(opAt);
        p_ += op.size();
        skipSpace();
        if (p_ >= s_.size() || std::string_view("),;}").find(s_[p_]) != std::string_view::npos ||
            (binaryOperatorAt(len) && s_[p_] != '+' && s_[p_] != '-')) {
          p_ = opAt;
          fault_ = op == ":" ? at("the range \":\"", "is not complete: no reference follows it")
                             : at("\"" + op + "\"", "has no operand after it");
          return Kind::None;
        }
        const Shape left = shape_;
        const std::size_t single = lastSingle_;
        last = operand();
        if (!fault_.empty()) return Kind::None;
        // "@" takes the whole range: @A1:A3 is one reference made single.
        if (op == ":" && single != std::string_view::npos && singles_[single].second == opAt) {
          singles_[single].second = p_;
          lastSingle_ = single;
        }
        // A1:B2, A:C and 1:3 join ends of one form; A1:B and 1:A1 none.
        if (op == ":" && left != shape_ && left != Shape::Other && shape_ != Shape::Other) {
          p_ = opAt;
          fault_ = at("the range \":\"", "is not complete: it joins a cell, a whole column and a whole row, "
                                          "whose ends must be of one form (A1:B2, A:B, 1:2)");
          return Kind::None;
        }
        shape_ = Shape::Other;
        made = op == ":" || op == "," || op == "~" ? Kind::Reference : Kind::Value;
        continue;
      }
      // Two references side by side intersect; anything else needs an operator.
      if (p_ > before && p_ < s_.size() && startsOperand()) {
        const std::size_t second = p_;
        const Kind next = operand();
        if (!fault_.empty()) return Kind::None;
        if (last != Kind::Reference || next != Kind::Reference) {
          p_ = second;
          fault_ = at(quoted(second), "follows another operand with no operator between them");
          return Kind::None;
        }
        last = next;
        made = Kind::Reference;
        shape_ = Shape::Other;
        continue;
      }
      p_ = before;
      return made;
    }
    return Kind::None;
  }

  bool startsOperand() const {
    const char c = s_[p_];
    return isNameChar(c) || c == '"' || c == '\'' || c == '(' || c == '{' || c == '#' || c == '[' || c == '@' ||
           c == '+' || c == '-';
  }

  // One operand with its signs and postfix operators.
  Kind operand() {
    skipSpace();
    std::vector<std::size_t> ats;
    while (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-' || s_[p_] == '@')) {
      if (s_[p_] == '@') ats.push_back(p_);
      ++p_;
      skipSpace();
    }
    if (p_ >= s_.size()) {
      fault_ = p_ == 0 ? std::string("the formula is empty")
                       : at("the end", "comes where an operand is missing: an operator before it has none after it");
      return Kind::None;
    }
    const std::size_t start = p_;
    shape_ = Shape::Other;
    Kind k = primary();
    if (!fault_.empty()) return Kind::None;
    if (p_ == start) {
      fault_ = at(quoted(p_), p_ == 0 || s_.substr(0, p_).find_first_not_of(" \n\r\t") == std::string_view::npos
                                   ? "has no operand before it"
                                   : "comes where an operand is missing");
      return Kind::None;
    }
    while (p_ < s_.size() && (s_[p_] == '%' || s_[p_] == '#')) {
      if (s_[p_] == '#') spills_.push_back({start, p_});
      k = s_[p_] == '#' ? Kind::Reference : Kind::Value;
      shape_ = Shape::Other;
      ++p_;
    }
    lastSingle_ = std::string_view::npos;
    for (auto a = ats.rbegin(); a != ats.rend(); ++a) {
      lastSingle_ = singles_.size();
      singles_.push_back({*a, p_});
    }
    return k;
  }

  // The argument list of a call, `p_` on its "(".
  void arguments() {
    ++p_;
    for (;;) {
      skipSpace();
      if (p_ < s_.size() && (s_[p_] == ',' || s_[p_] == ')')) {
        // An argument left out.
      } else {
        expression(false);
        if (!fault_.empty()) return;
        skipSpace();
      }
      if (p_ < s_.size() && s_[p_] == ',') {
        ++p_;
        continue;
      }
      if (p_ < s_.size() && s_[p_] == ')') {
        ++p_;
        return;
      }
      fault_ = p_ < s_.size() ? at(quoted(p_), "follows an argument with no operator or \",\" before it")
                              : std::string("a \"(\" is not closed");
      return;
    }
  }

  // An array constant, `p_` on its "{": constants separated by "," and ";".
  void arrayConstant() {
    const std::size_t open = p_++;
    for (;;) {
      skipSpace();
      while (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      const std::size_t item = p_;
      if (p_ < s_.size() && s_[p_] == '"') {
        p_ = pastClose(s_, closingQuote(s_, p_));
      } else {
        while (p_ < s_.size() && std::string_view(",;}").find(s_[p_]) == std::string_view::npos &&
               !isFormulaSpace(s_[p_])) {
          ++p_;
        }
      }
      if (p_ == item) {
        fault_ = at(quoted(p_ < s_.size() ? p_ : open), "leaves an element of an array constant empty");
        return;
      }
      skipSpace();
      if (p_ < s_.size() && (s_[p_] == ',' || s_[p_] == ';')) {
        ++p_;
        continue;
      }
      if (p_ < s_.size() && s_[p_] == '}') {
        ++p_;
        return;
      }
      fault_ = "an array constant is not closed";
      return;
    }
  }

  Kind primary() {
    const char c = s_[p_];
    if (c == '"') {
      p_ = pastClose(s_, closingQuote(s_, p_));
      return Kind::Value;
    }
    if (c == '{') {
      arrayConstant();
      return Kind::Value;
    }
    if (c == '(') {
      const std::size_t open = p_++;
      skipSpace();
      if (p_ < s_.size() && s_[p_] == ')') {
        p_ = open;
        fault_ = at("\"()\"", "holds nothing");
        return Kind::None;
      }
      const Kind inner = expression(true);
      if (!fault_.empty()) return Kind::None;
      skipSpace();
      if (p_ >= s_.size() || s_[p_] != ')') {
        fault_ = p_ < s_.size() ? at(quoted(p_), "follows an operand with no operator before it")
                                : std::string("a \"(\" is not closed");
        return Kind::None;
      }
      ++p_;
      shape_ = Shape::Other;
      // Only what may hold a function (a LAMBDA, a name) is called.
      if (inner == Kind::Value && p_ < s_.size() && s_[p_] == '(') {
        fault_ = at("\"(\"", "calls a value, which is no function: an operator is missing before it");
        return Kind::None;
      }
      return calls(inner);
    }
    if (c == '#') {
      static constexpr std::string_view kErrors[] = {"#DIV/0!", "#N/A", "#NAME?", "#NULL!", "#NUM!", "#REF!",
                                                     "#VALUE!", "#GETTING_DATA", "#SPILL!", "#CALC!", "#FIELD!",
                                                     "#BLOCKED!", "#BUSY!", "#CONNECT!", "#UNKNOWN!"};
      for (std::string_view e : kErrors) {
        if (upperAscii(s_.substr(p_, e.size())) == e) {
          p_ += e.size();
          return e == "#REF!" ? Kind::Reference : Kind::Value;
        }
      }
      fault_ = at("\"#\"", "starts no error value (#N/A, #REF!, ...)");
      return Kind::None;
    }
    if (isDigit(c) || (c == '.' && p_ + 1 < s_.size() && isDigit(s_[p_ + 1]))) {
      // A row range (1:3) reads as a reference, any other digits as a number.
      std::size_t q = p_;
      while (q < s_.size() && isDigit(s_[q])) ++q;
      if (q < s_.size() && s_[q] == ':') {
        p_ = q;
        shape_ = Shape::Row;
        return Kind::Reference;
      }
      // The far end of a row range (1:3), or a number.
      if (q > p_ && (q >= s_.size() || (s_[q] != '.' && s_[q] != 'E' && s_[q] != 'e'))) shape_ = Shape::Row;
      while (p_ < s_.size() && isDigit(s_[p_])) ++p_;
      if (p_ < s_.size() && s_[p_] == '.') ++p_;
      while (p_ < s_.size() && isDigit(s_[p_])) ++p_;
      if (p_ < s_.size() && (s_[p_] == 'E' || s_[p_] == 'e')) {
        std::size_t e = p_ + 1;
        if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
        if (e >= s_.size() || !isDigit(s_[e])) {
          fault_ = at("the number", "has an exponent with no digits");
          return Kind::None;
        }
        while (e < s_.size() && isDigit(s_[e])) ++e;
        p_ = e;
      }
      if (p_ < s_.size() && (isNameChar(s_[p_]) || s_[p_] == '(')) {
        fault_ = at(quoted(p_), "runs on from a number");
        return Kind::None;
      }
      return Kind::Value;
    }
    return reference();
  }

  // A call's result called again (a LAMBDA applied at once).
  Kind calls(Kind k) {
    while (fault_.empty() && p_ < s_.size() && s_[p_] == '(') {
      arguments();
      k = Kind::Reference;
    }
    return k;
  }

  // A name, a function call, a structured reference or a reference with
  // the sheet or workbook written in front.
  Kind reference() {
    const std::size_t start = p_;
    bool prefixed = false;
    for (;;) {
      if (p_ < s_.size() && s_[p_] == '[') {
        p_ = pastClose(s_, closingBracket(s_, p_));
        // A name or function of another workbook: [0]!Rate, [1]!Fn(A1).
        if (!prefixed && p_ < s_.size() && s_[p_] == '!') {
          const std::size_t word = ++p_;
          while (p_ < s_.size() && isNameChar(s_[p_])) ++p_;
          if (p_ == word) {
            p_ = start;
            fault_ = at("the workbook prefix", "is not followed by a name");
            return Kind::None;
          }
          if (p_ < s_.size() && s_[p_] == '(') return calls(Kind::Reference);
          return Kind::Reference;
        }
        // A workbook in front of a sheet, or [@Col] on its own.
        if (p_ < s_.size() && (isNameChar(s_[p_]) || s_[p_] == '\'')) continue;
        return Kind::Reference;
      }
      if (p_ < s_.size() && s_[p_] == '\'') {
        p_ = pastClose(s_, closingQuote(s_, p_));
        if (p_ < s_.size() && s_[p_] == ':') {
          ++p_;
          continue;
        }
        if (p_ >= s_.size() || s_[p_] != '!') {
          fault_ = at("the quoted sheet name", "is not followed by \"!\" and a reference");
          return Kind::None;
        }
      } else {
        const std::size_t word = p_;
        while (p_ < s_.size() && isNameChar(s_[p_])) ++p_;
        if (p_ == word) return Kind::None;
        const std::string_view name = s_.substr(word, p_ - word);
        if (p_ < s_.size() && s_[p_] == '(' && !prefixed) {
          // Only a LAMBDA (or a name, which may hold one) returns what can
          // be called again.
          const std::string upper = upperAscii(strippedName(name));
          if (upper == "LAMBDA" || !isKnownFunction(name)) return calls(Kind::Reference);
          arguments();
          if (fault_.empty() && p_ < s_.size() && s_[p_] == '(') {
            fault_ = at("\"(\"", fmt::format("calls what {} returns, which is no function: an operator is missing "
                                              "before it",
                                              name));
            return Kind::None;
          }
          return Kind::Reference;
        }
        if (p_ < s_.size() && s_[p_] == '[') {
          p_ = pastClose(s_, closingBracket(s_, p_));
          return Kind::Reference;
        }
        // The first sheet of a 3-D pair (Jan:Mar!A1).
        if (!prefixed && p_ < s_.size() && s_[p_] == ':') {
          std::size_t q = p_ + 1;
          std::string_view after = s_.substr(q);
          std::size_t m = q;
          if (m < s_.size() && s_[m] == '\'') {
            m = pastClose(s_, closingQuote(s_, m));
          } else {
            while (m < s_.size() && isNameChar(s_[m])) ++m;
          }
          if (m > q && m < s_.size() && s_[m] == '!' && !after.empty()) {
            p_ = m;
          }
        }
        if (p_ >= s_.size() || s_[p_] != '!') {
          std::size_t end = 0;
          const bool area = readArea(s_, word, end).has_value();
          // A function passed as a value (BYROW(A1:A3,_xleta.SUM)) carries its prefix.
          const bool eta = upperAscii(name.substr(0, 7)) == "_XLETA.";
          if (!prefixed && !eta && isKnownFunction(name) && upperAscii(name) != "TRUE" &&
              upperAscii(name) != "FALSE" && !area) {
            p_ = word;
            fault_ = at(std::string(name), fmt::format("is a function and is not called: write {}(...)", name));
            return Kind::None;
          }
          // "$" marks the absolute parts of a reference and nothing else:
          // a name never holds one.
          if (name.find('$') != std::string_view::npos) {
            if (!area) {
              p_ = word;
              fault_ = at("\"" + std::string(name) + "\"", "is no reference: \"$\" belongs only in front of a column or row (A$1, $A:$B)");
              return Kind::None;
            }
            p_ = std::max(p_, end);
          }
          if (area && end == p_) {
            std::size_t q = word;
            RefEnd e;
            if (readCell(s_, q, e) && q == p_) {
              shape_ = Shape::Cell;
            } else if (q = word; readCol(s_, q, e) && q == p_) {
              shape_ = Shape::Column;
            } else {
              shape_ = Shape::Other;
            }
          } else if (!area) {
            std::size_t q = word;
            RefEnd e;
            if (readCol(s_, q, e) && q == p_) shape_ = Shape::Column;
          }
          const std::string upper = upperAscii(name);
          return upper == "TRUE" || upper == "FALSE" ? Kind::Value : Kind::Reference;
        }
      }
      // On the "!" of a sheet prefix: a reference must follow.
      ++p_;
      if (p_ >= s_.size() || !(isNameChar(s_[p_]) || s_[p_] == '#')) {
        p_ = start;
        fault_ = at("the sheet prefix", "is not followed by a reference");
        return Kind::None;
      }
      if (s_[p_] == '#') return primary();
      prefixed = true;
    }
  }

  std::string_view s_;
  std::size_t p_ = 0;
  std::string fault_;
  Shape shape_ = Shape::Other;
  // The "@" operators (its place, the end of what it takes) and the spill
  // "#" operators (where their reference begins, the "#"), as read.
  std::vector<std::pair<std::size_t, std::size_t>> singles_, spills_;
  std::size_t lastSingle_ = std::string_view::npos;
  std::vector<std::size_t> unions_;  // where "~" joins references

 public:
  // Where the formula writes a form only some spreadsheet programs read.
  std::vector<std::string> PeerForms() {
    if (!Check().empty()) return {};
    std::vector<std::string> out;
    for (const std::size_t at : unions_) {
      out.push_back(fmt::format("\"~\" at character {} joins references as LibreOffice writes a union, which "
                                "LibreOffice computes and other spreadsheet programs do not read; a union reads "
                                "everywhere as references separated by \",\" in parentheses",
                                at + 1));
    }
    return out;
  }
  // The formula with "@x" stored as _xlfn.SINGLE(x) and "x#" as
  // _xlfn.ANCHORARRAY(x), the form the file format keeps them in.
  std::string StoredOperators() {
    if (!Check().empty() || (singles_.empty() && spills_.empty())) return std::string(s_);
    struct Edit {
      std::size_t At, Drop;
      int Order;  // at one place, closing before opening
      std::string Text;
    };
    std::vector<Edit> edits;
    for (const auto& [at, end] : singles_) {
      edits.push_back({at, 1, 1, "_xlfn.SINGLE("});
      edits.push_back({end, 0, 0, ")"});
    }
    for (const auto& [begin, hash] : spills_) {
      edits.push_back({begin, 0, 1, "_xlfn.ANCHORARRAY("});
      edits.push_back({hash, 1, 0, ")"});
    }
    std::stable_sort(edits.begin(), edits.end(),
                     [](const Edit& a, const Edit& b) { return a.At != b.At ? a.At < b.At : a.Order < b.Order; });
    std::string out;
    std::size_t from = 0;
    for (const Edit& e : edits) {
      if (e.At > from) out.append(s_.substr(from, e.At - from));
      from = std::max(from, e.At);
      out += e.Text;
      from += e.Drop;
    }
    out.append(s_.substr(std::min(from, s_.size())));
    return out;
  }
};

}  // namespace

std::string storedOperators(std::string_view formula) { return FormulaGrammar(formula).StoredOperators(); }

std::vector<std::string> formulaPeerForms(std::string_view formula) { return FormulaGrammar(formula).PeerForms(); }

std::size_t formulaErrorValueAt(std::string_view formula, std::size_t i) { return errorLiteralAt(formula, i); }

std::size_t formulaBracketEnd(std::string_view formula, std::size_t i) { return closingBracket(formula, i); }

std::string formulaSyntaxFault(std::string_view s) {
  if (strutil::Trim(s).empty()) return "the formula is empty";
  std::vector<char> open;  // "(" and "{" in nesting order
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      const std::size_t j = closingQuote(s, i);
      if (j == std::string_view::npos) {
        return c == '"' ? "a text in quotes is not closed" : "a quoted sheet name is not closed";
      }
      i = j + 1;
      continue;
    }
    if (c == '[') {
      const std::size_t j = closingBracket(s, i);
      if (j == std::string_view::npos) return "a \"[\" is not closed";
      i = j + 1;
      continue;
    }
    switch (c) {
      case ']':
        return "a \"]\" closes nothing";
      case '(':
        if (!open.empty() && open.back() == '{') return "an array constant holds no parentheses";
        open.push_back(c);
        break;
      case '{':
        if (!open.empty() && open.back() == '{') return "array constants do not nest";
        open.push_back(c);
        break;
      case ')':
      case '}':
        if (open.empty() || open.back() != (c == ')' ? '(' : '{')) {
          return fmt::format("a \"{}\" at character {} closes nothing", c, i + 1);
        }
        open.pop_back();
        break;
      case ';':
        if (open.empty() || open.back() != '{') {
          return fmt::format("\";\" at character {} is no separator here: a stored formula separates arguments with \",\"",
                             i + 1);
        }
        break;
      default:
        break;
    }
    ++i;
  }
  if (!open.empty()) {
    return open.back() == '(' ? fmt::format("{} \"(\" not closed", open.size()) : "an array constant is not closed";
  }
  return FormulaGrammar(s).Check();
}

}  // namespace sellbox::docs
