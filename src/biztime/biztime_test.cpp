/*
 * Pins down the behaviour of Resolve, InferProfile, ParamsForTool and HintForTool as tables of
 * inputs and expected results. Nearly every call passes a fixed now, so the expected dates can be
 * literal; the one call on the live clock checks only that it succeeds. Failures are unpacked
 * through one helper and compared by message, subreason, reason and category. Profile inference is
 * exercised through parameter name lists that are sorted first, as a schema would give them.
 */
#include "biztime/biztime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/test_support.hpp"

namespace sellbox::biztime {
namespace {

using Json = nlohmann::ordered_json;

// 15:00 on 10 May 2024 in the business zone.
constexpr const char* kNow = "2024-05-10T15:00:00+08:00";

// A tool's parameter names as the schema gives them: sorted.
std::vector<std::string> toolWith(std::vector<std::string> params) {
  // The order of the names in a test table therefore has no effect on what the code under test
  // sees. It does show in results: ParamsForTool is expected to give its keys in this sorted
  // order.
  std::ranges::sort(params);
  return params;
}

// Gives nullptr for a success, so a test must assert on the pointer before reading fields through
// it. Callers keep the result in a named variable, so the pointer is not taken from a temporary.
const errors::Structured* failure(const std::expected<Json, errors::Error>& got) {
  return got.has_value() ? nullptr : got.error().Find();
}

TEST(Resolve, PresetsPerProfile) {
  auto generic = Resolve("generic", "last-7d", "", "", kNow, "");
  ASSERT_TRUE(generic.has_value()) << generic.error().Text();
  // ordered_json keeps its keys in insertion order and compares them in that order, so this check
  // fixes the sequence of the fields as well as their values. It also shows that the generic
  // profile adds no fields of its own.
  EXPECT_EQ(*generic, (Json{{"profile", "generic"},
                            {"timezone", "Asia/Shanghai"},
                            {"start", "2024-05-03T00:00:00+08:00"},
                            {"end", "2024-05-10T00:00:00+08:00"},
                            {"startDate", "2024-05-03"},
                            {"endDate", "2024-05-10"}}));

  // This profile writes its times as wall-clock text without an offset, so the zone has to be
  // understood from the profile.
  auto ads = Resolve("ads-report", "last-7d", "", "", kNow, "");
  ASSERT_TRUE(ads.has_value());
  EXPECT_EQ((*ads)["beginDateTime"], "2024-05-03 00:00:00");
  EXPECT_EQ((*ads)["endDateTime"], "2024-05-10 00:00:00");

  auto im = Resolve(" IM ", "last-7d", "", "", kNow, "");
  ASSERT_TRUE(im.has_value());
  EXPECT_EQ((*im)["profile"], "im-conversation");
  // Milliseconds of the window's start, not its end: midnight of 3 May at +08:00 is 16:00 UTC on 2
  // May, 1714665600 seconds after the epoch.
  EXPECT_EQ((*im)["limitTimeStamp"], 1714665600000);
  EXPECT_EQ((*im)["count"], 100);

  // The empty preset falls back to the profile's default here, so these two calls succeed without
  // any window being named.
  EXPECT_EQ(Resolve("orders", "", "", "", kNow, "")->at("profile"), "generic");
  EXPECT_EQ(Resolve("im-message", "", "", "", kNow, "")->at("profile"), "im-conversation");
}

TEST(Resolve, PresetWindowsAndPeriodCodes) {
  struct Case {
    // Blank text counts as no preset: the row with three spaces expects the same seven-day window
    // as last-7d.
    const char* preset;
    // An explicit time may be a bare date, a wall-clock time read in the business zone, or RFC
    // 3339 text with its own offset. In the last row 20:00 UTC on 1 May becomes 04:00 on 2 May, so
    // the expected start date is the 2nd.
    const char* start;
    const char* end;
    const char* startDate;
    const char* endDate;
    // The smallest period that covers the window, judged by whole days: 3 days give 7d and 8 days
    // give 30d. The last row spans 28.5 hours, yet its dates are one day apart and 1d is expected.
    const char* code;
  } cases[] = {
      {"today", "", "", "2024-05-10", "2024-05-10", "1d"},
      {"yesterday", "", "", "2024-05-09", "2024-05-10", "1d"},
      {"  LAST-7D ", "", "", "2024-05-03", "2024-05-10", "7d"},
      {"   ", "", "", "2024-05-03", "2024-05-10", "7d"},
      {"last-30d", "", "", "2024-04-10", "2024-05-10", "30d"},
      {"", "2024-05-01", "2024-05-04", "2024-05-01", "2024-05-04", "7d"},
      {"", "2024-05-01", "2024-05-09", "2024-05-01", "2024-05-09", "30d"},
      {"", "2024-05-01T20:00:00Z", "2024-05-03 08:30:00", "2024-05-02", "2024-05-03", "1d"},
  };
  for (const auto& c : cases) {
    auto got = Resolve("data-compass", c.preset, c.start, c.end, kNow, "");
    // An assertion, not an expectation, because the lines below dereference the result.
    ASSERT_TRUE(got.has_value()) << c.preset << c.start << ": " << got.error().Text();
    EXPECT_EQ((*got)["startDate"], c.startDate) << c.preset << c.start;
    EXPECT_EQ((*got)["endDate"], c.endDate) << c.preset << c.start;
    EXPECT_EQ((*got)["statisticsType"], c.code) << c.preset << c.start;
  }
  // Midnight is the business zone's, not UTC's: 23:30 UTC is already the next day.
  auto late = Resolve("generic", "today", "", "", "2024-05-31T23:30:00Z", "");
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ((*late)["start"], "2024-06-01T00:00:00+08:00");
  // A today window ends at now itself and not at a midnight: 23:30 UTC is 07:30 on 1 June at
  // +08:00.
  EXPECT_EQ((*late)["end"], "2024-06-01T07:30:00+08:00");
  // Calendar-day subtraction across a month end and a leap day.
  EXPECT_EQ(Resolve("generic", "last-7d", "", "", "2024-03-03", "")->at("startDate"), "2024-02-25");
  // A bare date is accepted as now and stands for its midnight in the zone.
  EXPECT_EQ(Resolve("generic", "yesterday", "", "", "2024-03-01", "")->at("startDate"), "2024-02-29");
  // Another zone's offset in the texts; UTC is written with Z.
  EXPECT_EQ(Resolve("generic", "today", "", "", "2024-05-10T15:00:00+08:00", "UTC")->at("start"),
            "2024-05-10T00:00:00Z");
}

// Each row breaks one rule. A lone start or end is refused, and the message then ends in a space
// because the missing value is quoted as empty text. With now at midnight, today would start and
// end at the same instant, and an empty window is refused as well. The unknown preset is echoed
// with its leading space, although known presets are matched after trimming.
TEST(Resolve, Failures) {
  struct Case {
    const char* profile;
    const char* preset;
    const char* start;
    const char* end;
    const char* now;
    const char* timezone;
    const char* subreason;
    const char* message;
  } cases[] = {
      {"generic", "", "", "", kNow, "Mars/Base", "invalid_timezone", "invalid timezone \"Mars/Base\""},
      {"generic", "", "", "", "May 10", "", "invalid_time", "invalid --now value"},
      {"generic", "", "2024-05-01", "", kNow, "", "invalid_time", "invalid time value "},
      {"generic", "", "", "2024-05-02", kNow, "", "invalid_time", "invalid time value "},
      {"generic", "", "2024-02-30", "2024-03-01", kNow, "", "invalid_time", "invalid time value 2024-02-30"},
      {"generic", " last-14d", "", "", kNow, "", "invalid_time_preset", "unsupported time preset  last-14d"},
      {"generic", "today", "", "", "2024-05-10", "", "invalid_time_window", "start time must be before end time"},
      {"generic", "", "2024-05-05", "2024-05-04", kNow, "", "invalid_time_window",
       "start time must be before end time"},
      {"generic", "", "2024-04-01 00:00:00", "2024-05-01 00:00:01", kNow, "", "time_window_too_large",
       "generic time window must not exceed 30d"},
      {"generic", "", "2024-05-10", "2024-05-11T16:00:00+08:00", kNow, "", "future_time_window",
       "end time is too far in the future"},
  };
  for (const auto& c : cases) {
    auto got = Resolve(c.profile, c.preset, c.start, c.end, c.now, c.timezone);
    const auto* err = failure(got);
    // Stops the test when a call unexpectedly succeeds, since the lines below read through the
    // pointer.
    ASSERT_NE(err, nullptr) << c.message;
    EXPECT_EQ(err->Message, c.message);
    EXPECT_EQ(err->Subreason, c.subreason) << c.message;
    EXPECT_EQ(err->Reason, "invalid_parameter_value");
    EXPECT_EQ(err->Category, errors::Category::Validation);
    EXPECT_FALSE(err->Hint.empty());
  }
  // The edges that pass: exactly 30 days, an end 23 hours ahead.
  EXPECT_TRUE(Resolve("generic", "last-30d", "", "", kNow, "").has_value());
  // Together with the failing row that ends at 16:00 on 11 May, 25 hours after now, this brackets
  // how far ahead an end may lie.
  EXPECT_TRUE(Resolve("generic", "", "2024-05-10", "2024-05-11T14:00:00+08:00", kNow, "").has_value());
}

// The first two rows match more than one profile on purpose, so they fail if the order of the
// checks changes. The last two show that half of a start and end pair matches nothing.
TEST(InferProfile, FirstMatchingParameterSetWins) {
  struct Case {
    std::vector<std::string> params;
    const char* want;  // nullptr: none
  } cases[] = {
      {{"limitTimeStamp", "startDate", "endDate"}, "im-conversation"},
      {{"statisticsType", "beginDateTime", "endDateTime"}, "data-compass"},
      {{"beginDateTime", "endDateTime"}, "ads-report"},
      {{"startDate", "endDate"}, "generic"},
      {{"startDate"}, nullptr},
      {{"beginDateTime"}, nullptr},
  };
  for (const auto& c : cases) {
    auto got = InferProfile(toolWith(c.params));
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.params[0];
      // The hint depends on the same inference, so a tool without a profile must get no hint
      // either.
      EXPECT_FALSE(HintForTool(toolWith(c.params)).has_value());
    } else {
      ASSERT_TRUE(got.has_value()) << c.params[0];
      EXPECT_EQ(got->Name, c.want);
    }
  }
  // An empty name list is a valid input that matches nothing.
  EXPECT_FALSE(InferProfile({}).has_value());
}

TEST(ParamsForTool, ReturnsOnlyTheToolsOwnKeys) {
  // pageSize is not a time parameter, so it must be missing from the result while the other three
  // are filled in.
  auto got = ParamsForTool("last-7d", kNow, toolWith({"statisticsType", "startDate", "endDate", "pageSize"}));
  ASSERT_THAT(got, errors::IsOk());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, (Json{{"endDate", "2024-05-10"}, {"startDate", "2024-05-03"}, {"statisticsType", "7d"}}));

