// Cell references inside formulas and range lists moved, renamed and read.
// Each rewrite hands its rule to one walk over a formula's references
// (walkRefs); structured references to a table's columns have a walk of
// their own. Texts in quotes and names are never touched.
#include "docs/workbook/sheet_refs.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include "docs/workbook/formula_lex.hpp"
#include "docs/workbook/workbook.hpp"
#include "strutil/strutil.hpp"
#include "strutil/casemap.hpp"

namespace sellbox::docs {
namespace {

std::string endText(const lex::RefEnd& e) {
  std::string out;
  if (e.Col > 0) out += (e.ColAbs ? "$" : "") + columnLetters(e.Col);
  if (e.Row > 0) out += (e.RowAbs ? "$" : "") + std::to_string(e.Row);
  return out;
}

std::string areaText(const lex::Area& a) { return a.Range ? endText(a.A) + ":" + endText(a.B) : endText(a.A); }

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
    while (m < s.size() && lex::isNameChar(s[m])) name += s[m++];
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
                     const std::function<std::optional<std::string>(const std::optional<std::string>&, lex::Area&)>& fn,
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
    auto area = lex::readArea(s, p, end);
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
      i = lex::copyQuoted(s, i, out);
      afterBracket = false;
      continue;
    }
    if (const std::size_t n = lex::errorLiteralAt(s, i)) {
      out.append(s.substr(i, n));
      i += n;
      afterBracket = false;
      continue;
    }
    if (c == '[') {
      i = lex::copyBracketed(s, i, out);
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
    if (lex::isNameChar(c) && (i == 0 || !lex::isNameChar(s[i - 1]))) {
      std::size_t k = i;
      while (k < s.size() && lex::isNameChar(s[k])) ++k;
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
      if (k + 1 < s.size() && s[k] == ':' && s[k + 1] == '\'' && !error && !lex::readArea(s, i, refEnd)) {
        std::size_t m = k + 1;
        if (auto far = farEnd(s, m)) {
          const std::string first(s.substr(i, k - i));
          const auto written = hook({first, *far}, true);
          if (prefixed(m, first + ":" + *far, written)) continue;
        }
      }
      if (prefix && k < s.size() && s[k] == ':' && !error && !lex::readArea(s, i, refEnd)) {
        std::size_t m = k + 1;
        while (m < s.size() && lex::isNameChar(s[m])) ++m;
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
bool shiftArea(lex::Area& a, const SheetInsertion& ins) {
  const std::int64_t limit = ins.Rows ? kMaxSheetRows : kMaxSheetColumns;
  auto part = [&](lex::RefEnd& e) -> std::int64_t& { return ins.Rows ? e.Row : e.Col; };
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
  if (name.empty() || !(lex::isLetter(name[0]) || name[0] == '_')) return true;
  for (char c : name) {
    if (!lex::isLetter(c) && !lex::isDigit(c) && c != '_' && c != '.') return true;
  }
  std::size_t p = 0;
  lex::RefEnd e;
  if (lex::readCell(name, p, e) && p == name.size()) return true;
  std::size_t k = 0;
  if (lex::upper(name[k]) == 'R') {
    ++k;
    while (k < name.size() && lex::isDigit(name[k])) ++k;
  }
  if (k < name.size() && lex::upper(name[k]) == 'C') {
    ++k;
    while (k < name.size() && lex::isDigit(name[k])) ++k;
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
      formula, [](const std::optional<std::string>&, lex::Area&) { return std::optional<std::string>(); },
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
      s, [](const std::optional<std::string>&, lex::Area&) { return std::optional<std::string>(); },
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
  r.Text = walkRefs(formula, [&](const std::optional<std::string>& sheet, lex::Area& a) -> std::optional<std::string> {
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
  return walkRefs(formula, [&](const std::optional<std::string>&, lex::Area& a) -> std::optional<std::string> {
    if (dCol == 0 && dRow == 0) return std::nullopt;
    bool off = false;
    auto move = [&](lex::RefEnd& e) {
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
    const std::size_t end = lex::pastClose(s, lex::closingBracket(s, p));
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
      i = lex::copyQuoted(s, i, out);
      continue;
    }
    if (lex::isNameChar(c) && (i == 0 || !lex::isNameChar(s[i - 1]))) {
      std::size_t k = i;
      while (k < s.size() && lex::isNameChar(s[k])) ++k;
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
      [&](const std::optional<std::string>& sheet, lex::Area& a) -> std::optional<std::string> {
        const lex::RefEnd& b = a.Range ? a.B : a.A;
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
      i = lex::pastClose(s, lex::closingQuote(s, i));
      continue;
    }
    if (c == '[') {
      r.Opaque = true;
      break;
    }
    if (c == '#') {
      // An error value (#N/A, #DIV/0!, #NAME?).
      ++i;
      while (i < s.size() && (lex::isNameChar(s[i]) || s[i] == '/' || s[i] == '!' || s[i] == '?')) ++i;
      continue;
    }
    const bool starts = lex::isLetter(c) || c == '_' || c == '\\';
    if (!starts || (i > 0 && (lex::isNameChar(s[i - 1]) || s[i - 1] == '#'))) {
      ++i;
      continue;
    }
    std::size_t k = i;
    while (k < s.size() && lex::isNameChar(s[k])) ++k;
    std::string word;
    for (std::size_t q = i; q < k; ++q) word += lex::upper(s[q]);
    std::size_t end = 0;
    if (k < s.size() && s[k] == '(') {
      if (word == "INDIRECT" || word == "OFFSET") r.Opaque = true;
    } else if ((k < s.size() && s[k] == '!') || word == "TRUE" || word == "FALSE") {
    } else if (lex::readArea(s, i, end)) {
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
    auto area = item.empty() ? std::nullopt : lex::readArea(item, 0, end);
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

}  // namespace sellbox::docs
