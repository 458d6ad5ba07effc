// Number format codes read as a spreadsheet program reads them: the built-in
// codes, a code's sections and tokens, the kind of value a code shows (a
// date, a time, both, a percentage), the date a serial number stands for in
// either date system, and a workbook's formats and date system. The
// workbook display reader formats its texts from these same tokens.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docs/package/zip.hpp"

namespace sellbox::docs {

enum class NumberFormatTokenKind { Literal, Digit, Point, Comma, Percent, Exponent, Text, General, Date, AmPm };

struct NumberFormatToken {
  NumberFormatTokenKind kind;
  std::string text;      // literal text; the placeholder or date letters (lower case)
  bool elapsed = false;  // [h], [mm], [ss]: the whole duration, not a clock part
};

// The code of a built-in number format id; "" for an unknown id. The ids
// the workbook format defines take its codes, dates in one convention (22 is
// m/d/yy h:mm), but the short date 14 is yyyy-mm-dd, never a two-digit year;
// the Chinese ids (27 to 36, 50 to 58) take that locale's forms.
[[nodiscard]] std::string_view builtinNumberFormat(int id);
// The sections of a code split at the semicolons outside quotes, escapes
// and brackets.
[[nodiscard]] std::vector<std::string> numberFormatSections(std::string_view code);
// One section's tokens; quoted text, escapes and bracketed parts other than
// elapsed time and currency are no date, digit or percent tokens.
[[nodiscard]] std::vector<NumberFormatToken> numberFormatTokens(std::string_view section);
// Whether the date letters m or mm at toks[k] mean minutes: next to an hour
// before them or a second after them; a month otherwise.
[[nodiscard]] bool numberFormatMinuteAt(const std::vector<NumberFormatToken>& toks, std::size_t k);

enum class NumberKind { Number, Date, Time, DateTime, Percent };
// What a section's tokens show: a date (year, month or day parts), a time
// (hours, minutes, seconds, elapsed time), both, a percentage, or a number.
[[nodiscard]] NumberKind numberFormatSectionKind(const std::vector<NumberFormatToken>& toks);
// A code's kind, by its first section (the one for positive numbers).
[[nodiscard]] NumberKind numberFormatKind(std::string_view code);
// "date", "time", "datetime", "percent"; "" for a number.
[[nodiscard]] std::string_view numberKindName(NumberKind kind);

// The calendar day and time of day a serial number stands for. The 1900
// system counts from 1899-12-31 and holds the 29 February 1900 that never
// was (its day 60, Valid false); the 1904 system counts from 1904-01-01.
struct SerialDateTime {
  int Year = 1900, Month = 2, Day = 29, Weekday = 3;
  std::int64_t Days = 0, Seconds = 0;  // whole days and the seconds of the day, rounded
  bool Valid = true;
};
// nullopt for a negative serial or one past 9999-12-31.
[[nodiscard]] std::optional<SerialDateTime> serialDateTime(double serial, bool date1904);
// The ISO 8601 text of a serial of that kind: 2008-03-15, 13:30:00 (a time
// within a day) or 2008-03-15T13:30:00; "" where there is none (a number or
// percentage, a serial out of range, the 1900 system's day 60, a duration
// past a day).
[[nodiscard]] std::string serialISO(double serial, bool date1904, NumberKind kind);

// A workbook's number formats: its own codes by id and the format id of
// each cell style (cellXfs), as xl/styles.xml gives them.
struct XLSXNumberFormats {
  std::map<int, std::string> Custom;
  std::vector<int> CellFormats;
  // The code of cell style `style` (its s attribute); General for none.
  [[nodiscard]] std::string_view CodeOf(std::string_view style) const;
  [[nodiscard]] std::string_view CodeOfIndex(int style) const;
};
[[nodiscard]] XLSXNumberFormats parseXLSXNumberFormats(const ZipArchive& zip);
// Whether the workbook counts dates from 1904 (workbookPr date1904).
[[nodiscard]] bool parseXLSXDate1904(const ZipArchive& zip);

// What each cell style of a workbook shows, and its date system: read once
// for a workbook, asked per cell.
struct XLSXCellKinds {
  bool Date1904 = false;
  std::vector<NumberKind> ByStyle;
  [[nodiscard]] NumberKind Of(std::string_view style) const;
};
[[nodiscard]] XLSXCellKinds parseXLSXCellKinds(const ZipArchive& zip);

}  // namespace sellbox::docs
