// Number format codes turned into displayed text. The common families are
// covered (General, digit placeholders with grouping and scaling, percent,
// scientific, fractions, dates and times); what a code asks beyond them
// (fill characters, colours, conditions) is dropped rather than guessed, so
// a cell still shows its number.
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "strutil/numparse.hpp"
#include "docs/workbook/number_format.hpp"
#include "xlsx/display_reader.hpp"

namespace sellbox::xlsx {
namespace {

using Tok = docs::NumberFormatToken;
using TokKind = docs::NumberFormatTokenKind;

// to_chars gives the fewest digits that read back as the same double and writes no terminator,
// hence the end taken from r.ptr. The text must fit the 64 characters: generalText asks for the
// fixed form only from 1e-9 up to 1e15.
std::string shortestText(double v, std::chars_format form) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, form);
  return std::string(buf, r.ptr);
}

// Exponent text: E, sign, at least `digits` digits.
std::string exponentText(int exponent, int digits, bool plusSign) {
  std::string out = "E";
  if (exponent < 0) {
    out.push_back('-');
  } else if (plusSign) {
    out.push_back('+');
  }
  // The sign is already written, so only the magnitude is padded: 4 with two digits and a plus
  // sign gives E+04.
  std::string n = std::to_string(std::abs(exponent));
  if (static_cast<int>(n.size()) < digits) n.insert(0, static_cast<std::size_t>(digits) - n.size(), '0');
  return out + n;
}

// The General form: integers in full, other values to 15 significant digits
// without trailing zeros, exponent form only far from 1.
std::string generalText(std::string_view raw, double v) {
  // An integer is returned as stored, since a trip through double would alter digits above 2^53:
  // 9007199254740993 would end in 2.
  if (strutil::ParseInt64(raw)) return std::string(raw);
  if (!std::isfinite(v)) return std::string(raw);
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return fmt::format("{:.0f}", v);
  char buf[64];
  // Printing 15 digits and reading them back removes binary noise: 0.30000000000000004 becomes
  // 0.3, whose shortest text is then used.
  std::snprintf(buf, sizeof buf, "%.15g", v);
  const double r = std::strtod(buf, nullptr);
  const double a = std::fabs(r);
  if (a == 0 || (a >= 1e-9 && a < 1e15)) return shortestText(r, std::chars_format::fixed);
  const std::string sci = shortestText(r, std::chars_format::scientific);
  const std::size_t e = sci.find('e');
  // Only the mantissa is kept from the to_chars text; the exponent is rewritten with a capital E,
  // so 1e-10 reads 1E-10.
  return sci.substr(0, e) + exponentText(std::atoi(sci.c_str() + e + 1), 2, true);
}

// `a` (not negative) with `places` decimals, rounded half away from zero on
// its 15 significant digits, as a spreadsheet rounds: 1234.5 gives 1235 and
// 1.005 gives 1.01 although neither is exact in binary.
std::string roundedFixed(double a, int places) {
  // One digit, a point and 14 more are the 15 significant digits; buf + 2 below steps over the
  // point. For 1.005 the digits start 1005, three are kept for two places, and the following 5
  // lifts 100 to 101, giving 1.01.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.14e", a);
  std::string digits(1, buf[0]);
  digits.append(buf + 2, 14);
  // Zero or negative for values below 0.1: 0.0099 prints as 9.9e-03 and gives -2, meaning two
  // zeros between the point and the first digit.
  int intLen = std::atoi(std::strchr(buf, 'e') + 1) + 1;  // digits before the point
  const int keep = intLen + places;
  // A negative count means that the value is under a tenth of the last shown place, so it cannot
  // round up: 0.00004 with two places has keep -2 and reads 0.00.
  if (keep < 0) return places > 0 ? "0." + std::string(static_cast<std::size_t>(places), '0') : "0";
  std::string kept = digits.substr(0, static_cast<std::size_t>(std::min(keep, 15)));
  // Places beyond the 15 known digits are filled with zeros instead of digits from the binary
  // expansion.
  kept.resize(static_cast<std::size_t>(keep), '0');
  if (keep < 15 && digits[static_cast<std::size_t>(keep)] >= '5') {
    // The carry runs left over nines. For 999.96 with one place, 9999 turns to 0000, k reaches 0,
    // and a leading 1 gives 10000 with four integer digits: 1000.0. An empty `kept` takes the same
    // path, which is how 0.0099 becomes 0.01 at two places.
    std::size_t k = kept.size();
    while (k > 0 && kept[k - 1] == '9') kept[--k] = '0';
    if (k == 0) {
      kept.insert(kept.begin(), '1');
      ++intLen;
    } else {
      ++kept[k - 1];
    }
  }
  std::string whole, frac;
  if (intLen <= 0) {
    whole = "0";
    frac = std::string(static_cast<std::size_t>(-intLen), '0') + kept;
  } else {
    whole = kept.substr(0, static_cast<std::size_t>(intLen));
    frac = kept.substr(static_cast<std::size_t>(intLen));
  }
  // For a whole part of zeros the search finds nothing, and the bound of size - 1 still leaves one
  // digit.
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size() - 1));
  return places > 0 ? whole + "." + frac : whole;
}

