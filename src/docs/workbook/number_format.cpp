// Number format codes read as a spreadsheet program reads them: built-in
// codes, sections and tokens, the kind of value a code shows, and the date a
// serial number stands for in either date system. The workbook display
// reader formats its texts from these same tokens.
#include "docs/workbook/number_format.hpp"

#include <chrono>
#include <cmath>

#include "docs/package/xml.hpp"
#include "strutil/numparse.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::docs {
namespace {

using Kind = NumberFormatTokenKind;

bool formatDateLetter(char c) {
  switch (c) {
    case 'y': case 'Y': case 'm': case 'M': case 'd': case 'D': case 'h': case 'H': case 's': case 'S':
      return true;
    default:
      return false;
  }
}

char formatLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The caller keeps `at` no greater than the text's size, since the subtraction is unsigned and
// would wrap. Folding covers ASCII letters only, so other bytes must match exactly.
bool formatStartsWithFold(std::string_view s, std::size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (formatLower(s[at + k]) != formatLower(word[k])) return false;
  }
  return true;
}

// Text that is no number, a negative or a value above 2^30 gives the fallback, and that bound
// keeps the cast to int lossless. Callers pass -1 where such text must match no style, and 0 where
// it should mean format id 0.
int formatIndex(std::string_view text, int fallback) {
  auto n = strutil::ParseInt64(strutil::TrimSpace(text));
  return n && *n >= 0 && *n <= 1 << 30 ? static_cast<int>(*n) : fallback;
}

}  // namespace

// The result holds at least one section, even for an empty code, so callers may take front()
// without a check. Quotes, backslashes and brackets are copied as written because
// numberFormatTokens reads them again: `0;"a;b"` splits into `0` and `"a;b"`.
std::vector<std::string> numberFormatSections(std::string_view code) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') {
      const std::size_t end = code.find('"', i + 1);
      // An unclosed quote takes the rest of the code. `stop` is one past the part copied, so the
      // index goes back to stop - 1 and the loop's own step lands on the next character.
      const std::size_t stop = end == std::string_view::npos ? code.size() : end + 1;
      out.back().append(code.substr(i, stop - i));
      i = stop - 1;
    } else if (c == '\\' && i + 1 < code.size()) {
      // The backslash stays with its character, so an escaped semicolon splits nothing. A lone
      // backslash at the end is copied by the last branch.
      out.back().append(code.substr(i, 2));
      ++i;
    } else if (c == '[') {
      const std::size_t end = code.find(']', i);
      const std::size_t stop = end == std::string_view::npos ? code.size() : end + 1;
      out.back().append(code.substr(i, stop - i));
      i = stop - 1;
    } else if (c == ';') {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

// Each branch leaves `i` on the last byte it used, and the loop steps past it. Whole words such as
// AM/PM are tried before single date letters, or their M would come out as a month. `[h]:mm`
// becomes an elapsed Date "h", a Literal ":" and a Date "mm".
std::vector<NumberFormatToken> numberFormatTokens(std::string_view s) {
  std::vector<NumberFormatToken> toks;
  // Neighbouring literal pieces join into one token, so `"a"\b` gives a single Literal "ab".
  auto literal = [&](std::string_view text) {
    if (!toks.empty() && toks.back().kind == Kind::Literal) {
      toks.back().text.append(text);
    } else {
      toks.push_back({Kind::Literal, std::string(text)});
    }
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      const std::size_t end = s.find('"', i + 1);
      // Here `stop` is the closing quote itself, not one past it as in numberFormatSections, so
      // the quotes are left out of the text.
      const std::size_t stop = end == std::string_view::npos ? s.size() : end;
      literal(s.substr(i + 1, stop - i - 1));
      i = stop;
    } else if (c == '\\') {
      if (i + 1 < s.size()) literal(s.substr(++i, 1));
    } else if (c == '_' || c == '*') {
      ++i;  // padding and fill characters take no text of their own
    } else if (c == '[') {
      const std::size_t end = s.find(']', i);
      const std::size_t stop = end == std::string_view::npos ? s.size() : end;
      std::string_view inner = s.substr(i + 1, stop - i - 1);
      if (inner.starts_with('$')) {
        inner.remove_prefix(1);
        // The currency text ends at the first hyphen, or runs to the end when there is none:
        // `[$USD-409]` gives "USD" and `[$-409]` gives an empty literal.
        literal(inner.substr(0, inner.find('-')));
      } else if (!inner.empty() && formatDateLetter(inner.front()) &&
                 inner.find_first_not_of(inner.front()) == std::string_view::npos) {
        // Only a run of one repeated letter counts as elapsed time, which keeps colours out:
        // [Magenta] and [Yellow] start with date letters but go on with others. Colours and
        // conditions leave no token.
        toks.push_back({Kind::Date, std::string(inner.size(), formatLower(inner.front())), true});
      }
      i = stop;
    } else if (formatStartsWithFold(s, i, "AM/PM")) {
      toks.push_back({Kind::AmPm, "AM/PM"});
      i += 4;
    } else if (formatStartsWithFold(s, i, "A/P")) {
      toks.push_back({Kind::AmPm, "A/P"});
      i += 2;
    } else if (s.substr(i).starts_with("上午/下午")) {
      toks.push_back({Kind::AmPm, "上午/下午"});
      // The length is counted in bytes, as these characters take several each.
      i += std::string_view("上午/下午").size() - 1;
    } else if (formatStartsWithFold(s, i, "General")) {
      toks.push_back({Kind::General, ""});
      i += 6;
    } else if ((c == 'E' || c == 'e') && i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) {
      // The token keeps just the sign. An E with no sign after it is no exponent and ends up as
      // literal text.
      toks.push_back({Kind::Exponent, std::string(1, s[i + 1])});
      ++i;
    } else if (formatDateLetter(c)) {
      // A run ignores case, so `Mmm` is one token "mmm". Its length matters later:
      // numberFormatMinuteAt takes three or more m's as a month.
      std::size_t j = i;
      while (j < s.size() && formatLower(s[j]) == formatLower(c)) ++j;
      toks.push_back({Kind::Date, std::string(j - i, formatLower(c))});
      i = j - 1;
    } else if (c == '0' || c == '#' || c == '?') {
      toks.push_back({Kind::Digit, std::string(1, c)});
    } else if (c == '.') {
      toks.push_back({Kind::Point, "."});
    } else if (c == ',') {
      toks.push_back({Kind::Comma, ","});
    } else if (c == '%') {
      toks.push_back({Kind::Percent, "%"});
    } else if (c == '@') {
      toks.push_back({Kind::Text, "@"});
    } else {
      literal(s.substr(i, 1));
    }
  }
  return toks;
}

