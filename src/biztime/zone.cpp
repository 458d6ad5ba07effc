// Time zones read from TZif data: the TZif reader, the POSIX TZ rule string that covers times past the last
// transition, and the offset and local-to-UTC conversions the business calendar is built on.
// The business zone and the Pacific zone are compiled in, so they never depend on the machine; any other zone is
// read from /usr/share/zoneinfo by a name checked to stay inside it. A wall time skipped by a jump maps forward.
#include "biztime/zone.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "biztime/biztime.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::biztime {

namespace zone_internal {
// The size is carried beside the data because TZif contains zero bytes, so the length cannot be
// found as for a C string.
extern const char kBusinessZoneTZif[];
extern const std::size_t kBusinessZoneTZifSize;
extern const char kPacificZoneTZif[];
extern const std::size_t kPacificZoneTZifSize;
}  // namespace zone_internal

namespace {

constexpr std::string_view kZoneDir = "/usr/share/zoneinfo/";
constexpr std::int64_t kDay = 86400;

// Plain ASCII tests: unlike the <cctype> functions they do not depend on the locale and accept a
// negative char.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ---- TZ rule strings -------------------------------------------------------

class RuleParser {
 public:
  // Keeps only a view, so the text has to outlive the parser.
  explicit RuleParser(std::string_view text) : s_(text) {}

  // Reads the string strictly left to right, each helper moving pos_ past what it accepted.
  // "CST-8" ends after the first offset with StdOffset 28800. "PST8PDT,M3.2.0,M11.1.0" gives
  // StdOffset -28800, then DSTOffset -25200 by the one-hour default, then the two dates.
  std::expected<ZoneRule, errors::Error> Parse() {
    ZoneRule rule;
    if (!name()) return fail("bad standard time name");
    auto std = offset(24);
    if (!std) return fail("bad standard time offset");
    rule.StdOffset = -*std;  // the string counts hours west of UTC
    if (done()) return rule;
    if (!name()) return fail("bad daylight saving time name");
    rule.HasDST = true;
    rule.DSTOffset = rule.StdOffset + 3600;
    // A comma here means the daylight offset was left out and the default stands.
    if (!done() && peek() != ',') {
      auto dst = offset(24);
      if (!dst) return fail("bad daylight saving time offset");
      rule.DSTOffset = -*dst;
    }
    // OffsetAt needs both dates once HasDST is set, so a daylight name alone is refused.
    if (done()) return fail("daylight saving time without a rule");
    // The short-circuit keeps the reading order: a date is parsed only after its comma was taken.
    if (!eat(',') || !date(rule.Start) || !eat(',') || !date(rule.End)) return fail("bad daylight saving time rule");
    if (!done()) return fail("unexpected text after the rule");
    return rule;
  }