std::string groupThousands(std::string digits) {
  // Commas go in from the right, so the positions still to come on the left do not move: 1234567,
  // then 1234,567, then 1,234,567.
  for (std::size_t k = digits.size(); k > 3; k -= 3) digits.insert(k - 3, ",");
  return digits;
}

// Works in two passes over the tokens. The first counts placeholders and scaling, from which the
// complete number text is built; the second writes the literals and puts that text where the first
// number token stands. `negative` asks for a minus sign, and the placeholders themselves are
// filled from the magnitude of `v`.
std::string formatNumberSection(const std::vector<Tok>& toks, double v, bool negative, std::string_view raw) {
  int percents = 0, intZeros = 0, fracZeros = 0, fracPlaces = 0, expZeros = 0, scale = 0;
  bool point = false, grouping = false, exponent = false, expPlus = false, anyDigit = false;
  bool lastWasDigit = false;
  for (std::size_t k = 0; k < toks.size(); ++k) {
    const Tok& t = toks[k];
    switch (t.kind) {
      case TokKind::Percent:
        ++percents;
        break;
      case TokKind::Digit:
        anyDigit = true;
        // After the E, placeholders set the least number of exponent digits, so they must not
        // count as decimals: 0.00E+00 has two of each.
        if (exponent) {
          ++expZeros;
        } else if (point) {
          ++fracPlaces;
          if (t.text == "0") ++fracZeros;
        } else if (t.text == "0") {
          ++intZeros;
        }
        break;
      case TokKind::Point:
        if (!exponent) point = true;
        break;
      case TokKind::Comma:
        // Between integer digits a comma groups thousands; after the last
        // digit (also behind the decimals, as in 0.0,,) each one divides
        // by a thousand.
        if (!exponent && lastWasDigit) {
          const bool digitFollows = k + 1 < toks.size() && toks[k + 1].kind == TokKind::Digit;
          if (!digitFollows) {
            ++scale;
          } else if (!point) {
            grouping = true;
          }
        }
        break;
      case TokKind::Exponent:
        exponent = true;
        expPlus = t.text == "+";
        break;
      default:
        break;
    }
    // A comma leaves the flag untouched, so in 0.0,, the second comma also counts as following a
    // digit and the scale reaches 2.
    if (t.kind == TokKind::Digit) {
      lastWasDigit = !exponent;
    } else if (t.kind != TokKind::Comma) {
      lastWasDigit = false;
    }
  }
  // Scaling comes before rounding: 999 under 0.0, is 0.999 here and rounds to 1.0, and 0.256 under
  // 0% is 25.6 and rounds to 26.
  double a = std::fabs(v) * std::pow(100.0, percents) / std::pow(1000.0, scale);

  std::string number;
  if (exponent) {
    std::string sci = fmt::format("{:.{}e}", a, fracPlaces);
    const std::size_t e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    // Decimals written as # or ? are optional, so their trailing zeros go, but never below the
    // count of 0 placeholders: 2 under 0.##E+0 shrinks from 2.00 to "2.", and then loses the point
    // too.
    if (fracPlaces > fracZeros) {
      while (mantissa.size() > 1 && mantissa.back() == '0' &&
             static_cast<int>(mantissa.size() - mantissa.find('.') - 1) > fracZeros) {
        mantissa.pop_back();
      }
      if (mantissa.back() == '.') mantissa.pop_back();
    }
    number = mantissa + exponentText(std::atoi(sci.c_str() + e + 1), std::max(expZeros, 1), expPlus);
  } else {
    std::string fixed = roundedFixed(a, fracPlaces);
    std::string whole = fixed.substr(0, fixed.find('.'));
    // Without decimal places there is no point to search for, hence the separate case. The loop
    // below trims optional zeros, so 1.5 under 0.## goes from 50 to 5.
    std::string frac = fracPlaces > 0 ? fixed.substr(fixed.find('.') + 1) : "";
    while (static_cast<int>(frac.size()) > fracZeros && !frac.empty() && frac.back() == '0') frac.pop_back();
    // With no 0 placeholder before the point a zero whole part is left out: 0.5 under #.00 reads
    // .50. If nothing at all remains, the fallback further down puts back a single 0.
    if (whole == "0" && intZeros == 0) whole.clear();
    // Padding must precede grouping, so that the added zeros are grouped as well: 7 under 0,000
    // becomes 0007 and then 0,007.
    if (static_cast<int>(whole.size()) < intZeros) whole.insert(0, static_cast<std::size_t>(intZeros) - whole.size(), '0');
    if (grouping) whole = groupThousands(whole);
    number = whole;
    if (!frac.empty() || (point && fracZeros > 0)) number += "." + frac;
    if (number.empty()) number = "0";
  }
  // The minus is added only if a digit other than zero survived rounding, so -0.001 under 0.00
  // reads 0.00 and not -0.00. E and the signs are in the set so that a zero in exponent form is
  // recognised too.
  if (negative && number.find_first_not_of("0.,E+-") != std::string::npos) number.insert(0, "-");

  std::string out;
  bool placed = false;
  for (const Tok& t : toks) {
    switch (t.kind) {
      case TokKind::Literal:
        out += t.text;
        break;
      case TokKind::Percent:
        out += '%';
        break;
      case TokKind::Digit:
      case TokKind::Point:
      case TokKind::Comma:
      case TokKind::Exponent:
        // Later number tokens write nothing once the text is placed. A section of literals alone,
        // such as "-" for zero, never shows the number.
        if (!placed && anyDigit) {
          out += number;
          placed = true;
        }
        break;
      case TokKind::Text:
      case TokKind::General:
        out += generalText(raw, v);
        break;
      default:
        break;
    }
  }
  return out;
}

