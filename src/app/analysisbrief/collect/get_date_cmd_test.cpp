/*
 * Feeds fixed UTC instants to datePayload and compares the CST dates and the cutoff it returns, so
 * the results do not depend on the day of the run. The cases cover the day change between UTC and
 * CST, Pacific summer and winter time, month and year ends, and offsets that are dropped.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/analysisbrief/collect/fetch_all.hpp"

namespace sellbox::app::analysisbrief {
namespace {

std::chrono::system_clock::time_point abfetchUTC(int y, unsigned m, unsigned d, int hour) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{hour};
}

TEST(AbfetchGetDateTest, AnchorsInChinaStandardTime) {
  const jsonstrict::Value want = {
      {"today", "2026-12-14"},
      {"yesterday", "2026-12-13"},
      {"seven_days_ago", "2026-12-07"},
      {"thirty_days_ago", "2026-11-14"},
      {"data_compassy_date", "2026-12-12"},
      {"data_compassy_seven_days_ago", "2026-12-06"},
      {"data_compassy_thirty_days_ago", "2026-11-13"},
      {"weekday", "Monday"},
      {"beijing_cutoff_display", "12-13 16:00"},
  };
  // 10:00 CST, and 20:00 UTC the day before (already the 14th in CST).
  for (auto now : {abfetchUTC(2026, 12, 14, 2), abfetchUTC(2026, 12, 13, 20)}) {
    const jsonstrict::Value got = datePayload(now, {});
    // Walks the expected keys only, so a further field in the payload would not fail here;
    // n_days_ago is checked on its own for that reason.
    for (const auto& [key, value] : want.items()) EXPECT_EQ(got[key], value) << key;
    EXPECT_FALSE(got.contains("n_days_ago"));
  }
}

TEST(AbfetchGetDateTest, CutoffFollowsPacificDaylightAndMonthEnds) {
  // 04:00 UTC is noon CST on the same date, so each partition is that date minus two. Only the
  // July row falls in daylight time, hence 15:00 and not 16:00.
  struct Case {
    std::chrono::system_clock::time_point now;
    const char* partition;
    const char* cutoff;
  } cases[] = {
      {abfetchUTC(2026, 7, 15, 4), "2026-07-13", "07-14 15:00"},
      {abfetchUTC(2026, 12, 2, 4), "2026-11-30", "12-01 16:00"},
      {abfetchUTC(2027, 1, 2, 4), "2026-12-31", "01-01 16:00"},
  };
  for (const Case& c : cases) {
    const jsonstrict::Value got = datePayload(c.now, {});
    EXPECT_EQ(got["data_compassy_date"], c.partition);
    EXPECT_EQ(got["beijing_cutoff_display"], c.cutoff) << c.partition;
  }
}

TEST(AbfetchGetDateTest, DayOffsetsSkipNonPositive) {
  const auto now = abfetchUTC(2026, 12, 14, 2);
  const jsonstrict::Value got = datePayload(now, {8, 14, 0, -3});
  EXPECT_EQ(got["n_days_ago"], (jsonstrict::Value{{"8", "2026-12-06"}, {"14", "2026-11-30"}}));
  EXPECT_FALSE(datePayload(now, {0, -3}).contains("n_days_ago"));
}

}  // namespace
}  // namespace sellbox::app::analysisbrief
