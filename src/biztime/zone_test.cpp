#include "biztime/zone.hpp"
#include "biztime/biztime.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace sellbox::biztime {
namespace {

constexpr std::int64_t kHour = 3600;

std::string bigEndian(std::int64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff));
  return out;
}

struct Transition {
  std::int64_t at;
  std::uint8_t type;
};

// A TZif file with the given transitions and offsets; version 0 has no
// 64-bit section and no footer.
std::string tzif(char version, const std::vector<Transition>& tx, const std::vector<std::int32_t>& offsets,
                 const std::string& footer = "") {
  auto block = [&](int timeSize) {
    std::string out = "TZif";
    out.push_back(version);
    out.append(15, '\0');
    for (std::int64_t count : {0, 0, 0, static_cast<int>(tx.size()), static_cast<int>(offsets.size()), 4})
      out += bigEndian(count, 4);
    for (const auto& t : tx) out += bigEndian(t.at, timeSize);
    for (const auto& t : tx) out.push_back(static_cast<char>(t.type));
    for (std::int32_t o : offsets) out += bigEndian(o, 4) + std::string("\0\0", 2);
    out += std::string("UTC\0", 4);
    return out;
  };
  if (version == '\0') return block(4);
  return block(4) + block(8) + "\n" + footer + "\n";
}

TEST(Zone, BuiltInBusinessZone) {
  auto zone = LoadZone("Asia/Shanghai");
  ASSERT_TRUE(zone.has_value()) << zone.error().Text();
  EXPECT_EQ(zone->Name(), "Asia/Shanghai");
  struct Case {
    std::int64_t utc;
    std::int64_t offset;
  } offsets[] = {
      {577216799, 8 * kHour},   // 1988-04-16T17:59:59Z, the second before daylight saving began
      {577216800, 9 * kHour},   // 1988-04-16T18:00:00Z
      {589913999, 9 * kHour},   // 1988-09-10T16:59:59Z
      {589914000, 8 * kHour},   // 1988-09-10T17:00:00Z
      {1768435200, 8 * kHour},  // 2026-01-15, after the last listed transition
      {1782907200, 8 * kHour},  // 2026-07-01
  };
  for (const auto& c : offsets) EXPECT_EQ(zone->OffsetAt(c.utc), c.offset) << c.utc;

  struct Local {
    std::int64_t local;
    std::int64_t utc;
  } locals[] = {
      {1767225600, 1767196800},  // 2026-01-01 00:00 is 2025-12-31T16:00Z
      {581126400, 581094000},    // 1988-06-01 00:00 under daylight saving is 1988-05-31T15:00Z
      {577247400, 577216800},    // 1988-04-17 02:30 never happened: the jump at 18:00Z
      {589944600, 589912200},    // 1988-09-11 01:30 happened twice: the earlier, 16:30Z
  };
  for (const auto& c : locals) EXPECT_EQ(zone->ToUTC(c.local), c.utc) << c.local;
}

TEST(Zone, BuiltInPacificZoneAcrossDaylightSaving) {
  auto zone = LoadZone(kPacificTimezone);
  ASSERT_TRUE(zone.has_value()) << zone.error().Text();
  EXPECT_EQ(zone->Name(), "America/Los_Angeles");
  // 2026-03-08 02:00 PST and 2026-11-01 02:00 PDT.
  constexpr std::int64_t springForward = 1772964000, fallBack = 1793523600;
  EXPECT_EQ(zone->OffsetAt(springForward - 1), -8 * kHour);
  EXPECT_EQ(zone->OffsetAt(springForward), -7 * kHour);
  EXPECT_EQ(zone->OffsetAt(fallBack - 1), -7 * kHour);
  EXPECT_EQ(zone->OffsetAt(fallBack), -8 * kHour);
  // Local midnight of the spring day is still standard time; 02:30 that day
  // never happened and maps to the jump.
  constexpr std::int64_t localMarch8 = 1772928000;  // 2026-03-08 00:00 as local seconds
  EXPECT_EQ(zone->ToUTC(localMarch8), localMarch8 + 8 * kHour);
  EXPECT_EQ(zone->ToUTC(localMarch8 + 2 * kHour + 1800), springForward);
  // 01:30 on the autumn day happens twice; the earlier instant wins.
  constexpr std::int64_t localNov1 = 1793491200;  // 2026-11-01 00:00 as local seconds
  EXPECT_EQ(zone->ToUTC(localNov1 + kHour + 1800), localNov1 + kHour + 1800 + 7 * kHour);
}