// The numerator and denominator pair nearest to `x` (0 <= x < 1) whose
// denominator is at most `maxDen`, by walking the continued fraction and
// trying the last semiconvergent.
std::pair<long long, long long> nearestFraction(double x, long long maxDen) {
  // p1/q1 is the current convergent and p0/q0 the one before it. For 0.14159 and a limit of 99
  // they reach 1/7; the next term 15 would need denominator 106, so k = (99 - 1) / 7 = 14 gives
  // 14/99, which is nearer than 1/7 and is returned.
  long long p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  double r = x;
  for (int step = 0; step < 64; ++step) {
    const double a = std::floor(r);
    // Keeps the cast and the product below within long long: denominators here stay under a
    // million, so ai * q1 is at most about 1e18.
    if (a > 1e12) break;
    const auto ai = static_cast<long long>(a);
    const long long q2 = q0 + ai * q1;
    if (q2 > maxDen) {
      // q1 is not zero here: the first step, with x below 1, only replaces the starting 1/0 by 0/1
      // and cannot exceed the limit.
      const long long k = (maxDen - q0) / q1;  // the best semiconvergent within the bound
      const long long pk = p0 + k * p1, qk = q0 + k * q1;
      if (std::fabs(x - static_cast<double>(pk) / static_cast<double>(qk)) <
          std::fabs(x - static_cast<double>(p1) / static_cast<double>(q1))) {
        return {pk, qk};
      }
      break;
    }
    const long long p2 = p0 + ai * p1;
    p0 = p1; q0 = q1; p1 = p2; q1 = q2;
    const double f = r - a;
    // A remainder this small is rounding noise from the reciprocals, and inverting it would
    // produce a huge false term.
    if (f < 1e-12) break;
    r = 1.0 / f;
  }
  // The result may be 1/1, as for 0.96 with a limit of 9, so a caller that shows a whole part has
  // to carry it over.
  return {p1, q1};
}