// The nearest Date token on each side decides, with literals and other kinds skipped. In `h:mm`
// the hour before makes minutes, in `mm:ss` the second after does, and in `yyyy-mm` neither
// applies, so it is a month.
bool numberFormatMinuteAt(const std::vector<NumberFormatToken>& toks, std::size_t k) {
  if (k >= toks.size() || toks[k].kind != Kind::Date || toks[k].elapsed) return false;
  if (toks[k].text.front() != 'm' || toks[k].text.size() > 2) return false;
  for (std::size_t j = k; j-- > 0;) {
    if (toks[j].kind != Kind::Date) continue;
    if (toks[j].text.front() == 'h') return true;
    // A nearest date part other than an hour ends the backward search, but a second further on can
    // still make this minutes.
    break;
  }
  for (std::size_t j = k + 1; j < toks.size(); ++j) {
    if (toks[j].kind != Kind::Date) continue;
    return toks[j].text.front() == 's';
  }
  return false;
}

NumberKind numberFormatSectionKind(const std::vector<NumberFormatToken>& toks) {
  bool date = false, time = false, percent = false;
  for (std::size_t k = 0; k < toks.size(); ++k) {
    const NumberFormatToken& t = toks[k];
    if (t.kind == Kind::Percent) percent = true;
    if (t.kind != Kind::Date) continue;
    const char letter = t.text.front();
    // In `m/d/yy h:mm` the first m has d after it and sets `date`, while the last follows h and
    // sets `time`, so the section is DateTime.
    if (t.elapsed || letter == 'h' || letter == 's' || numberFormatMinuteAt(toks, k)) {
      time = true;
    } else {
      date = true;
    }
  }
  if (date && time) return NumberKind::DateTime;
  if (date) return NumberKind::Date;
  if (time) return NumberKind::Time;
  // A percent sign counts only when the section has no date or time part.
  return percent ? NumberKind::Percent : NumberKind::Number;
}

namespace {

// Whether a section opens with a condition ([=0], [<100], after any
// colour): the program then picks the section by the value, not by its sign.
bool conditionalSection(std::string_view section) {
  for (std::size_t i = 0; i < section.size() && section[i] == '[';) {
    const std::size_t close = section.find(']', i);
    if (close == std::string_view::npos) return false;
    // The first test skips an empty `[]`. In `[Red][<100]0` the colour is stepped over and the
    // second bracket answers true.
    if (close > i + 1 && (section[i + 1] == '<' || section[i + 1] == '>' || section[i + 1] == '=')) return true;
    i = close + 1;
  }
  return false;
}

}  // namespace

