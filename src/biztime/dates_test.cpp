/*
 * Checks the fixed-offset clock texts, the date payload and the lunar conversion against known
 * dates. Instants are mostly built from CST wall-clock fields through one helper, and a few from
 * UTC to show where the two calendars differ by a day. The lunar cases walk the edges of the
 * table, where results switch between lunar dates and plain Gregorian numbers.
 */
#include "biztime/dates.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "biztime/lunar.hpp"
#include "errors/error.hpp"

namespace sellbox::biztime {
namespace {

using namespace std::chrono;

// The fields are CST wall-clock time, so 10:30 here is 02:30 UTC.
ChatInstant datesTestCST(int y, int m, int d, int h = 0, int mi = 0, int s = 0) {
  return chatCSTMidnight(y, m, d) + hours(h) + minutes(mi) + seconds(s);
}

TEST(ChatDatesTest, PayloadAnchorsOneInstant) {
  // A lunar new year's day, so the lunar year has just turned and both calendars name the year
  // 2026.
  const ChatInstant t = datesTestCST(2026, 2, 17, 10, 30);
  const jsonstrict::Value p = chatAnalysisDatePayload(t, {});
  EXPECT_EQ(p["today"], "2026-02-17");
  EXPECT_EQ(p["yesterday"], "2026-02-16");
  EXPECT_EQ(p["seven_days_ago"], "2026-02-10");
  EXPECT_EQ(p["thirty_days_ago"], "2026-01-18");
  EXPECT_EQ(p["weekday"], "Tuesday");
  // 02:30 UTC on 17 February 2026, in milliseconds and as a string.
  EXPECT_EQ(p["timestamp_ms"], "1771295400000");
  EXPECT_EQ(p["lunar_date"], "2026年正月初一");
  EXPECT_EQ(p["lunar_ganzhi"], "丙午年（马年）");
  EXPECT_EQ(p["current_time"], "2026-02-17 10:30:00 Tuesday 农历2026年正月初一 丙午年（马年）");
  // An empty offset list leaves the key out altogether; it does not produce an empty object.
  EXPECT_FALSE(p.contains("n_days_ago"));

  // 20:00 UTC is already the next day in CST.
  const ChatInstant utcEvening = sys_days{2026y / 2 / 16} + hours(20);
  EXPECT_EQ(chatAnalysisDatePayload(utcEvening, {})["today"], "2026-02-17");
}

TEST(ChatDatesTest, ClockTextIsCSTWithWholeSecondsUnlessTheFractionIsKept) {
  // The 999 ms are cut, not rounded up to the next second.
  EXPECT_EQ(ClockText(datesTestCST(2026, 3, 31, 12) + milliseconds(999)), "2026-03-31T12:00:00+08:00");
  EXPECT_EQ(ClockText(datesTestCST(2026, 3, 31, 12) + milliseconds(250), ClockFraction::Kept),
            "2026-03-31T12:00:00.25+08:00");
  // Asking to keep the fraction adds nothing when there is none.
  EXPECT_EQ(ClockText(datesTestCST(2026, 3, 31, 12), ClockFraction::Kept), "2026-03-31T12:00:00+08:00");
  // 16:05:09 UTC is already the next day in CST.
  EXPECT_EQ(ClockText(sys_days{2026y / 12 / 31} + hours(16) + minutes(5) + seconds(9)), "2027-01-01T00:05:09+08:00");
  // Seconds far past what the nanosecond clock holds.
  EXPECT_EQ(ClockText(253402271999, 5), "9999-12-31T23:59:59.000000005+08:00");
  // An instant in whole seconds reads the same, out to the last four-digit year.
  EXPECT_EQ(chatCSTDateTimeText(sys_days{9999y / 12 / 31} + hours(15) + minutes(59) + seconds(59)),
            "9999-12-31 23:59:59");
  // Eight hours before the epoch, a negative count of seconds, must still split into a clean
  // midnight.
  EXPECT_EQ(chatCSTDateTimeText(sys_days{1969y / 12 / 31} + hours(16) + seconds(0)), "1970-01-01 00:00:00");
  // The one offset every package takes the business zone from.
  EXPECT_EQ(kBusinessOffset, hours(8));
  EXPECT_EQ(kChatCSTOffsetSeconds, 8 * 3600);
}

TEST(ChatDatesTest, DayOffsetsAreDistinctAndMayPointForward) {
  // The repeated 3 collapses into one key, and -2 points two days forward. One day before 1 March
  // is 28 February, since 2026 is not a leap year.
  const jsonstrict::Value p = chatAnalysisDatePayload(datesTestCST(2026, 3, 1, 9), {1, 3, 3, -2, 0});
  const jsonstrict::Value want = {{"1", "2026-02-28"}, {"3", "2026-02-26"}, {"-2", "2026-03-03"}, {"0", "2026-03-01"}};
  EXPECT_EQ(p["n_days_ago"], want);
}

// The 2025 rows follow the leap sixth month from its first day, 25 July, through its 29th, 22
// August, to the ordinary seventh month that starts on the 23rd.
TEST(ChatDatesTest, LunarConversionAcrossTheTable) {
  struct Case {
    int y, m, d;
    const char* lunar;
    const char* ganzhi;
  } cases[] = {
      {2026, 2, 16, "2025年腊月廿九", "乙巳年（蛇年）"},  // the lunar year names the year
      {2025, 7, 25, "2025年闰六月初一", "乙巳年（蛇年）"},
      {2025, 8, 22, "2025年闰六月廿九", "乙巳年（蛇年）"},
      {2025, 8, 23, "2025年七月初一", "乙巳年（蛇年）"},
      {2020, 5, 23, "2020年闰四月初一", "庚子年（鼠年）"},
      {1900, 1, 31, "1900年正月初一", "庚子年（鼠年）"},
      {2049, 12, 31, "2049年腊月初七", "己巳年（蛇年）"},
      {2050, 3, 1, "2050年三月初一", "庚午年（马年）"},  // outside the table: Gregorian numbers
      {2050, 3, 31, "2050年三月31", "庚午年（马年）"},
      {1900, 1, 1, "1900年正月初一", "庚子年（鼠年）"},  // lunar 1899 is not in the table
      {1899, 12, 31, "1899年腊月31", "己亥年（猪年）"},
  };
  for (const Case& c : cases) {
    // The last minute of the CST day must still give that day's lunar date.
    const ChatLunarDate lunar = chatAnalysisLunar(datesTestCST(c.y, c.m, c.d, 23, 59));
    EXPECT_EQ(chatLunarDateText(lunar), c.lunar) << c.y << "-" << c.m << "-" << c.d;
    // The year name is looked up by the converted year and not by c.y, which is why 16 February
    // 2026 expects the snake year of 2025.
    EXPECT_EQ(chatAnalysisGanzhiYear(lunar.year), c.ganzhi) << c.y << "-" << c.m << "-" << c.d;
  }
  EXPECT_EQ(chatLunarMonthName(0), "0");
  EXPECT_EQ(chatLunarMonthName(11), "冬");
  // No lunar month has 31 days, but an unconverted Gregorian date can bring this number here.
  EXPECT_EQ(chatLunarDayName(31), "31");
  // (3 - 4) % 10 is -1 in C++, lifted to stem 9; the branch likewise becomes 11, the pig.
  EXPECT_EQ(chatAnalysisGanzhiYear(3), "癸亥年（猪年）");  // remainders stay non-negative
}

TEST(ChatDatesTest, DateTextParserIsStrict) {
  // 2024 is a leap year, so the 29th exists; the 30th below has the right shape but names no real
  // day.
  EXPECT_TRUE(chatParseCSTDate("2024-02-29"));
  EXPECT_FALSE(chatParseCSTDate("2026-02-30"));
}

}  // namespace
}  // namespace sellbox::biztime