// A fraction section such as "# ?/?", "?/8" or "0 #/100" (two placeholders
// allow denominators up to 99): an optional whole part, then numerator and
// denominator placeholders (or a fixed denominator). The pads that '?' keeps in a printed cell are not
// carried into the text, so 1.5 reads "1 1/2" and 0.75 reads "3/4".
std::optional<std::string> formatFractionSection(std::string_view section, double v, bool negative) {
  // Returns nullopt when the section has no usable numerator, slash and denominator, and the
  // caller then treats it as an ordinary number section. Quoted and escaped text is taken out
  // first, so a slash or digit inside it is not mistaken for part of the fraction.
  std::string code;  // the section without quoted texts and escapes, which are kept aside
  std::string prefix, suffix;
  bool seenPlaceholder = false;
  for (std::size_t i = 0; i < section.size(); ++i) {
    const char c = section[i];
    std::string literal;
    if (c == '"') {
      const std::size_t end = section.find('"', i + 1);
      // An unclosed quote runs to the end of the section.
      const std::size_t stop = end == std::string_view::npos ? section.size() : end;
      literal = std::string(section.substr(i + 1, stop - i - 1));
      i = stop;
    } else if (c == '\\' && i + 1 < section.size()) {
      literal = std::string(1, section[++i]);
    } else if (c == '0' || c == '#' || c == '?' || c == '/' || c == ' ' || (c >= '1' && c <= '9')) {
      if (c != ' ' || seenPlaceholder) code.push_back(c);
      seenPlaceholder = true;
      continue;
    } else {
      literal = std::string(1, c);
    }
    (seenPlaceholder ? suffix : prefix) += literal;
  }
  const std::size_t slash = code.find('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  while (!code.empty() && code.back() == ' ') code.pop_back();
  const std::string den = code.substr(slash + 1);
  std::string left = code.substr(0, slash);
  while (!left.empty() && left.back() == ' ') left.pop_back();
  // The last space before the slash separates the whole part from the numerator: "# ?" splits into
  // # and ?, while "?" alone has no whole part and yields improper fractions such as 3/2.
  const std::size_t gap = left.rfind(' ');
  const bool hasWhole = gap != std::string::npos;
  const std::string numer = hasWhole ? left.substr(gap + 1) : left;
  if (den.empty() || numer.empty() || numer.find_first_not_of("0#?") != std::string::npos) return std::nullopt;
  long long fixedDen = 0, maxDen = 0;
  // Digits that do not start with 0 are a literal denominator, as in ?/8. A leading 0 makes it a
  // placeholder, handled by the next branch.
  if (den.find_first_not_of("0123456789") == std::string::npos && den.find_first_not_of('0') != std::string::npos &&
      den.front() != '0') {
    fixedDen = std::atoll(den.c_str());
  } else if (den.find_first_not_of("0#?") == std::string::npos) {
    maxDen = 1;
    // Each placeholder adds one digit: two of them allow up to 99. The cap of six holds the limit
    // at 999999, which nearestFraction relies on for its integer range.
    for (std::size_t k = 0; k < den.size() && k < 6; ++k) maxDen *= 10;
    maxDen -= 1;
  } else {
    return std::nullopt;
  }
  const double a = std::fabs(v);
  double whole = hasWhole ? std::floor(a) : 0.0;
  const double rest = a - whole;
  long long num = 0, q = 1;
  if (fixedDen > 0) {
    q = fixedDen;
    // A fixed denominator is not reduced: 2.5 under # ?/8 stays 2 4/8, and 0.3 under # ?/4 rounds
    // 1.2 to 1/4.
    num = static_cast<long long>(std::llround(rest * static_cast<double>(fixedDen)));
  } else if (hasWhole) {
    std::tie(num, q) = nearestFraction(rest, maxDen);
  } else {
    // nearestFraction expects a value below 1, so the integer part is split off and folded back
    // into the numerator: 1.5 gives 1/2 and then (1 + 1 * 2)/2 = 3/2.
    const double w = std::floor(rest);
    auto [n, d] = nearestFraction(rest - w, maxDen);
    num = n + static_cast<long long>(w) * d;
    q = d;
  }
  // Rounding can fill the fraction completely; 0.96 comes back as 1/1 and must read 1, not 1/1.
  if (hasWhole && num >= q) {
    whole += 1;
    num -= q;
  }
  std::string out;
  // With a whole part a zero fraction is left out, so 3 reads 3. A zero whole part is left out
  // when a fraction follows, so 0.75 reads 3/4, yet 0 itself still reads 0.
  const bool showFraction = num != 0 || !hasWhole;
  if (hasWhole && (whole != 0 || !showFraction)) out = fmt::format("{:.0f}", whole);
  if (showFraction) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}/{}", num, q);
  }
  // No minus on a result that rounded to zero: -0.01 under # ?/? reads 0.
  if (negative && (whole != 0 || num != 0)) out.insert(0, "-");
  return prefix + out + suffix;
}

