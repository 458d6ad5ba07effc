/*
 * Converts between RFC 3339 text and Unix seconds by integer calendar arithmetic, with no time
 * zone data needed for a given offset. Reading turns the written date into a day count and takes
 * the offset off; writing adds the offset and runs the day count backwards. The clock overloads
 * pass through the integer versions, so both share one set of rules. Only the local functions ask
 * the machine for its zone, through localtime_r.
 */
#include "strutil/rfc3339.hpp"

#include <cstdio>
#include <ctime>

namespace sellbox::strutil {
namespace {

constexpr std::int64_t kRfcSecondsPerDay = 86400;

// Days since 1970-01-01. Years are counted from March, so a leap day comes last and does not shift
// the months before it; 400 such years always hold 146097 days. For 1970-01-01, y becomes 1969,
// era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is 719468, which the final
// subtraction brings to 0.
std::int64_t rfcDaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  // Integer division cuts toward zero, so negative years are shifted to round down. January of
  // year 0 has y = -1, giving era -1 and yoe 399 rather than a negative yoe.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before it: 0, 31, 61, 92
  // and so on.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// `m` must already be 1 to 12, because it indexes the table. 2000 is a leap year, 1900 is not.
unsigned rfcDaysIn(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

bool rfcDigit(char c) { return c >= '0' && c <= '9'; }

// The caller must have checked that these positions exist and hold digits; nothing is checked
// here.
unsigned rfcNum(std::string_view s, std::size_t at, std::size_t n) {
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + static_cast<unsigned>(s[at + i] - '0');
  return v;
}

}  // namespace

std::optional<std::chrono::year_month_day> ParseISODate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!rfcDigit(s[i])) return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(rfcNum(s, 0, 4))},
                                        std::chrono::month{rfcNum(s, 5, 2)}, std::chrono::day{rfcNum(s, 8, 2)}};
  // Digits alone let through month 13 or 30 February; ok() refuses them.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::expected<RFC3339Instant, RFC3339Error> ParseRFC3339(std::string_view s, bool lowerCaseAllowed) {
  const auto shape = [] { return RFC3339Error{}; };
  const auto range = [](std::string reason) {
    return std::unexpected(RFC3339Error{RFC3339Error::Kind::Range, std::move(reason)});
  };
  // Nineteen characters of date and time plus at least one for the zone. This also keeps the fixed
  // indexes below, s[19] included, inside the text.
  if (s.size() < 20) return std::unexpected(shape());
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!rfcDigit(s[i])) return std::unexpected(shape());
  }
  const bool tee = s[10] == 'T' || (lowerCaseAllowed && s[10] == 't');
  if (s[4] != '-' || s[7] != '-' || !tee || s[13] != ':' || s[16] != ':') return std::unexpected(shape());
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    const std::size_t fracBegin = pos;
    while (pos < s.size() && rfcDigit(s[pos])) ++pos;
    if (pos == fracBegin) return std::unexpected(shape());
    // Nine places are always filled, with zeros for missing digits, so ".5" gives 500000000. Later
    // digits are cut, not rounded, and the value stays below one billion, which fits 32 bits.
    for (std::size_t i = 0; i < 9; ++i) {
      nanos = nanos * 10 + (fracBegin + i < pos ? s[fracBegin + i] - '0' : 0);
    }
  }
  std::int32_t offset = 0;
  // The zone is everything left over and must match in full, so trailing text fails as a shape
  // error.
  const std::string_view zone = s.substr(pos);
  if (zone == "Z" || (lowerCaseAllowed && zone == "z")) {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && rfcDigit(zone[1]) && rfcDigit(zone[2]) &&
             zone[3] == ':' && rfcDigit(zone[4]) && rfcDigit(zone[5])) {
    const unsigned hh = rfcNum(zone, 1, 2);
    const unsigned mm = rfcNum(zone, 4, 2);
    // The offset is checked before the date fields, so a text wrong in both reports the offset.
    if (hh >= 24) return range("time zone offset hour out of range");
    if (mm >= 60) return range("time zone offset minute out of range");
    offset = static_cast<std::int32_t>(hh * 3600 + mm * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::unexpected(shape());
  }
  const std::int64_t year = rfcNum(s, 0, 4);
  const unsigned month = rfcNum(s, 5, 2);
  const unsigned day = rfcNum(s, 8, 2);
  const unsigned hour = rfcNum(s, 11, 2);
  const unsigned minute = rfcNum(s, 14, 2);
  const unsigned second = rfcNum(s, 17, 2);
  if (month < 1 || month > 12) return range("month out of range");
  // Must follow the month check, since rfcDaysIn uses the month as an index.
  if (day < 1 || day > rfcDaysIn(year, month)) return range("day out of range");
  if (hour > 23) return range("hour out of range");
  if (minute > 59) return range("minute out of range");
  // A leap second written as 60 is refused too.
  if (second > 59) return range("second out of range");
  RFC3339Instant t;
  // The fields are local time, so the offset is subtracted to reach UTC: 08:30 at +08:00 is
  // 00:30Z.
  t.UnixSeconds = rfcDaysFromCivil(year, month, day) * kRfcSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  t.Nanos = nanos;
  t.OffsetSeconds = offset;
  return t;
}

