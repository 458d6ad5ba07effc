// The business time windows of tool calls: a preset or explicit start and end, resolved against "now" in a zone
// (Asia/Shanghai unless told), checked against the tool's time profile and mapped onto the parameters it takes.
// A profile (im-conversation, data-compass, ads-report, generic) is named or inferred from a tool's parameter
// names, and decides the fields the window is written into, its maximum span and whether it may reach the future.
#include "biztime/biztime.hpp"

#include "biztime/zone.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "biztime/reasons.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::biztime {
namespace {

using Json = nlohmann::ordered_json;
using Micros = std::chrono::microseconds;
using Instant = date::sys_time<Micros>;

// Both ends are absolute instants, already free of any zone. Nothing here keeps start before end;
// Resolve checks that once the window is built.
struct Window {
  Instant start;
  Instant end;
};

// All failures of this module share one reason, and the subreason tells them apart for a program
// reading the error.
errors::Error validation(std::string message, std::string subreason, std::string hint) {
  return errors::NewValidation(std::move(message), {errors::WithReason(reasons::kInvalidParameterValue),
                                                    errors::WithSubreason(std::move(subreason)),
                                                    errors::WithHint(std::move(hint))});
}

// A value of blanks counts as empty, and the winner is returned trimmed, as a copy that does not
// depend on the arguments' storage.
std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view trimmed = strutil::TrimSpace(v);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

// Every profile starts from these defaults and adds its own fields. The field names stay empty
// here, and payload writes no parameter for an empty name.
TimeProfile baseProfile(std::string name) {
  TimeProfile p;
  p.Name = std::move(name);
  p.Timezone = std::string(kBusinessTimezone);
  p.MaxWindow = "30d";
  p.AllowFuture = false;
  // This list is what callers are told; resolveWindow has its own comparisons and does not read
  // it. A new preset has to be added in both places.
  p.AcceptedPresets = {"today", "yesterday", "last-7d", "last-30d"};
  p.DefaultPreset = "last-7d";
  return p;
}

bool digitsAt(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  // The length is checked before a character is read. When a non-digit turns up later, out already
  // holds the digits before it, so callers use it only after a true result.
  if (pos + count > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "yyyy-MM-dd" at the start of s.
std::optional<date::year_month_day> parseDate(std::string_view s) {
  // Only the first ten characters are looked at, so a caller must check for itself what follows
  // the date.
  if (s.size() < 10) return std::nullopt;
  auto ymd = strutil::ParseISODate(s.substr(0, 10));
  if (!ymd) return std::nullopt;
  return date::year_month_day{date::year{static_cast<int>(ymd->year())}, date::month{static_cast<unsigned>(ymd->month())},
                              date::day{static_cast<unsigned>(ymd->day())}};
}

// "HH:mm:ss" at pos.
std::optional<std::chrono::seconds> parseClock(std::string_view s, std::size_t pos) {
  int h = 0, m = 0, sec = 0;
  // The order of the conditions matters: each index is compared with the length before the colon
  // at that place is read. Text after the seconds is not examined here.
  if (!digitsAt(s, pos, 2, h) || pos + 2 >= s.size() || s[pos + 2] != ':' || !digitsAt(s, pos + 3, 2, m) ||
      pos + 5 >= s.size() || s[pos + 5] != ':' || !digitsAt(s, pos + 6, 2, sec))
    return std::nullopt;
  // A leap second written as 60 is refused, as is hour 24.
  if (h > 23 || m > 59 || sec > 59) return std::nullopt;
  return std::chrono::hours{h} + std::chrono::minutes{m} + std::chrono::seconds{sec};
}

Instant inZone(const Zone& zone, date::local_time<Micros> local) {
  // The zone converts whole seconds, so the fraction is split off and added back afterwards.
  // Rounding down, not towards zero, keeps that fraction non-negative for times before 1970 as
  // well.
  const auto seconds = date::floor<std::chrono::seconds>(local);
  return Instant{std::chrono::seconds{zone.ToUTC(seconds.time_since_epoch().count())}} + (local - seconds);
}

// yyyy-MM-ddTHH:mm:ss[.fraction](Z|±hh:mm), to the microsecond.
std::optional<Instant> parseRFC3339(std::string_view s) {
  auto t = strutil::ParseRFC3339(s);
  if (!t) return std::nullopt;
  return Instant{std::chrono::seconds{t->UnixSeconds}} + Micros{t->Nanos / 1000};
}

std::optional<Instant> parseLocalDateTime(std::string_view s, const Zone& zone) {
  auto ymd = parseDate(s);
  // Nineteen characters are the date (10), one space and the clock (8), so the exact length also
  // rules out trailing text. It is tested before s[10], which a bare date does not have.
  if (!ymd || s.size() != 19 || s[10] != ' ') return std::nullopt;
  auto clock = parseClock(s, 11);
  if (!clock) return std::nullopt;
  return inZone(zone, date::local_days{*ymd} + *clock);
}

std::optional<Instant> parseLocalDate(std::string_view s, const Zone& zone) {
  auto ymd = parseDate(s);
  // A longer text is not a plain date and is refused here instead of being cut to its first ten
  // characters.
  if (!ymd || s.size() != 10) return std::nullopt;
  return inZone(zone, date::local_days{*ymd});
}

std::expected<Instant, errors::Error> parseNow(std::string_view text, const Zone& zone) {
  std::string_view trimmed = strutil::TrimSpace(text);
  // Blank text means the system clock. A given value replaces it, which makes a result repeatable.
  if (trimmed.empty()) return std::chrono::floor<Micros>(std::chrono::system_clock::now());
  if (auto t = parseRFC3339(trimmed)) return *t;
  // A bare date stands for the first moment of that day in the zone. With the preset "today" the
  // start then equals now, and Resolve rejects the window as empty.
  if (auto t = parseLocalDate(trimmed, zone)) return *t;
  return std::unexpected(validation("invalid --now value", "invalid_time", "Use RFC3339 or yyyy-MM-dd."));
}

// The three forms differ in length or separator, so at most one fits. Only RFC3339 carries its own
// offset; the other two are read as wall time in the given zone.
std::expected<Instant, errors::Error> parseTime(std::string_view text, const Zone& zone) {
  std::string_view trimmed = strutil::TrimSpace(text);
  if (auto t = parseRFC3339(trimmed)) return *t;
  if (auto t = parseLocalDateTime(trimmed, zone)) return *t;
  if (auto t = parseLocalDate(trimmed, zone)) return *t;
  return std::unexpected(validation("invalid time value " + std::string(trimmed), "invalid_time",
                                    "Use yyyy-MM-dd, yyyy-MM-dd HH:mm:ss, or RFC3339."));
}

std::expected<Window, errors::Error> resolveWindow(std::string_view preset, std::string_view start,
                                                   std::string_view end, Instant now, const Zone& zone) {
  // One explicit end is enough to leave the preset unread, even an unsupported one. Both are then
  // required: the blank one goes to parseTime, which has no default and reports an error.
  if (!strutil::TrimSpace(start).empty() || !strutil::TrimSpace(end).empty()) {
    auto s = parseTime(start, zone);
    if (!s) return std::unexpected(s.error());
    auto e = parseTime(end, zone);
    if (!e) return std::unexpected(e.error());
    return Window{*s, *e};
  }
  // "Today" is the calendar day in the zone, not in UTC. At 2024-05-09 17:00 UTC, Shanghai is 8
  // hours ahead, so the local time is 01:00 on 2024-05-10 and today is the 10th.
  const std::chrono::seconds offset{zone.OffsetAt(date::floor<std::chrono::seconds>(now).time_since_epoch().count())};
  const auto today = date::floor<date::days>(date::local_time<Micros>{(now + offset).time_since_epoch()});
  // Days are subtracted on the local calendar and each midnight is converted by itself, so it
  // stays a local midnight even if the zone's offset changed in between. Taking 24-hour steps from
  // an instant would not ensure that.
  const auto midnight = [&](int daysBack) { return inZone(zone, today - date::days{daysBack}); };
  const std::string name = strutil::Lower(strutil::TrimSpace(preset));
  // This preset alone runs up to now; the others stop at the last midnight and leave the current
  // day out. On 2024-05-10, "last-7d" covers 2024-05-03 00:00 to 2024-05-10 00:00.
  if (name == "today") return Window{midnight(0), now};
  if (name == "yesterday") return Window{midnight(1), midnight(0)};
  // The empty name is still possible: Resolve fills in the default only for a preset with no
  // characters, and one made of blanks becomes empty through the trimming above.
  if (name == "last-7d" || name.empty()) return Window{midnight(7), midnight(0)};
  if (name == "last-30d") return Window{midnight(30), midnight(0)};
  return std::unexpected(validation("unsupported time preset " + std::string(preset), "invalid_time_preset",
                                    "Use today, yesterday, last-7d, or last-30d."));
}

// A duration in the usual unit syntax: an optional sign, then one or more
// decimal numbers each followed by ns, us, µs, ms, s, m or h; "0" alone.
std::optional<Micros> parseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '-' || s.front() == '+') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, and it may have a sign. A sign with nothing
  // after it fails on the next test.
  if (s == "0") return Micros{0};
  if (s.empty()) return std::nullopt;
  double total = 0;  // nanoseconds
  while (!s.empty()) {
    std::size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    const std::string number(s.substr(0, i));
    // A missing number, a lone dot or a second dot ends the parse, so a text such as "h" or
    // "1.2.3s" is refused.
    if (number.empty() || number == "." || std::count(number.begin(), number.end(), '.') > 1) return std::nullopt;
    s.remove_prefix(i);
    // The unit reaches up to the next digit or dot, which is how "1h30m" splits into 1 h and 30 m.
    std::size_t u = 0;
    while (u < s.size() && !((s[u] >= '0' && s[u] <= '9') || s[u] == '.')) ++u;
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    // The micro sign exists as two characters, U+00B5 and the Greek letter U+03BC, and both UTF-8
    // spellings are accepted. A missing or unknown unit fails the whole text.
    double scale = 0;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else return std::nullopt;
    double value = 0;
    if (std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc()) return std::nullopt;
    // "1h30m" adds 3600e9 and 1800e9 nanoseconds, 5400e9 in all, which is returned as 5400000000
    // microseconds.
    total += value * scale;
  }
  // The limit lies just below the largest signed 64-bit count of nanoseconds and keeps the
  // conversion to an integer in range. What is left below a microsecond is cut off.
  if (total > 9.2e18) return std::nullopt;
  const auto micros = Micros{static_cast<std::int64_t>(total / 1e3)};
  return negative ? -micros : micros;
}

std::optional<Micros> parseWindow(std::string_view text) {
  const std::string s = strutil::Lower(strutil::TrimSpace(text));
  // Days are handled here because parseDuration has no such unit. They must be the whole text:
  // "1.5d" and "1d12h" are both refused.
  if (s.empty() || s.back() != 'd') return parseDuration(s);
  const std::string_view number = std::string_view(s).substr(0, s.size() - 1);
  // At most six digits keep the number within an int and the result within 64-bit microseconds.
  // "30d" becomes 2592000000000.
  if (number.empty() || number.size() > 6 || !std::all_of(number.begin(), number.end(), [](char c) {
        return c >= '0' && c <= '9';
      }))
    return std::nullopt;
  int days = 0;
  std::from_chars(number.data(), number.data() + number.size(), days);
  return std::chrono::duration_cast<Micros>(date::days{days});
}

std::string periodCode(Window w) {
  const double hours = std::chrono::duration<double, std::ratio<3600>>(w.end - w.start).count();
  // Part days are dropped before the comparison: 47 hours count as 1 day and give "1d", 7 days and
  // 23 hours still give "7d", and 8 days give "30d".
  const auto days = static_cast<std::int64_t>(std::trunc(hours / 24));
  if (days <= 1) return "1d";
  if (days <= 7) return "7d";
  return "30d";
}

// The offset is kept beside the wall time because the RFC3339 form has to print it, and it can
// differ between the two ends of a window.
struct Local {
  date::local_time<std::chrono::seconds> time;
  std::chrono::seconds offset;
};

Local localOf(Instant t, const Zone& zone) {
  // Fractions of a second are dropped here, so no formatted time shows them.
  const auto utc = date::floor<std::chrono::seconds>(t).time_since_epoch();
  const std::chrono::seconds offset{zone.OffsetAt(utc.count())};
  return {date::local_time<std::chrono::seconds>{utc + offset}, offset};
}

std::string formatDate(const Local& l) { return date::format("%Y-%m-%d", l.time); }
std::string formatDateTime(const Local& l) { return date::format("%Y-%m-%d %H:%M:%S", l.time); }
std::string formatRFC3339(const Local& l) {
  std::string out = date::format("%Y-%m-%dT%H:%M:%S", l.time);
  if (l.offset.count() == 0) return out + "Z";
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(l.offset).count();
  // The sign is taken off first, since division and remainder of a negative number would both be
  // negative. An offset of -210 minutes prints as "-03:30".
  const auto abs = minutes < 0 ? -minutes : minutes;
  return out + fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', abs / 60, abs % 60);
}

Json payload(const TimeProfile& profile, const Zone& zone, Window w) {
  // Dates are those of the end instants in the zone. A window that ends at midnight therefore has
  // as its endDate the day beginning at that moment.
  const Local start = localOf(w.start, zone);
  const Local end = localOf(w.end, zone);
  Json out = Json::object();
  out["profile"] = profile.Name;
  out["timezone"] = zone.Name();
  out["start"] = formatRFC3339(start);
  out["end"] = formatRFC3339(end);
  out["startDate"] = formatDate(start);
  out["endDate"] = formatDate(end);
  if (!profile.StartMillisField.empty())
    out[profile.StartMillisField] =
        std::chrono::floor<std::chrono::milliseconds>(w.start).time_since_epoch().count();
  // A count of zero means the profile has none, and the key is left out.
  if (profile.Count > 0) out["count"] = profile.Count;
  if (!profile.BeginDateTimeField.empty()) out[profile.BeginDateTimeField] = formatDateTime(start);
  if (!profile.EndDateTimeField.empty()) out[profile.EndDateTimeField] = formatDateTime(end);
  if (!profile.StatisticsTypeField.empty()) out[profile.StatisticsTypeField] = periodCode(w);
  return out;
}

}  // namespace