constexpr const char* kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
// Indexed directly by the weekday number, so Sunday has to be 0; months are counted from 1 and are
// shifted by one where they are looked up.
constexpr const char* kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

std::string pad2(long long n) { return n < 10 ? "0" + std::to_string(n) : std::to_string(n); }

std::string formatDateSection(const std::vector<Tok>& toks, double v, bool date1904, std::string_view raw) {
  const std::optional<docs::SerialDateTime> at = docs::serialDateTime(v, date1904);
  // A serial that has no date is shown as its stored text.
  if (!at) return std::string(raw);
  const long long days = at->Days, seconds = at->Seconds;
  const int year = at->Year, month = at->Month, day = at->Day, weekday = at->Weekday;
  // Seconds are counted within the day: 0.75 is 64800 seconds, which gives hour 18.
  const long long hour = seconds / 3600, minute = seconds / 60 % 60, second = seconds % 60;
  // An elapsed part counts the whole duration in its unit; the parts after
  // it stay within theirs (36:00:00 for a day and a half under [h]:mm:ss).
  const long long totalSeconds = days * 86400 + seconds;
  // The marker usually follows the hour it affects, so the whole section is searched before any
  // hour is written.
  bool twelve = false;
  for (const Tok& t : toks) twelve = twelve || t.kind == TokKind::AmPm;
  auto padded = [](long long n, std::size_t width) {
    std::string text = std::to_string(n);
    if (text.size() < width) text.insert(0, width - text.size(), '0');
    return text;
  };

  std::string out;
  for (std::size_t k = 0; k < toks.size(); ++k) {
    const Tok& t = toks[k];
    if (t.kind == TokKind::Literal) {
      out += t.text;
    } else if (t.kind == TokKind::AmPm) {
      const bool pm = hour >= 12;
      if (t.text == "AM/PM") out += pm ? "PM" : "AM";
      else if (t.text == "A/P") out += pm ? "P" : "A";
      else out += pm ? "下午" : "上午";
    } else if (t.kind == TokKind::Date && t.elapsed) {
      const char letter = t.text.front();
      // The total is divided down without a remainder being carried: 2.000011574 days is 172801
      // seconds, so [mm] shows 2880 and the ss after it shows the remaining 01. The number of
      // letters is a minimum width and longer counts are not cut.
      const long long unit = letter == 'h' ? 3600 : letter == 'm' ? 60 : 1;
      if (letter == 'h' || letter == 'm' || letter == 's') out += padded(totalSeconds / unit, t.text.size());
    } else if (t.kind == TokKind::Date) {
      const char letter = t.text.front();
      const std::size_t n = t.text.size();
      // The letter m means month or minute depending on its neighbours, so the decision needs the
      // whole token list: yyyy-mm-dd hh:mm:ss contains both.
      const bool minute_ = docs::numberFormatMinuteAt(toks, k);
      switch (letter) {
        case 'y':
          out += n <= 2 ? pad2(year % 100) : std::to_string(year);
          break;
        case 'm':
          // Three letters or more only make sense for months: Jan, January and, from five on, the
          // initial alone.
          if (minute_) out += n == 2 ? pad2(minute) : std::to_string(minute);
          else if (n == 1) out += std::to_string(month);
          else if (n == 2) out += pad2(month);
          else if (n == 3) out += std::string(kMonthNames[month - 1]).substr(0, 3);
          else if (n == 4) out += kMonthNames[month - 1];
          else out += kMonthNames[month - 1][0];
          break;
        case 'd':
          if (n == 1) out += std::to_string(day);
          else if (n == 2) out += pad2(day);
          else if (n == 3) out += std::string(kDayNames[weekday]).substr(0, 3);
          else out += kDayNames[weekday];
          break;
        case 'h': {
          long long h = hour;
          // Hours 0 and 12 both read 12 on a twelve-hour clock, and 18 reads 6.
          if (twelve) h = hour % 12 == 0 ? 12 : hour % 12;
          out += n >= 2 ? pad2(h) : std::to_string(h);
          break;
        }
        case 's':
          out += n >= 2 ? pad2(second) : std::to_string(second);
          break;
        default:
          break;
      }
    }
  }
  return out;
}

}  // namespace

