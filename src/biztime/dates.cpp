/*
 * Converts between instants and China Standard Time by shifting an instant eight hours and then
 * reading its calendar fields as though it were UTC. Everything that prints a date goes through
 * the same field split, while the way back from a calendar date subtracts the offset again.
 * Instants passed between the functions are always unshifted; only the field split ever sees a
 * shifted one. The payload builder combines these texts with the lunar calendar so that all its
 * values describe a single instant.
 */
#include "biztime/dates.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <array>

#include "biztime/lunar.hpp"
#include "strutil/rfc3339.hpp"

namespace sellbox::biztime {
namespace {

using namespace std::chrono;

// Indexed by the weekday field, so Sunday has to stay first.
constexpr std::array<const char*, 7> kDatesWeekdayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                           "Thursday", "Friday", "Saturday"};

// The wall-clock fields of a CST wall-clock time since 1970-01-01 00:00 CST.
template <class Duration>
ChatCSTClock datesClock(sys_time<Duration> local) {
  // Rounding toward minus infinity keeps the time of day non-negative before 1970: one second
  // before the epoch gives day -1 and 23:59:59, where truncation would give day 0 and a negative
  // time.
  const sys_days day = floor<days>(local);
  const year_month_day ymd(day);
  const Duration inDay = local - day;
  const hh_mm_ss<Duration> hms(inDay);
  ChatCSTClock c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(hms.hours().count());
  c.minute = static_cast<int>(hms.minutes().count());
  c.second = static_cast<int>(hms.seconds().count());
  // Zero when the instant came in whole seconds.
  c.nanos = duration_cast<nanoseconds>(hms.subseconds()).count();
  c.weekday = static_cast<int>(weekday(day).c_encoding());
  return c;
}

std::string datesDateTimeText(const ChatCSTClock& c) {
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

}  // namespace

// The cast gives one nanosecond type whatever tick the platform's system clock uses.
ChatCSTClock chatCSTClock(ChatInstant t) { return datesClock(time_point_cast<nanoseconds>(t) + kBusinessOffset); }

// Nothing here checks the date, so callers pass one already known to exist, as chatParseCSTDate
// does after parsing.
ChatInstant chatCSTMidnight(int y, int m, int d) {
  const sys_days day{year{y} / month{static_cast<unsigned>(m)} / std::chrono::day{static_cast<unsigned>(d)}};
  // Midnight at +08:00 comes eight hours before midnight UTC, so 1970-01-01 gives -28800 seconds.
  return ChatInstant(duration_cast<ChatInstant::duration>(day.time_since_epoch() - seconds(kChatCSTOffsetSeconds)));
}

ChatInstant chatCSTAddDays(ChatInstant t, std::int64_t n) {
  // A fixed offset has no daylight saving, so a calendar day is always 24 h.
  return t + duration_cast<ChatInstant::duration>(hours(24) * n);
}

std::string chatCSTDateText(ChatInstant t) {
  const ChatCSTClock c = chatCSTClock(t);
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

std::string chatCSTDateTimeText(ChatInstant t) { return datesDateTimeText(chatCSTClock(t)); }

// The sum stays in whole seconds; going through ChatInstant would overflow for late years on a
// nanosecond clock.
std::string chatCSTDateTimeText(sys_seconds t) { return datesDateTimeText(datesClock(t + kBusinessOffset)); }

std::string ClockText(std::int64_t unixSeconds, std::int32_t nanos) {
  return strutil::FormatRFC3339(unixSeconds, nanos, static_cast<std::int32_t>(kChatCSTOffsetSeconds));
}

std::string ClockText(ChatInstant t, ClockFraction fraction) {
  return strutil::FormatRFC3339(t, static_cast<std::int32_t>(kChatCSTOffsetSeconds),
                                /*wholeSeconds=*/fraction == ClockFraction::Dropped);
}

std::string chatCSTWeekdayName(ChatInstant t) { return kDatesWeekdayNames[chatCSTClock(t).weekday]; }

// For times before the epoch the floor matters: one nanosecond before it gives -1, not 0.
std::int64_t chatUnixMillis(ChatInstant t) { return floor<milliseconds>(t.time_since_epoch()).count(); }

ChatInstant chatInstantFromUnixMillis(std::int64_t ms) {
  return ChatInstant(duration_cast<ChatInstant::duration>(milliseconds(ms)));
}

bool chatUnixMillisRepresentable(std::int64_t ms) {
  // 9.0e12 ms is 9.0e18 ns, against a 64-bit limit of about 9.22e18. That leaves roughly 2,580
  // days for the offset and day shifts.
  constexpr std::int64_t kLimit = 9'000'000'000'000;
  return ms >= -kLimit && ms <= kLimit;
}

std::optional<ChatInstant> chatParseCSTDate(std::string_view text) {
  auto ymd = strutil::ParseISODate(text);
  if (!ymd) return std::nullopt;
  return chatCSTMidnight(static_cast<int>(ymd->year()), static_cast<int>(static_cast<unsigned>(ymd->month())),
                         static_cast<int>(static_cast<unsigned>(ymd->day())));
}

jsonstrict::Value chatAnalysisDatePayload(ChatInstant t, const std::vector<std::int64_t>& offsets) {
  const ChatLunarDate lunar = chatAnalysisLunar(t);
  const std::string lunarText = chatLunarDateText(lunar);
  // Taken from the lunar year, not the Gregorian one: 16 February 2026 still belongs to lunar 2025
  // and is a snake year.
  const std::string ganzhi = chatAnalysisGanzhiYear(lunar.year);
  const std::string weekday = chatCSTWeekdayName(t);
  jsonstrict::Value out = jsonstrict::Value::object();
  out["today"] = chatCSTDateText(t);
  out["yesterday"] = chatCSTDateText(chatCSTAddDays(t, -1));
  out["seven_days_ago"] = chatCSTDateText(chatCSTAddDays(t, -7));
  out["thirty_days_ago"] = chatCSTDateText(chatCSTAddDays(t, -30));
  out["weekday"] = weekday;
  // Written as text, so readers of the payload must expect a string here and not a number.
  out["timestamp_ms"] = std::to_string(chatUnixMillis(t));
  out["lunar_date"] = lunarText;
  out["lunar_ganzhi"] = ganzhi;
  out["current_time"] = fmt::format("{} {} 农历{} {}", chatCSTDateTimeText(t), weekday, lunarText, ganzhi);
  if (!offsets.empty()) {
    jsonstrict::Value ago = jsonstrict::Value::object();
    // A repeated offset writes the same value to the same key again. The sign is flipped, so -2
    // means two days ahead.
    for (std::int64_t n : offsets) ago[std::to_string(n)] = chatCSTDateText(chatCSTAddDays(t, -n));
    out["n_days_ago"] = std::move(ago);
  }
  return out;
}

}  // namespace sellbox::biztime