TEST(Zone, FooterRules) {
  struct Case {
    const char* rule;
    std::int64_t utc;
    std::int64_t offset;
  } cases[] = {
      {"CST-8", 1782907200, 8 * kHour},
      {"<+0330>-3:30", 0, 3 * kHour + 1800},
      {"EST5EDT,M3.2.0,M11.1.0", 1772953199, -5 * kHour},  // 2026-03-08T06:59:59Z
      {"EST5EDT,M3.2.0,M11.1.0", 1772953200, -4 * kHour},
      {"EST5EDT,M3.2.0,M11.1.0", 1793512799, -4 * kHour},  // 2026-11-01T05:59:59Z
      {"EST5EDT,M3.2.0,M11.1.0", 1793512800, -5 * kHour},
      // Southern hemisphere: daylight saving spans the new year.
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1775318399, 11 * kHour},  // 2026-04-04T15:59:59Z
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1775318400, 10 * kHour},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1791043200, 11 * kHour},  // 2026-10-03T16:00:00Z
      // Week 5 is the month's last such weekday.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1774745999, 1 * kHour},  // 2026-03-29T00:59:59Z
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1774746000, 2 * kHour},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1792890000, 1 * kHour},  // 2026-10-25T01:00:00Z
      // J60 is 1 March even in a leap year.
      {"<-03>3<-02>,J60/0,J300/0", 1709261999, -3 * kHour},  // 2024-03-01T02:59:59Z
      {"<-03>3<-02>,J60/0,J300/0", 1709262000, -2 * kHour},
  };
  for (const auto& c : cases) {
    auto rule = ParseZoneRule(c.rule);
    ASSERT_TRUE(rule.has_value()) << c.rule << ": " << rule.error().Text();
    EXPECT_EQ(rule->OffsetAt(c.utc), c.offset) << c.rule << " at " << c.utc;
  }
  for (const char* bad : {"EST5EDT", "EST", "E5", "<+0>0", "CST-8x", "EST5EDT,M3.2.0", "EST5EDT,M13.1.0,M11.1.0",
                          "EST5EDT,M3.6.0,M11.1.0", "EST5EDT,J0,J100", "EST5EDT,M3.2.0/168,M11.1.0"}) {
    EXPECT_FALSE(ParseZoneRule(bad).has_value()) << bad;
  }
}

TEST(Zone, ReadsBothFormatsAndTheFooter) {
  // Version 1: 32-bit times only; the last type stays in force.
  auto v1 = Zone::Parse("v1", tzif('\0', {{946684800, 1}}, {0, 2 * kHour}));
  ASSERT_TRUE(v1.has_value()) << v1.error().Text();
  EXPECT_EQ(v1->OffsetAt(0), 0);
  EXPECT_EQ(v1->OffsetAt(946684800), 2 * kHour);
  EXPECT_EQ(v1->OffsetAt(1782907200), 2 * kHour);

  // Version 2: the footer governs after the last transition (2000-01-01).
  auto v2 = Zone::Parse("v2", tzif('2', {{-2717650800, 1}, {946684800, 0}}, {-5 * kHour, -4 * kHour},
                                   "EST5EDT,M3.2.0,M11.1.0"));
  ASSERT_TRUE(v2.has_value()) << v2.error().Text();
  EXPECT_EQ(v2->OffsetAt(-2717650801), -5 * kHour);  // before the first transition: the first type
  EXPECT_EQ(v2->OffsetAt(0), -4 * kHour);
  EXPECT_EQ(v2->OffsetAt(1782907200), -4 * kHour);  // July 2026
  EXPECT_EQ(v2->OffsetAt(1768435200), -5 * kHour);  // January 2026
}

TEST(Zone, RefusesCorruptData) {
  const std::string good = tzif('2', {{0, 0}, {100, 1}}, {0, kHour}, "CST-8");
  ASSERT_TRUE(Zone::Parse("ok", good).has_value());
  std::string badMagic = good;
  badMagic[0] = 'X';
  const std::string cases[] = {
      "",
      badMagic,
      good.substr(0, good.size() - 1),                    // footer not closed
      good.substr(0, 60),                                 // data cut short
      tzif('2', {{0, 0}, {100, 2}}, {0, kHour}, "CST-8"),  // a type that does not exist
      tzif('2', {{100, 0}, {100, 1}}, {0, kHour}, "CST-8"),  // times not ascending
      tzif('2', {}, {}, "CST-8"),                          // no types
      tzif('2', {}, {0}, "EST5EDT"),                       // footer without a rule
  };
  for (const auto& data : cases) {
    auto got = Zone::Parse("bad", data);
    EXPECT_FALSE(got.has_value()) << data.size();
    if (!got.has_value()) {
      EXPECT_EQ(got.error().Text().rfind("zone \"bad\": ", 0), 0u) << got.error().Text();
    }
  }
}

TEST(Zone, NamesAreChecked) {
  for (const char* bad : {"", "/etc/localtime", "../../etc/passwd", "Asia/../../etc/passwd", "Asia/Shang hai",
                          "Asia/Shanghai\n", "Asia\\Shanghai"}) {
    auto got = LoadZone(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Text().rfind("invalid zone name", 0), 0u) << got.error().Text();
  }
  EXPECT_FALSE(LoadZone("Mars/Base").has_value());

  if (!std::filesystem::exists("/usr/share/zoneinfo/America/New_York")) GTEST_SKIP() << "no zone database";
  auto ny = LoadZone("America/New_York");
  ASSERT_TRUE(ny.has_value()) << ny.error().Text();
  EXPECT_EQ(ny->OffsetAt(1782907200), -4 * kHour);
  EXPECT_EQ(ny->OffsetAt(1768435200), -5 * kHour);
}

}  // namespace
}  // namespace sellbox::biztime