TimeProfile LookupProfile(std::string_view name) {
  // Names are compared without regard to case or outer blanks. One that is not recognised, or is
  // empty, falls through to the generic profile and raises no error.
  const std::string key = strutil::Lower(strutil::TrimSpace(name));
  if (key == "im" || key == "im-message" || key == "im-conversation") {
    TimeProfile p = baseProfile("im-conversation");
    p.Count = 100;
    p.StartMillisField = "limitTimeStamp";
    // MapsTo only describes the mapping for HintForTool. What is written follows from the field
    // names and the count above, so the two must be changed together.
    p.MapsTo = {"limitTimeStamp", "count", "startDate", "endDate"};
    return p;
  }
  if (key == "data-compass") {
    TimeProfile p = baseProfile("data-compass");
    p.StatisticsTypeField = "statisticsType";
    p.MapsTo = {"statisticsType", "startDate", "endDate"};
    return p;
  }
  if (key == "ads-report") {
    TimeProfile p = baseProfile("ads-report");
    p.BeginDateTimeField = "beginDateTime";
    p.EndDateTimeField = "endDateTime";
    p.MapsTo = {"beginDateTime", "endDateTime", "startDate", "endDate"};
    return p;
  }
  TimeProfile p = baseProfile("generic");
  p.MapsTo = {"startDate", "endDate"};
  return p;
}