std::string_view BuiltinNumberFormat(int id) { return docs::builtinNumberFormat(id); }

std::string FormatCellNumber(std::string_view raw, std::string_view formatCode, bool date1904) {
  const std::optional<double> parsed = strutil::ParseFloat64(raw);
  // Text that is no finite number passes through unchanged, so callers may hand over any stored
  // value.
  if (!parsed || !std::isfinite(*parsed)) return std::string(raw);
  const double v = *parsed;
  // The empty code that BuiltinNumberFormat gives for an unknown id ends up here and displays as
  // General.
  if (formatCode.empty() || formatCode == "@") return generalText(raw, v);
  const std::vector<std::string> sections = docs::numberFormatSections(formatCode);
  // Sections are ordered positive, negative, zero. -3.5 under 0.0;(0.0) takes the second and loses
  // its sign to the brackets, giving (3.5); under 0.0 alone it stays with the first and keeps the
  // minus.
  std::size_t pick = 0;
  bool sign = v < 0;
  if (v < 0 && sections.size() >= 2 && !sections[1].empty()) {
    pick = 1;
    sign = false;  // the section spells the sign out itself
  } else if (v == 0 && sections.size() >= 3) {
    pick = 2;
  }
  // The index is not checked, so numberFormatSections has to return at least one section for a
  // code that is not empty.
  const std::vector<Tok> toks = docs::numberFormatTokens(sections[pick]);
  const docs::NumberKind kind = docs::numberFormatSectionKind(toks);
  // Dates are settled first because their codes may contain a slash as well, as in yyyy/m/d, which
  // the fraction reader would look at as a fraction bar.
  if (kind == docs::NumberKind::Date || kind == docs::NumberKind::Time || kind == docs::NumberKind::DateTime) {
    return formatDateSection(toks, v, date1904, raw);
  }
  // Works on the section text, not on the tokens; nullopt means that it is no fraction and the
  // plain number path takes over.
  if (auto fraction = formatFractionSection(sections[pick], v, sign)) return *fraction;
  if (toks.empty()) return "";
  return formatNumberSection(toks, v, sign, raw);
}

}  // namespace sellbox::xlsx