  // Three outcomes have to be told apart: an error, a success holding no object because the tool
  // has no profile, and a success holding the values. This is the second, so the outer result is
  // checked before the inner one.
  auto none = ParamsForTool("last-7d", kNow, toolWith({"pageSize"}));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // The tool does have a profile here, so the unknown preset surfaces as an error and not as an
  // empty result.
  auto bad = ParamsForTool("last-99d", kNow, toolWith({"startDate", "endDate"}));
  ASSERT_THAT(bad, errors::HasReason("invalid_parameter_value"));
  EXPECT_EQ(bad.error().Find()->Subreason, "invalid_time_preset");

  // Without a fixed now the current clock is used; the window still ends at a midnight.
  auto live = ParamsForTool("yesterday", "", toolWith({"startDate", "endDate"}));
  ASSERT_TRUE(live.has_value() && live->has_value());
}

TEST(HintForTool, DescribesTheProfile) {
  // One parameter is enough to select this profile. The hint still lists everything the profile
  // maps to, startDate and endDate included, though this tool declares neither.
  auto hint = HintForTool(toolWith({"limitTimeStamp"}));
  ASSERT_TRUE(hint.has_value());
  EXPECT_EQ((*hint)["profile"], "im-conversation");
  EXPECT_EQ((*hint)["accepted_presets"], Json::array({"today", "yesterday", "last-7d", "last-30d"}));
  EXPECT_EQ((*hint)["maps_to"], Json::array({"limitTimeStamp", "count", "startDate", "endDate"}));
  EXPECT_EQ((*hint)["max_window"], "30d");
  EXPECT_EQ((*hint)["allow_future"], false);
  EXPECT_EQ((*hint)["default_preset"], "last-7d");
}

}  // namespace
}  // namespace sellbox::biztime