std::optional<TimeProfile> InferProfile(std::span<const std::string> params) {
  const auto has = [&](std::string_view name) { return std::ranges::find(params, name) != params.end(); };
  // The order decides when several profiles fit: a tool with limitTimeStamp as well as startDate
  // and endDate gets the first profile. Names must match exactly, and a begin or end name without
  // its partner selects nothing.
  if (has("limitTimeStamp")) return LookupProfile("im-conversation");
  if (has("statisticsType")) return LookupProfile("data-compass");
  if (has("beginDateTime") && has("endDateTime")) return LookupProfile("ads-report");
  if (has("startDate") && has("endDate")) return LookupProfile("generic");
  return std::nullopt;
}

std::expected<nlohmann::ordered_json, errors::Error> Resolve(std::string_view profileName, std::string_view preset,
                                                             std::string_view start, std::string_view end,
                                                             std::string_view nowText, std::string_view timezone) {
  const TimeProfile profile = LookupProfile(profileName);
  // The caller's zone comes first, then the profile's, then the built-in one. It must be loaded
  // before anything else, because now, bare dates and presets are all read in it.
  const std::string zoneName = firstNonEmpty({timezone, profile.Timezone, kBusinessTimezone});
  auto loaded = LoadZone(zoneName);
  if (!loaded)
    return std::unexpected(validation(fmt::format("invalid timezone {}", strutil::Quote(timezone)), "invalid_timezone",
                                      "Use an IANA timezone such as Asia/Shanghai."));
  const Zone& zone = *loaded;

  auto now = parseNow(nowText, zone);
  if (!now) return std::unexpected(now.error());

  const std::string chosen = !preset.empty() ? std::string(preset) : firstNonEmpty({profile.DefaultPreset, "last-7d"});
  auto window = resolveWindow(chosen, start, end, *now, zone);
  if (!window) return std::unexpected(window.error());

  // Equal ends are refused too, so payload and periodCode always get a window of positive length.
  if (!(window->start < window->end))
    return std::unexpected(validation("start time must be before end time", "invalid_time_window",
                                      "Use a non-empty time range such as --time last-7d."));
  // A span of exactly the maximum passes. If the limit cannot be parsed, the check is skipped and
  // no error is raised.
  if (!profile.MaxWindow.empty()) {
    if (auto limit = parseWindow(profile.MaxWindow); limit && window->end - window->start > *limit)
      return std::unexpected(validation(fmt::format("{} time window must not exceed {}", profile.Name, profile.MaxWindow),
                                        "time_window_too_large", "Use a narrower preset or explicit range."));
  }
  // The 24 hours of slack let a window end later today or at the coming midnight. With now at
  // 10:00 on the 10th, an end up to 10:00 on the 11th passes.
  if (!profile.AllowFuture && window->end > *now + std::chrono::hours{24})
    return std::unexpected(validation("end time is too far in the future", "future_time_window",
                                      "Use a past or current business time window."));
  return payload(profile, zone, *window);
}