// For `[=0]"-";yyyy-mm-dd` the first section is a plain Number with a condition, so the search
// moves on and returns Date. Without a condition the first section settles it, whatever the others
// hold.
NumberKind numberFormatKind(std::string_view code) {
  if (code.empty()) return NumberKind::Number;
  const std::vector<std::string> sections = numberFormatSections(code);
  const NumberKind first = numberFormatSectionKind(numberFormatTokens(sections.front()));
  // A first section for one value ([=0]"-") leaves the others to the next:
  // those show what the cells mostly hold.
  if (first != NumberKind::Number || !conditionalSection(sections.front())) return first;
  for (std::size_t k = 1; k < sections.size(); ++k) {
    if (const NumberKind kind = numberFormatSectionKind(numberFormatTokens(sections[k])); kind != NumberKind::Number) {
      return kind;
    }
  }
  return first;
}

std::string_view numberKindName(NumberKind kind) {
  switch (kind) {
    case NumberKind::Date: return "date";
    case NumberKind::Time: return "time";
    case NumberKind::DateTime: return "datetime";
    case NumberKind::Percent: return "percent";
    case NumberKind::Number: break;
  }
  return "";
}

std::optional<SerialDateTime> serialDateTime(double v, bool date1904) {
  // Writing the test as !(v >= 0) also turns away NaN, which fails every comparison. The upper
  // bound keeps the cast and the calendar arithmetic in range; the year check below settles the
  // exact last day.
  if (!(v >= 0) || v > 2958466) return std::nullopt;
  SerialDateTime out;
  out.Days = static_cast<std::int64_t>(std::floor(v));
  out.Seconds = std::llround((v - static_cast<double>(out.Days)) * 86400.0);
  // Rounding can fill up a day: a fraction of 0.999999 is 86399.9 seconds, which rounds to 86400
  // and becomes midnight of the next day.
  if (out.Seconds >= 86400) {
    ++out.Days;
    out.Seconds -= 86400;
  }
  using namespace std::chrono;
  // This follows the carry because 59.999999 also rounds into day 60. The struct's defaults
  // already hold the date and weekday returned here.
  if (!date1904 && out.Days == 60) {
    out.Valid = false;  // the 1900 system's 29 February: Year, Month, Day as it names it
    return out;
  }
  // The base moves back a day after the day that never was, so real dates stay in step: 59 from
  // 1899-12-31 is 1900-02-28, and 61 from 1899-12-30 is 1900-03-01.
  const sys_days base = date1904 ? sys_days(1904y / January / 1)
                                 : (out.Days < 60 ? sys_days(1899y / December / 31) : sys_days(1899y / December / 30));
  const sys_days at = base + days(out.Days);
  const year_month_day ymd(at);
  out.Year = static_cast<int>(ymd.year());
  out.Month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  out.Day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  // c_encoding counts from 0 for Sunday to 6 for Saturday.
  out.Weekday = static_cast<int>(weekday(at).c_encoding());
  // Past 9999-12-31 (the 1904 system's bound is lower, and a rounded time
  // can carry the last day over) there is no date a program shows.
  if (out.Year > 9999) return std::nullopt;
  return out;
}

