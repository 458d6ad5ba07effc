/*
 * Converts a CST calendar date to a lunar one by counting days from 31 January 1900, the first day
 * of lunar 1900, and taking off whole lunar years and then months until the remainder falls inside
 * a month. Year and month lengths come from the packed table through small helpers that do not
 * check the year, so the conversion keeps it within the table before asking. A date that cannot be
 * converted comes back with its Gregorian numbers. The naming functions therefore accept numbers
 * outside their lists and print them in decimal.
 */
#include "biztime/lunar.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "biztime/dates.hpp"

namespace sellbox::biztime {
namespace {

// The table holds 150 entries, one for each year from here up to but not including the end year.
// All three numbers have to change together.
constexpr int kLunarFirstYear = 1900;
constexpr int kLunarEndYear = 2050;  // exclusive

// One entry per lunar year from 1900: bits 0-3 the leap month (0 = none),
// bit 16-m set when month m has 30 days, bit 16 set when the leap month has 30.
constexpr std::array<std::uint32_t, 150> kLunarYearInfo = {
    0x04bd8, 0x04ae0, 0x0a570, 0x054d5, 0x0d260, 0x0d950, 0x16554, 0x056a0, 0x09ad0, 0x055d2,  // 1900
    0x04ae0, 0x0a5b6, 0x0a4d0, 0x0d250, 0x1d255, 0x0b540, 0x0d6a0, 0x0ada2, 0x095b0, 0x14977,  // 1910
    0x04970, 0x0a4b0, 0x0b4b5, 0x06a50, 0x06d40, 0x1ab54, 0x02b60, 0x09570, 0x052f2, 0x04970,  // 1920
    0x06566, 0x0d4a0, 0x0ea50, 0x06e95, 0x05ad0, 0x02b60, 0x186e3, 0x092e0, 0x1c8d7, 0x0c950,  // 1930
    0x0d4a0, 0x1d8a6, 0x0b550, 0x056a0, 0x1a5b4, 0x025d0, 0x092d0, 0x0d2b2, 0x0a950, 0x0b557,  // 1940
    0x06ca0, 0x0b550, 0x15355, 0x04da0, 0x0a5d0, 0x14573, 0x052d0, 0x0a9a8, 0x0e950, 0x06aa0,  // 1950
    0x0aea6, 0x0ab50, 0x04b60, 0x0aae4, 0x0a570, 0x05260, 0x0f263, 0x0d950, 0x05b57, 0x056a0,  // 1960
    0x096d0, 0x04dd5, 0x04ad0, 0x0a4d0, 0x0d4d4, 0x0d250, 0x0d558, 0x0b540, 0x0b5a0, 0x195a6,  // 1970
    0x095b0, 0x049b0, 0x0a974, 0x0a4b0, 0x0b27a, 0x06a50, 0x06d40, 0x0af46, 0x0ab60, 0x09570,  // 1980
    0x04af5, 0x04970, 0x064b0, 0x074a3, 0x0ea50, 0x06b58, 0x05ac0, 0x0ab60, 0x096d5, 0x092e0,  // 1990
    0x0c960, 0x0d954, 0x0d4a0, 0x0da50, 0x07552, 0x056a0, 0x0abb7, 0x025d0, 0x092d0, 0x0cab5,  // 2000
    0x0a950, 0x0b4a0, 0x0baa4, 0x0ad50, 0x055d9, 0x04ba0, 0x0a5b0, 0x15176, 0x052b0, 0x0a930,  // 2010
    0x07954, 0x06aa0, 0x0ad50, 0x05b52, 0x04b60, 0x0a6e6, 0x0a4e0, 0x0d260, 0x0ea65, 0x0d530,  // 2020
    0x05aa0, 0x076a3, 0x096d0, 0x04afb, 0x04ad0, 0x0a4d0, 0x1d0b6, 0x0d250, 0x0d520, 0x0dd45,  // 2030
    0x0b5a0, 0x056d0, 0x055b2, 0x049b0, 0x0a577, 0x0a4b0, 0x0aa50, 0x1b255, 0x06d20, 0x0ada0,  // 2040
};

constexpr std::array<const char*, 12> kLunarMonthNames = {"正", "二", "三", "四", "五", "六",
                                                          "七", "八", "九", "十", "冬", "腊"};
constexpr std::array<const char*, 30> kLunarDayNames = {
    "初一", "初二", "初三", "初四", "初五", "初六", "初七", "初八", "初九", "初十",
    "十一", "十二", "十三", "十四", "十五", "十六", "十七", "十八", "十九", "二十",
    "廿一", "廿二", "廿三", "廿四", "廿五", "廿六", "廿七", "廿八", "廿九", "三十"};
// Stems repeat every 10 years and branches every 12, so a pair returns after 60. The animals run
// in step with the branches and share their index.
constexpr std::array<const char*, 10> kLunarStems = {"甲", "乙", "丙", "丁", "戊", "己", "庚", "辛", "壬", "癸"};
constexpr std::array<const char*, 12> kLunarBranches = {"子", "丑", "寅", "卯", "辰", "巳",
                                                        "午", "未", "申", "酉", "戌", "亥"};
constexpr std::array<const char*, 12> kLunarAnimals = {"鼠", "牛", "虎", "兔", "龙", "蛇",
                                                       "马", "羊", "猴", "鸡", "狗", "猪"};

// The year must be in 1900..2049; it is used as an index without a check.
std::uint32_t lunarInfo(int year) { return kLunarYearInfo[static_cast<std::size_t>(year - kLunarFirstYear)]; }
int lunarLeapMonth(int year) { return static_cast<int>(lunarInfo(year) & 0xf); }
int lunarLeapDays(int year) {
  // Zero days, so a year without a leap month gains nothing when this is added to its length.
  if (lunarLeapMonth(year) == 0) return 0;
  return (lunarInfo(year) & 0x10000) ? 30 : 29;
}
// The month must be 1..12: month 1 tests bit 0x8000 and month 12 tests 0x10. A 0 would read the
// leap month's length bit instead.
int lunarMonthDays(int year, int month) { return (lunarInfo(year) & (0x10000u >> month)) ? 30 : 29; }
int lunarYearDays(int year) {
  // Twelve months of 29 days; each month bit that is set adds the thirtieth day.
  int total = 348;
  // Runs from 0x8000 down to 0x10, twelve bits, and stops before the low four that hold the leap
  // month's number.
  for (std::uint32_t bit = 0x8000; bit > 0x8; bit >>= 1) total += (lunarInfo(year) & bit) ? 1 : 0;
  return total + lunarLeapDays(year);
}

}  // namespace

ChatLunarDate chatAnalysisLunar(std::chrono::system_clock::time_point t) {
  const ChatCSTClock c = chatCSTClock(t);
  // Compared by Gregorian year, before any table access.
  if (c.year < kLunarFirstYear || c.year >= kLunarEndYear) return {c.year, c.month, c.day, false};
  const ChatInstant midnight = chatCSTMidnight(c.year, c.month, c.day);
  // Both ends are midnights at the same fixed offset, so the difference is a whole number of days,
  // and 0 means the first day of lunar 1900.
  std::int64_t offset =
      std::chrono::floor<std::chrono::days>(midnight - chatCSTMidnight(1900, 1, 31)).count();
  int year = kLunarFirstYear;
  // January 1900 before the 31st still belongs to lunar 1899, which the table
  // lacks; a negative day number would be nonsense, so it stays Gregorian.
  if (offset < 0) return {c.year, c.month, c.day, false};
  // The year is tested first, so the table is never read past its end. Afterwards the offset is
  // the zero-based day within the lunar year: for 17 February 2026 it is 0 with year 2026.
  while (year < kLunarEndYear && offset >= lunarYearDays(year)) {
    offset -= lunarYearDays(year);
    ++year;
  }
  if (year >= kLunarEndYear) return {c.year, c.month, c.day, false};
  const int leap = lunarLeapMonth(year);
  for (int m = 1; m <= 12; ++m) {
    const int len = lunarMonthDays(year, m);
    // The offset counts from 0 and lunar days from 1.
    if (offset < len) return {year, m, static_cast<int>(offset) + 1, false};
    offset -= len;
    // A leap month follows the ordinary month of the same number and keeps that number, with only
    // the flag telling them apart. In 2025 the day after the ordinary sixth month is day 1 of the
    // leap sixth, and 29 days later month 7 begins.
    if (m == leap) {
      const int leapLen = lunarLeapDays(year);
      if (offset < leapLen) return {year, m, static_cast<int>(offset) + 1, true};
      offset -= leapLen;
    }
  }
  return {c.year, c.month, c.day, false};
}

std::string chatLunarMonthName(int month) {
  // Checked before indexing, as callers may pass any number.
  if (month < 1 || month > 12) return std::to_string(month);
  return kLunarMonthNames[static_cast<std::size_t>(month - 1)];
}

std::string chatLunarDayName(int day) {
  if (day < 1 || day > 30) return std::to_string(day);
  return kLunarDayNames[static_cast<std::size_t>(day - 1)];
}

std::string chatAnalysisGanzhiYear(int year) {
  // Year 4 starts the 60-year cycle. For 2026, 2022 % 10 is 2 and 2022 % 12 is 6, giving 丙, 午 and
  // the horse. Adding the modulus and reducing again keeps the index non-negative for years before
  // 4.
  const int stem = ((year - 4) % 10 + 10) % 10;
  const int branch = ((year - 4) % 12 + 12) % 12;
  return fmt::format("{}{}年（{}年）", kLunarStems[stem], kLunarBranches[branch], kLunarAnimals[branch]);
}

std::string chatLunarDateText(const ChatLunarDate& date) {
  // For an unconverted date this mixes lunar names and plain digits, as in 2050年三月31.
  return fmt::format("{}年{}{}月{}", date.year, date.leap ? "闰" : "", chatLunarMonthName(date.month),
                     chatLunarDayName(date.day));
}

}  // namespace sellbox::biztime
