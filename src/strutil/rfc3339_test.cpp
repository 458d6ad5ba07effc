/*
 * Checks the reader and writer against fixed instants, then the local forms under chosen zones.
 * The zone tests change TZ for the whole process: each pass sets it through ScopedEnv and calls
 * tzset, and a last tzset after the loop picks up the restored value.
 */
#include "strutil/rfc3339.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "strutil/scoped_env.hpp"

namespace sellbox::strutil {
namespace {

TEST(RFC3339, ReadsOffsetsAndFractionsAndWritesTheShortestForm) {
  struct Case {
    const char* text;
    std::int64_t unix;
    std::int32_t nanos;
    std::int32_t offset;
    const char* written;
  };
  // The second and third rows are one instant at two offsets, on either side of the leap day's
  // end. The third also has a tenth fraction digit, which is dropped, and trailing zeros, which
  // are not written back. The last row exercises a negative day count.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
      {"2024-02-29T23:30:00-01:00", 1709253000, 0, -3600, "2024-02-29T23:30:00-01:00"},
      {"2024-03-01T08:30:00.1200000009+08:00", 1709253000, 120000000, 28800, "2024-03-01T08:30:00.12+08:00"},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0, "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->UnixSeconds, c.unix) << c.text;
    EXPECT_EQ(t->Nanos, c.nanos) << c.text;
    EXPECT_EQ(t->OffsetSeconds, c.offset) << c.text;
    EXPECT_EQ(FormatRFC3339(t->UnixSeconds, t->Nanos, t->OffsetSeconds), c.written) << c.text;
  }
}

TEST(RFC3339, ReadsAsAClockReading) {
  const auto t = ParseRFC3339Time("2026-09-14T10:05:02.5+08:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatRFC3339(*t, 0), "2026-09-14T02:05:02.5Z");
  EXPECT_FALSE(ParseRFC3339Time("2026-09-14 10:05:02").has_value());
}

TEST(RFC3339, RefusesWhatIsNotAnInstant) {
  // Impossible dates and times, a missing zone, a space for the "T", a point without digits, an
  // offset of 24 hours and trailing text. Shape and Range errors are not told apart here.
  for (const char* bad : {"2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z", "2024-01-01T24:00:00Z",
                          "2024-01-01T00:00:60Z", "2024-01-01T00:00:00", "2024-01-01 00:00:00Z",
                          "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+24:00", "2024-01-01T00:00:00Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
  EXPECT_FALSE(ParseRFC3339("2024-01-01t00:00:00z"));
  EXPECT_TRUE(ParseRFC3339("2024-01-01t00:00:00z", /*lowerCaseAllowed=*/true));
}

TEST(RFC3339, LocalFormUsesTheMachinesOffsetInWholeSeconds) {
  // 2024-02-29T23:30:00.75Z
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1709249400)) +
                 std::chrono::milliseconds(750);
  // POSIX zone strings count hours west of UTC, so the signs look reversed: "XST-5:30" is +05:30
  // and "YST3" is -03:00. The 0.75 s in the instant must not show.
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2024-02-29T23:30:00Z"},
      {"XST-5:30", "2024-03-01T05:00:00+05:30"},
      {"YST3", "2024-02-29T20:30:00-03:00"},
  };
  for (const auto& c : cases) {
    // Restored at the end of each pass, so TZ has its old value before the closing tzset.
    ScopedEnv tz("TZ", c.tz);
    ::tzset();
    EXPECT_EQ(FormatRFC3339Local(t), c.want) << c.tz;
  }
  ::tzset();
}

TEST(RFC3339, LocalTimeIsTheMachinesWallClockAlsoBefore1970) {
  // -1 is a real instant here, one second before 1970, not an error mark; three hours west it
  // reads 20:59:59.
  struct Case {
    const char* tz;
    std::int64_t secs;
    const char* want;
  } cases[] = {
      {"UTC0", 1709249400, "2024/02/29 23:30:00"},
      {"XST-5:30", 1709249400, "2024/03/01 05:00:00"},
      {"YST3", -1, "1969/12/31 20:59:59"},
  };
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    ::tzset();
    EXPECT_EQ(FormatLocalTime(c.secs, "%Y/%m/%d %H:%M:%S"), c.want) << c.tz;
  }
  ::tzset();
}

TEST(ISODate, ExactRealCalendarDatesOnly) {
  auto leap = ParseISODate("2024-02-29");
  ASSERT_TRUE(leap.has_value());
  EXPECT_EQ(*leap, std::chrono::year_month_day(std::chrono::year(2024), std::chrono::month(2), std::chrono::day(29)));
  EXPECT_TRUE(ParseISODate("0999-01-09").has_value());
  // "20260301xx" has the right length and falls to the separator check, "2025-01-0a" to the digit
  // check, and the padded dates to the length check.
  for (const char* bad : {"2023-02-29", "2026-02-30", "2025-13-01", "2025-00-10", "2025-01-00", "2025-1-5",
                          "2026/03/01", " 2025-01-05", "2025-01-05 ", "2025-01-05x", "", "20260301xx", "2025-01-0a"}) {
    EXPECT_FALSE(ParseISODate(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace sellbox::strutil