std::string serialISO(double v, bool date1904, NumberKind kind) {
  if (kind != NumberKind::Date && kind != NumberKind::Time && kind != NumberKind::DateTime) return "";
  const auto at = serialDateTime(v, date1904);
  if (!at) return "";
  auto two = [](std::int64_t n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
  // For 0.5625 the seconds are 48600: 48600 / 3600 is 13, 810 % 60 is 30 and the rest is 0, giving
  // 13:30:00.
  const std::string clock = two(at->Seconds / 3600) + ":" + two(at->Seconds / 60 % 60) + ":" + two(at->Seconds % 60);
  // The day is tested after rounding, so a time that rounds up to a full 24 hours gives "" as
  // well.
  if (kind == NumberKind::Time) return at->Days == 0 ? clock : "";
  if (!at->Valid) return "";
  std::string day = std::to_string(at->Year) + "-" + two(at->Month) + "-" + two(at->Day);
  return kind == NumberKind::Date ? day : day + "T" + clock;
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view builtinNumberFormat(int id) {
  switch (id) {
    case 0: return "General";
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 9: return "0%";
    case 10: return "0.00%";
    case 11: return "0.00E+00";
    case 12: return "# ?/?";
    case 13: return "# ?\?/?\?";
    // The short date, which a spreadsheet program shows in its reader's
    // form: here with the whole year, which a copied text keeps.
    case 14: return "yyyy-mm-dd";
    case 15: return "d-mmm-yy";
    case 16: return "d-mmm";
    case 17: return "mmm-yy";
    case 18: return "h:mm AM/PM";
    case 19: return "h:mm:ss AM/PM";
    case 20: return "h:mm";
    case 21: return "h:mm:ss";
    case 22: return "m/d/yy h:mm";
    case 27: case 36: case 50: case 52: case 57: return "yyyy\"年\"m\"月\"";
    case 28: case 29: case 51: case 53: case 54: case 58: return "m\"月\"d\"日\"";
    case 30: return "m-d-yy";
    case 31: return "yyyy\"年\"m\"月\"d\"日\"";
    case 32: return "h\"时\"mm\"分\"";
    case 33: return "h\"时\"mm\"分\"ss\"秒\"";
    case 34: case 55: return "上午/下午h\"时\"mm\"分\"";
    case 35: case 56: return "上午/下午h\"时\"mm\"分\"ss\"秒\"";
    case 37: case 38: return "#,##0 ;(#,##0)";
    case 39: case 40: return "#,##0.00;(#,##0.00)";
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    case 47: return "mm:ss";
    case 48: return "##0.0E+0";
    case 49: return "@";
    default: return "";
  }
}

// A style outside the list uses id 0. The workbook's own code wins over the built-in one with the
// same id. A view of a custom code points into Custom, so it must not outlive that entry.
std::string_view XLSXNumberFormats::CodeOfIndex(int style) const {
  int id = 0;
  if (style >= 0 && static_cast<std::size_t>(style) < CellFormats.size()) id = CellFormats[static_cast<std::size_t>(style)];
  auto custom = Custom.find(id);
  return custom != Custom.end() ? std::string_view(custom->second) : builtinNumberFormat(id);
}

std::string_view XLSXNumberFormats::CodeOf(std::string_view style) const {
  return CodeOfIndex(formatIndex(style, -1));
}

XLSXNumberFormats parseXLSXNumberFormats(const ZipArchive& zip) {
  XLSXNumberFormats out;
  auto part = readZipEntry(zip, "xl/styles.xml");
  if (!part) return out;
  // Styles are numbered by their place in cellXfs, so xf elements elsewhere in the part must not
  // be counted.
  bool inCellXfs = false;
  XMLHandlers h;
  h.Start = [&](std::string_view local, const std::vector<XMLAttr>& attrs) {
    if (local == "numFmt") {
      // A later numFmt with the same id replaces the earlier one. An unreadable id is stored under
      // -1, which no entry pushed below can refer to.
      out.Custom[formatIndex(xmlAttr(attrs, "numFmtId"), -1)] = xmlAttr(attrs, "formatCode");
    } else if (local == "cellXfs") {
      inCellXfs = true;
    } else if (local == "xf" && inCellXfs) {
      // An xf without a usable id still gets an entry, or every later style would shift by one.
      out.CellFormats.push_back(formatIndex(xmlAttr(attrs, "numFmtId"), 0));
    }
    return true;
  };
  h.End = [&](std::string_view local) {
    if (local == "cellXfs") inCellXfs = false;
    return true;
  };
  walkXML(*part, h);
  return out;
}

bool parseXLSXDate1904(const ZipArchive& zip) {
  auto part = readZipEntry(zip, "xl/workbook.xml");
  if (!part) return false;
  bool on = false;
  XMLHandlers h;
  h.Start = [&](std::string_view local, const std::vector<XMLAttr>& attrs) {
    if (local != "workbookPr") return true;
    const std::string v = xmlAttr(attrs, "date1904");
    // Both spellings of an XML boolean turn the 1904 system on; any other value leaves the 1900
    // system.
    on = v == "1" || v == "true";
    return false;
  };
  walkXML(*part, h);
  return on;
}

NumberKind XLSXCellKinds::Of(std::string_view style) const {
  const int k = formatIndex(style, -1);
  // A cell without a style (or one past the list) shows General.
  return k >= 0 && static_cast<std::size_t>(k) < ByStyle.size() ? ByStyle[static_cast<std::size_t>(k)]
                                                               : NumberKind::Number;
}

// The kinds are stored by value in the order of CellFormats, so the result does not depend on
// `formats` once this returns.
XLSXCellKinds parseXLSXCellKinds(const ZipArchive& zip) {
  XLSXCellKinds out;
  out.Date1904 = parseXLSXDate1904(zip);
  const XLSXNumberFormats formats = parseXLSXNumberFormats(zip);
  std::map<int, NumberKind> byFormat;
  for (std::size_t k = 0; k < formats.CellFormats.size(); ++k) {
    const int id = formats.CellFormats[k];
    auto known = byFormat.find(id);
    // Styles often share a format, so each distinct id has its code read once and later styles
    // reuse the kind.
    if (known == byFormat.end()) known = byFormat.emplace(id, numberFormatKind(formats.CodeOfIndex(static_cast<int>(k)))).first;
    out.ByStyle.push_back(known->second);
  }
  return out;
}

}  // namespace sellbox::docs