std::expected<std::optional<nlohmann::ordered_json>, errors::Error> ParamsForTool(std::string_view preset,
                                                                                  std::string_view now,
                                                                                  std::span<const std::string> params) {
  auto profile = InferProfile(params);
  // An empty optional means that the tool takes no time window known here, which is not an error.
  // The preset is then not checked either.
  if (!profile) return std::optional<Json>{};
  auto resolved = Resolve(profile->Name, preset, "", "", now, profile->Timezone);
  if (!resolved) return std::unexpected(resolved.error());
  Json out = Json::object();
  // Only keys the tool declares are kept, in the order of its parameters. The match covers the
  // whole payload, so a parameter named "count" or "timezone" is filled in as well.
  for (const std::string& name : params)
    if (auto it = resolved->find(name); it != resolved->end()) out[name] = *it;
  return std::optional<Json>{std::move(out)};
}

std::optional<nlohmann::ordered_json> HintForTool(std::span<const std::string> params) {
  auto profile = InferProfile(params);
  if (!profile) return std::nullopt;
  // A list of pairs that each begin with a string is turned into a JSON object with its keys in
  // this order. Nothing is resolved here, so no clock or zone is needed.
  return Json{{"profile", profile->Name},
              {"accepted_presets", profile->AcceptedPresets},
              {"max_window", profile->MaxWindow},
              {"allow_future", profile->AllowFuture},
              {"maps_to", profile->MapsTo},
              {"default_preset", profile->DefaultPreset},
              {"usage", "Pass --time <preset> on the business command, or run sellbox time resolve for explicit fields."}};
}

}  // namespace sellbox::biztime