 private:
  std::unexpected<errors::Error> fail(std::string_view why) const {
    return std::unexpected(errors::New(fmt::format("TZ rule {}: {}", strutil::Quote(s_), why)));
  }
  bool done() const { return pos_ >= s_.size(); }
  // Returning '\0' at the end makes the digit, letter and eat tests fail there, so callers need no
  // separate bounds check.
  char peek() const { return done() ? '\0' : s_[pos_]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // Three or more letters, or "<...>" with letters, digits, "+" and "-".
  bool name() {
    std::size_t from = pos_;
    if (eat('<')) {
      while (!done() && (isAlpha(peek()) || isDigit(peek()) || peek() == '+' || peek() == '-')) ++pos_;
      // from still points at the "<", hence the extra 1. "<+08>" has three characters inside and
      // passes.
      if (pos_ - from - 1 < 3) return false;
      return eat('>');
    }
    while (!done() && isAlpha(peek())) ++pos_;
    return pos_ - from >= 3;
  }

  std::optional<int> number(int max) {
    if (!isDigit(peek())) return std::nullopt;
    int value = 0;
    while (isDigit(peek())) {
      value = value * 10 + (s_[pos_++] - '0');
      // Checked after every digit, so a long run of digits is refused before the value can
      // overflow.
      if (value > max) return std::nullopt;
    }
    return value;
  }

  // [+-]hh[:mm[:ss]] in seconds.
  std::optional<std::int64_t> offset(int maxHours) {
    // The sign covers the whole offset, not just the hours: "-3:30" gives -(10800 + 1800) =
    // -12600.
    int sign = 1;
    if (eat('-')) sign = -1;
    else eat('+');
    auto h = number(maxHours);
    if (!h) return std::nullopt;
    std::int64_t seconds = *h * 3600;
    if (eat(':')) {
      auto m = number(59);
      if (!m) return std::nullopt;
      seconds += *m * 60;
      if (eat(':')) {
        auto sec = number(59);
        if (!sec) return std::nullopt;
        seconds += *sec;
      }
    }
    return sign * seconds;
  }

  // Reads one of three forms and leaves d.Day with a meaning that depends on d.Form: 1..365 for J,
  // 0..365 for a bare number, and a weekday 0..6 with Sunday as 0 for M.
  bool date(ZoneRule::Date& d) {
    using Kind = ZoneRule::Date::Kind;
    if (eat('J')) {
      auto n = number(365);
      if (!n || *n < 1) return false;
      d.Form = Kind::Julian;
      d.Day = *n;
    } else if (eat('M')) {
      auto m = number(12);
      if (!m || *m < 1 || !eat('.')) return false;
      auto w = number(5);
      if (!w || *w < 1 || !eat('.')) return false;
      auto wd = number(6);
      if (!wd) return false;
      d.Form = Kind::MonthWeekDay;
      d.Month = *m;
      d.Week = *w;
      d.Day = *wd;
    } else {
      auto n = number(365);
      if (!n) return false;
      d.Form = Kind::DayOfYear;
      d.Day = *n;
    }
    // Without a "/time" part the change happens at 02:00 local time.
    d.Time = 7200;
    if (eat('/')) {
      // Up to 167 hours and possibly negative, so the moment may fall on a day other than the one
      // named.
      auto t = offset(167);
      if (!t) return false;
      d.Time = *t;
    }
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

std::int64_t daysFromEpoch(int y, unsigned m, unsigned d) {
  return date::sys_days{date::year{y} / date::month{m} / date::day{d}}.time_since_epoch().count();
}

// Seconds from local midnight of 1 January of `year` to the rule's moment.
std::int64_t ruleSeconds(const ZoneRule::Date& d, int year) {
  using Kind = ZoneRule::Date::Kind;
  // Whether 29 February exists matters to the J form below, which never counts it.
  const bool leap = date::year{year}.is_leap();
  std::int64_t day = 0;
  switch (d.Form) {
    case Kind::Julian:
      // J60 is 1 March in every year: zero-based day 59 in a common year, and 60 in a leap year
      // thanks to the added 1.
      day = d.Day - 1 + ((leap && d.Day >= 60) ? 1 : 0);
      break;
    case Kind::DayOfYear:
      day = d.Day;
      break;
    case Kind::MonthWeekDay: {
      const auto month = date::month{static_cast<unsigned>(d.Month)};
      const date::sys_days first{date::year{year} / month / date::day{1}};
      const auto firstWeekday = static_cast<int>(date::weekday{first}.c_encoding());
      // Zero-based day of the month. For M3.2.0 in 2024, 1 March is a Friday (5), so the first
      // Sunday is at (0 - 5 + 7) % 7 = 2 and the second at 9, which is 10 March.
      std::int64_t dom = (d.Day - firstWeekday + 7) % 7 + 7 * (d.Week - 1);
      const std::int64_t length = static_cast<unsigned>((date::year{year} / month / date::last).day());
      while (dom >= length) dom -= 7;  // week 5 means the last such day
      // Turns the day of the month into a day of the year; for 10 March 2024 that is 69.
      day = (first.time_since_epoch().count() + dom) - daysFromEpoch(year, 1, 1);
      break;
    }
  }
  return day * kDay + d.Time;
}

// ---- TZif ------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool Take(std::size_t n, std::string_view& out) {
    // Compares with what is left rather than adding n to pos_, so a huge n cannot wrap around.
    // pos_ never passes the end, and a failed call leaves both it and `out` as they were.
    if (data_.size() - pos_ < n) return false;
    out = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  std::string_view Rest() const { return data_.substr(pos_); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

std::int64_t bigEndian(std::string_view bytes) {
  // Collected unsigned so that the shifts are well defined for negative values too.
  std::uint64_t v = 0;
  for (char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  const auto bits = bytes.size() * 8;
  // A 4-byte FF FF 8F 80 becomes -28800 this way. Eight bytes already fill the value, and skipping
  // them avoids a shift by 64, which is undefined.
  if (bits < 64 && (v >> (bits - 1)) != 0) v |= ~std::uint64_t{0} << bits;  // sign-extend
  return static_cast<std::int64_t>(v);
}

struct Header {
  char version = 0;
  std::uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;

  // Size of the block after a header, with times of 4 or 8 bytes. A type record takes 6 bytes
  // (offset, daylight flag, name index), and a leap second record takes a time plus a 4-byte
  // correction.
  std::size_t DataSize(std::size_t timeSize) const {
    return std::size_t{timecnt} * timeSize + timecnt + std::size_t{typecnt} * 6 + charcnt +
           std::size_t{leapcnt} * (timeSize + 4) + isstdcnt + isutcnt;
  }
};

std::optional<Header> readHeader(Reader& r) {
  std::string_view raw;
  // 44 bytes: the four-letter mark, one version byte, 15 reserved bytes and six 4-byte counts,
  // which is why the counts start at 20.
  if (!r.Take(44, raw) || raw.substr(0, 4) != "TZif") return std::nullopt;
  Header h;
  h.version = raw[4];
  // In the order the counts have in the file, which is not the order of the data that follows.
  std::array<std::uint32_t*, 6> counts{&h.isutcnt, &h.isstdcnt, &h.leapcnt, &h.timecnt, &h.typecnt, &h.charcnt};
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const std::int64_t v = bigEndian(raw.substr(20 + 4 * i, 4));
    // A count with its top bit set comes out of bigEndian negative and is refused too. The cap
    // keeps the size sums small.
    if (v < 0 || v > (1 << 20)) return std::nullopt;  // sizes no real zone comes near
    *counts[i] = static_cast<std::uint32_t>(v);
  }
  // At least one type must exist, because Zone::OffsetAt falls back to the first one.
  if (h.typecnt == 0 || h.charcnt == 0) return std::nullopt;
  if ((h.isutcnt != 0 && h.isutcnt != h.typecnt) || (h.isstdcnt != 0 && h.isstdcnt != h.typecnt)) return std::nullopt;
  return h;
}

}  // namespace

std::expected<ZoneRule, errors::Error> ParseZoneRule(std::string_view text) { return RuleParser(text).Parse(); }

std::int64_t ZoneRule::OffsetAt(std::int64_t utc) const {
  if (!HasDST) return StdOffset;
  // The year is taken from the local date in standard time, so near New Year the rule is applied
  // for the year the zone is in and not the UTC year.
  const auto localDay = date::floor<date::days>(date::sys_seconds{std::chrono::seconds{utc + StdOffset}});
  const int year = static_cast<int>(date::year_month_day{localDay}.year());
  const std::int64_t yearStart = daysFromEpoch(year, 1, 1) * kDay;
  // Start is written in standard time, end in daylight saving time.
  const std::int64_t start = yearStart + ruleSeconds(Start, year) - StdOffset;
  const std::int64_t end = yearStart + ruleSeconds(End, year) - DSTOffset;
  // When start comes after end within the year, as in southern zones, daylight time runs across
  // New Year, so it is everything outside the stretch from end to start.
  const bool dst = start < end ? (utc >= start && utc < end) : !(utc >= end && utc < start);
  return dst ? DSTOffset : StdOffset;
}

std::expected<Zone, errors::Error> Zone::Parse(std::string name, std::string_view tzif) {
  const std::string label = fmt::format("zone {}", strutil::Quote(name));
  // Prefixes the zone's name to every reason, so the label is built before `name` is moved into
  // the zone.
  auto fail = [&](std::string_view why) { return std::unexpected(errors::New(fmt::format("{}: {}", label, why))); };
  Reader r(tzif);
  auto header = readHeader(r);
  if (!header) return fail("not TZif data or a bad header");
  std::size_t timeSize = 4;
  if (header->version != '\0') {
    // Version 2 and later repeat the data with 64-bit times after the first
    // block; only that copy is read.
    std::string_view skipped;
    // The first block always uses 4-byte times, so its size is computed with 4 even though the
    // second copy uses 8.
    if (!r.Take(header->DataSize(4), skipped)) return fail("truncated TZif data");
    header = readHeader(r);
    if (!header) return fail("bad second TZif header");
    timeSize = 8;
  }
  std::string_view times, indices, types, chars, rest;
  // The takes follow the file's layout and must stay in this order. The last one steps over the
  // leap second and indicator data, which is not used, so that the reader stands at the footer.
  if (!r.Take(header->timecnt * timeSize, times) || !r.Take(header->timecnt, indices) ||
      !r.Take(header->typecnt * 6, types) || !r.Take(header->charcnt, chars) ||
      !r.Take(header->DataSize(timeSize) - (times.size() + indices.size() + types.size() + chars.size()), rest))
    return fail("truncated TZif data");

  Zone zone;
  zone.name_ = std::move(name);
  for (std::size_t i = 0; i < header->timecnt; ++i) {
    const std::int64_t t = bigEndian(times.substr(i * timeSize, timeSize));
    // Strictly rising times are what the binary search in OffsetAt relies on.
    if (!zone.times_.empty() && t <= zone.times_.back()) return fail("transition times out of order");
    // char may be signed, so an index above 127 would otherwise turn negative.
    const auto type = static_cast<std::uint8_t>(indices[i]);
    // Checked here so that OffsetAt can index offsets_ without a check of its own.
    if (type >= header->typecnt) return fail("transition to a missing type");
    zone.times_.push_back(t);
    zone.index_.push_back(type);
  }
  for (std::size_t i = 0; i < header->typecnt; ++i) {
    const std::string_view info = types.substr(i * 6, 6);
    const std::int64_t offset = bigEndian(info.substr(0, 4));
    // Accepts offsets strictly between -25 and +26 hours.
    if (offset <= -25 * 3600 || offset >= 26 * 3600) return fail("offset out of range");
    // The name index is validated although the names are not kept in the zone.
    if (static_cast<unsigned char>(info[5]) >= header->charcnt) return fail("bad designation index");
    zone.offsets_.push_back(offset);
  }

  if (timeSize == 8) {
    const std::string_view footer = r.Rest();
    // The search starts at 1 because position 0 holds the newline that opens the footer.
    const auto close = footer.find('\n', 1);
    if (footer.empty() || footer.front() != '\n' || close == std::string_view::npos)
      return fail("missing TZ rule footer");
    // An empty rule text is valid: rule_ stays unset and the last transition's offset holds from
    // then on.
    if (const std::string_view text = footer.substr(1, close - 1); !text.empty()) {
      auto rule = ParseZoneRule(text);
      if (!rule) return std::unexpected(errors::Wrapf(label, rule.error()));
      zone.rule_ = *rule;
    }
  }
  return zone;
}

std::int64_t Zone::OffsetAt(std::int64_t utc) const {
  // From the last transition onward the rule decides, if there is one. Without it the code goes on
  // to the search below, which then yields the last transition's type.
  if (times_.empty() || utc >= times_.back()) {
    if (rule_) return rule_->OffsetAt(utc);
    if (times_.empty()) return offsets_.front();
  }
  // Before the first transition the first type holds.
  const auto it = std::upper_bound(times_.begin(), times_.end(), utc);
  // upper_bound finds the first transition later than utc, so one at exactly utc is already in
  // force and the entry before the iterator applies.
  if (it == times_.begin()) return offsets_.front();
  return offsets_[index_[static_cast<std::size_t>(it - times_.begin()) - 1]];
}

std::int64_t Zone::ToUTC(std::int64_t local) const {
  // Offsets that can hold near this wall-clock time; any transition within a
  // day either side shows in them.
  std::array<std::int64_t, 3> candidates{OffsetAt(local - kDay), OffsetAt(local), OffsetAt(local + kDay)};
  std::optional<std::int64_t> best;
  for (std::int64_t offset : candidates) {
    const std::int64_t utc = local - offset;
    // An offset counts only if it is really in force at the instant it leads to. When clocks go
    // back, two candidates pass and the earlier instant wins: 01:30 on 3 November 2024 in Los
    // Angeles gives 08:30 UTC, not 09:30.
    if (OffsetAt(utc) == offset && (!best || utc < *best)) best = utc;
  }
  if (best) return *best;
  // Skipped by a forward jump: the first instant whose wall clock passed it.
  auto [small, large] = std::minmax_element(candidates.begin(), candidates.end());
  // These bounds enclose the jump. For 02:30 on 10 March 2024 in Los Angeles the offsets are -8 h
  // and -7 h, so the search runs from 09:30 to 10:30 UTC.
  std::int64_t lo = local - *large, hi = local - *small;
  while (lo < hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    // Before the jump the wall clock is still behind `local`, after it ahead. In that example
    // 09:45 UTC reads 01:45 and 10:00 UTC reads 03:00, so the search ends at 10:00 UTC, the moment
    // of the jump.
    if (mid + OffsetAt(mid) > local) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

std::expected<Zone, errors::Error> LoadZone(std::string_view name) {
  const bool allowed = std::all_of(name.begin(), name.end(), [](char c) {
    return isAlpha(c) || isDigit(c) || c == '_' || c == '+' || c == '-' || c == '/';
  });
  // Runs before anything else, so a refused name reaches neither the built-in zones nor the file
  // system. all_of is true for an empty name, which is why emptiness is tested separately.
  if (name.empty() || name.front() == '/' || strutil::Contains(name, "..") || !allowed)
    return std::unexpected(errors::New(fmt::format("invalid zone name {}", strutil::Quote(name))));
  if (name == kBusinessTimezone) {
    // Parsed once, on first use; the language makes this initialisation safe across threads, and
    // later calls return a copy of the same result.
    static const auto business = Zone::Parse(
        std::string(kBusinessTimezone),
        std::string_view(zone_internal::kBusinessZoneTZif, zone_internal::kBusinessZoneTZifSize));
    return business;
  }
  if (name == kPacificTimezone) {
    static const auto pacific = Zone::Parse(
        std::string(kPacificTimezone),
        std::string_view(zone_internal::kPacificZoneTZif, zone_internal::kPacificZoneTZifSize));
    return pacific;
  }
  // Read and parsed again on every call, unlike the two built-in zones.
  auto data = pathutils::ReadFile(std::string(kZoneDir) + std::string(name));
  if (!data) return std::unexpected(errors::Wrapf(fmt::format("zone {}", strutil::Quote(name)), data.error()));
  return Zone::Parse(std::string(name), *data);
}

}  // namespace sellbox::biztime
