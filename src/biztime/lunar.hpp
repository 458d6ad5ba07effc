// Chinese lunar calendar for lunar years 1900 to 2049 from a built-in table,
// and the names of lunar months, days and sexagenary years.
#pragma once

#include <chrono>
#include <string>

namespace sellbox::biztime {

struct ChatLunarDate {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..30
  bool leap = false;
};

// The lunar date of the instant's CST calendar date. Gregorian years outside
// 1900..2049 are not converted: the Gregorian year, month and day come back
// with the leap flag off.
[[nodiscard]] ChatLunarDate chatAnalysisLunar(std::chrono::system_clock::time_point t);
// 正 .. 腊 for 1..12, else the decimal number.
[[nodiscard]] std::string chatLunarMonthName(int month);
// 初一 .. 三十 for 1..30, else the decimal number.
[[nodiscard]] std::string chatLunarDayName(int day);
// Stem, branch and animal of the year, e.g. 丙午年（马年） for 2026.
[[nodiscard]] std::string chatAnalysisGanzhiYear(int year);
// "%d年%s%s月%s": year, 闰 when leap, month name, day name.
[[nodiscard]] std::string chatLunarDateText(const ChatLunarDate& date);

}  // namespace sellbox::biztime