// `nanos` counts forward from the second, 0 to 999999999, also for instants before 1970.
std::string FormatRFC3339(std::int64_t unixSeconds, std::int32_t nanos, std::int32_t offsetSeconds) {
  const std::int64_t local = unixSeconds + offsetSeconds;
  std::int64_t days = local / kRfcSecondsPerDay;
  std::int64_t secs = local % kRfcSecondsPerDay;
  // The remainder of a negative count is negative, so a day is borrowed. -1 becomes day -1, second
  // 86399: 1969-12-31T23:59:59Z.
  if (secs < 0) {
    secs += kRfcSecondsPerDay;
    --days;
  }
  // From here to the year, the steps of rfcDaysFromCivil are undone; both must keep the same
  // March-based years and the same 719468 shift.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. Day 1460 of an era, the 29 February closing
  // its fourth year, gives 1459 / 365 = 3; undivided by this correction it would land in year 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverse of the month formula: day 31 gives (155 + 2) / 153 = 1, which is April, and the day
  // comes out as 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a March-based year, so they belong to the next calendar year.
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(year), month,
                        day, static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                        static_cast<long long>(secs % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  // The nonzero test also guarantees that the trimming loop stops at a digit: 120000000 becomes
  // ".12".
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(nanos));
    std::string fraction(buf);
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  if (offsetSeconds == 0) return out + "Z";
  const std::int32_t abs = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", offsetSeconds < 0 ? '-' : '+', static_cast<int>(abs / 3600),
                    static_cast<int>(abs / 60 % 60));
  return out + std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::chrono::system_clock::time_point> ParseRFC3339Time(std::string_view text) {
  auto t = ParseRFC3339(text);
  if (!t) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(t->UnixSeconds) + std::chrono::nanoseconds(t->Nanos)));
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t, std::int32_t offsetSeconds, bool wholeSeconds) {
  // Floor, not truncation, keeps the fraction positive before 1970: -0.25 s becomes second -1 plus
  // 750000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  return FormatRFC3339(secs.time_since_epoch().count(), wholeSeconds ? 0 : static_cast<std::int32_t>(nanos),
                       offsetSeconds);
}

std::string FormatRFC3339Local(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  long offset = 0;  // UTC when the zone cannot be read
  // The offset is the one in force at this instant, so daylight saving is followed.
  if (::localtime_r(&secs, &local) != nullptr) offset = local.tm_gmtoff;
  return FormatRFC3339(t, static_cast<std::int32_t>(offset), true);
}

std::string FormatLocalTime(std::int64_t unixSeconds, const char* pattern) {
  const auto secs = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  if (::localtime_r(&secs, &local) == nullptr) return {};
  char buf[128];
  // strftime returns 0 when the text and its terminator do not fit the buffer, so an overlong
  // result comes back as "".
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &local);
  return std::string(buf, n);
}

std::string FormatLocalTime(std::chrono::system_clock::time_point t, const char* pattern) {
  return FormatLocalTime(static_cast<std::int64_t>(std::chrono::system_clock::to_time_t(t)), pattern);
}

}  // namespace sellbox::strutil
