// Time zone rules read from compiled zoneinfo (TZif) data. The business
// zone's and the Pacific zone's data are built into the program so they
// resolve on hosts without a zone database; other zones come from
// /usr/share/zoneinfo.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::biztime {

// The yearly daylight-saving rule that holds after the last listed
// transition ("CST-8", "EST5EDT,M3.2.0,M11.1.0").
struct ZoneRule {
  // A rule date: Julian day 1-365 without Feb 29 ("Jn"), zero-based day of
  // year ("n") or day of week in week of month ("Mm.w.d"); Time is seconds
  // after local midnight, -167h to 167h.
  struct Date {
    enum class Kind { Julian, DayOfYear, MonthWeekDay } Form = Kind::MonthWeekDay;
    int Day = 0;  // Julian 1-365, DayOfYear 0-365, MonthWeekDay 0 (Sunday)-6
    int Week = 0;
    int Month = 0;
    std::int64_t Time = 7200;
  };
  std::int64_t StdOffset = 0;  // seconds east of UTC
  bool HasDST = false;
  std::int64_t DSTOffset = 0;
  Date Start, End;

  // Seconds east of UTC at the Unix time.
  [[nodiscard]] std::int64_t OffsetAt(std::int64_t utc) const;
};

// Parses the TZ string form of a footer; fails on anything it does not read
// completely, including a daylight name without a rule.
[[nodiscard]] std::expected<ZoneRule, errors::Error> ParseZoneRule(std::string_view text);

class Zone {
 public:
  // Reads TZif data of any version; from version 2 on the 64-bit section and
  // the footer rule are used.
  [[nodiscard]] static std::expected<Zone, errors::Error> Parse(std::string name, std::string_view tzif);

  [[nodiscard]] const std::string& Name() const { return name_; }
  // Seconds east of UTC at the Unix time.
  [[nodiscard]] std::int64_t OffsetAt(std::int64_t utc) const;
  // The Unix time of a wall-clock time given as seconds since 1970-01-01
  // 00:00 local. A repeated time gives the earlier instant; a skipped time
  // gives the instant the clocks jumped.
  [[nodiscard]] std::int64_t ToUTC(std::int64_t local) const;

 private:
  std::string name_;
  std::vector<std::int64_t> times_;  // ascending transition times
  std::vector<std::uint8_t> index_;  // the type that begins at each transition
  std::vector<std::int64_t> offsets_;  // per type
  std::optional<ZoneRule> rule_;
};

// The zone by name: the business and Pacific zones from the built-in data,
// any other from the system database. Names are checked first: no "..", no leading "/",
// only letters, digits and "_+-/".
[[nodiscard]] std::expected<Zone, errors::Error> LoadZone(std::string_view name);

}  // namespace sellbox::biztime
