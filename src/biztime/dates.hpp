// Calendar dates and clock texts in China Standard Time, the fixed +08:00
// business zone (no daylight saving, no zone database),
// and the date-anchor payload of the `get-date` commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonstrict/json.hpp"

namespace sellbox::biztime {

using ChatInstant = std::chrono::system_clock::time_point;

// The business zone's offset from UTC, +08:00 all year: the one home of it.
inline constexpr std::chrono::seconds kBusinessOffset{8 * 3600};
inline constexpr std::int64_t kChatCSTOffsetSeconds = kBusinessOffset.count();
inline constexpr std::string_view kChatCSTZoneName = "CST";

// Wall-clock fields of an instant in CST. Weekday: 0 = Sunday .. 6 = Saturday.
struct ChatCSTClock {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t nanos = 0;
  int weekday = 4;
};

[[nodiscard]] ChatCSTClock chatCSTClock(ChatInstant t);
// Midnight CST of a calendar date; the date must be a real one.
[[nodiscard]] ChatInstant chatCSTMidnight(int year, int month, int day);
// The same CST wall-clock time `days` calendar days later (negative: earlier).
[[nodiscard]] ChatInstant chatCSTAddDays(ChatInstant t, std::int64_t days);
// "YYYY-MM-DD" of the instant's CST date.
[[nodiscard]] std::string chatCSTDateText(ChatInstant t);
// "YYYY-MM-DD HH:MM:SS" in CST (24-hour clock, fractions dropped).
[[nodiscard]] std::string chatCSTDateTimeText(ChatInstant t);
// The same of an instant in whole seconds, which reaches every four-digit
// year (the nanosecond clock ends in 2262).
[[nodiscard]] std::string chatCSTDateTimeText(std::chrono::sys_seconds t);
// The business clock text, the one writer of a stamp in the business zone:
// RFC 3339 at +08:00, "YYYY-MM-DDTHH:MM:SS+08:00", with a fraction of as
// many digits as it needs when there is one ("...:SS.25+08:00"). The seconds
// form takes any instant a record can hold; the clock form drops the
// fraction unless asked to keep it.
enum class ClockFraction { Dropped, Kept };
[[nodiscard]] std::string ClockText(std::int64_t unixSeconds, std::int32_t nanos = 0);
[[nodiscard]] std::string ClockText(ChatInstant t, ClockFraction fraction = ClockFraction::Dropped);
// "Monday" .. "Sunday" of the instant's CST date.
[[nodiscard]] std::string chatCSTWeekdayName(ChatInstant t);
// Whole milliseconds since the Unix epoch (fractions dropped toward -inf).
[[nodiscard]] std::int64_t chatUnixMillis(ChatInstant t);
[[nodiscard]] ChatInstant chatInstantFromUnixMillis(std::int64_t ms);
// Whether the milliseconds fit the nanosecond clock with room for the zone
// offset and day arithmetic (about years 1685 to 2255); others must not be
// given to chatInstantFromUnixMillis.
[[nodiscard]] bool chatUnixMillisRepresentable(std::int64_t ms);

// Midnight CST of exactly "YYYY-MM-DD" (four-digit year, two-digit month and
// day, an existing calendar day, nothing around it); nullopt otherwise.
[[nodiscard]] std::optional<ChatInstant> chatParseCSTDate(std::string_view text);

// The `get-date` payload for the instant: today, yesterday, seven and thirty
// days ago, weekday, timestamp_ms, lunar_date, lunar_ganzhi, current_time and,
// for a non-empty offset list, n_days_ago keyed by each distinct offset.
[[nodiscard]] jsonstrict::Value chatAnalysisDatePayload(ChatInstant t, const std::vector<std::int64_t>& offsets);

}  // namespace sellbox::biztime
