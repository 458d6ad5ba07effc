// Pins the data requirement: strict existing dates, period presets resolved against an anchor (a preset wins over
// explicit dates), the latest-complete move, window tidying and the catalog window check, aliases, a canonical hash
// that ignores order, blanks and case, and the reader's exact fault wording. All pure: dates and the zone are built
// in memory, and only the file-read failure test touches a file.
#include "storeengine/plans/requirement.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storeengine/catalog/catalog.hpp"
#include "biztime/zone.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "storeengine/test_support.hpp"

namespace sellbox::storeengine {
namespace {

using SaplanReqPeriod = LocalStoreAnalyticsRequirementPeriod;

// A literal that does not parse is recorded as a failure showing its text, and the test then goes
// on with a value-initialised date. EXPECT is needed because ASSERT returns without a value and so
// cannot be used in a function that returns a date.
std::chrono::year_month_day saplanReqDate(std::string_view text) {
  auto d = strutil::ParseISODate(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(std::chrono::year_month_day{});
}

// The function-local static loads the zone once, on the first call, and keeps it until the program
// ends, so the returned reference stays valid across tests.
const biztime::Zone& saplanReqZone() {
  static const biztime::Zone zone = *biztime::LoadZone("Asia/Shanghai");
  return zone;
}

// Strictness covers the form as well as the calendar: unpadded months or days, a leading blank and
// slashes are refused just like 30 February or month 13. The coverage range check of the prepare
// step compares dates as text, which gives date order only because of this fixed, zero-padded
// form.
TEST(SaplanRequirementDates, ParsesOnlyStrictExistingDates) {
  EXPECT_TRUE(strutil::ParseISODate("2024-02-29"));
  for (std::string_view bad : {"2025-02-30", "2025-6-1", "2025-06-1", " 2025-06-01", "2025/06/01", "", "2025-13-01"}) {
    EXPECT_FALSE(strutil::ParseISODate(bad)) << bad;
  }
  // One step crosses the end of a day, a month and a year, and the formatter must still pad the
  // month and day to two digits.
  EXPECT_EQ(formatLocalStoreAnalyticsDate(addLocalStoreAnalyticsDays(saplanReqDate("2024-12-31"), 1)), "2025-01-01");
}

// Each row resolves one period on a given anchor day and expects a half-open window, so the end
// date is the first day not included.
TEST(SaplanRequirementPeriods, PresetsResolveAgainstAnchor) {
  struct Case {
    std::string anchor;
    SaplanReqPeriod period;
    std::string start, end;
  };
  // 2025-06-11 is a Wednesday. Seven complete days end before the anchor, giving 06-04 up to
  // 06-11, and 366 days reach back to 2024-06-10. The Monday-based week ending 06-09 counts as
  // complete on Monday 06-09 but not on Sunday 06-08, where the result falls back to 05-26 up to
  // 06-02. On that same Sunday the Sunday-to-Saturday week 06-01 up to 06-08 has just been
  // completed.
  const std::vector<Case> cases = {
      {"2025-06-11", {"last_complete_days", 7, "", ""}, "2025-06-04", "2025-06-11"},
      {"2025-06-11", {"  LAST_Complete_Days ", 1, "", ""}, "2025-06-10", "2025-06-11"},
      {"2025-06-11", {"last_complete_days", 366, "", ""}, "2024-06-10", "2025-06-11"},
      {"2025-06-11", {"previous_complete_day", 0, "", ""}, "2025-06-10", "2025-06-11"},
      {"2025-06-11", {"current_day", 0, "", ""}, "2025-06-11", "2025-06-12"},
      {"2025-06-11", {"last_complete_week", 0, "", ""}, "2025-06-02", "2025-06-09"},
      {"2025-06-11", {"last_complete_week_sun_sat", 0, "", ""}, "2025-06-01", "2025-06-08"},
      {"2025-06-09", {"last_complete_week", 0, "", ""}, "2025-06-02", "2025-06-09"},
      {"2025-06-08", {"last_complete_week", 0, "", ""}, "2025-05-26", "2025-06-02"},
      {"2025-06-08", {"last_complete_week_sun_sat", 0, "", ""}, "2025-06-01", "2025-06-08"},
      {"2025-03-01", {"last_complete_month", 0, "", ""}, "2025-02-01", "2025-03-01"},
      {"2025-01-15", {"last_complete_month", 0, "", ""}, "2024-12-01", "2025-01-01"},
      // A preset wins over explicit dates.
      {"2025-06-11", {"current_day", 0, "2025-01-01", "2025-02-01"}, "2025-06-11", "2025-06-12"},
      {"2025-06-11", {"", 0, " 2025-05-01 ", "2025-05-08"}, "2025-05-01", "2025-05-08"},
  };
  for (const auto& c : cases) {
    // No primary period is passed, since no row in this table uses previous_period.
    auto got = resolveLocalStoreAnalyticsRequirementPeriod(c.period, saplanReqDate(c.anchor), saplanReqZone(), nullptr);
    // The streamed operands are evaluated only when the assertion fails, so error() is not called
    // on a result that holds a value. ASSERT also stops the test before the dereferences below.
    ASSERT_TRUE(got.has_value()) << c.period.Preset << " " << got.error().Text();
    EXPECT_EQ(got->Start, c.start) << c.period.Preset << " on " << c.anchor;
    EXPECT_EQ(got->EndExclusive, c.end) << c.period.Preset << " on " << c.anchor;
    // A resolved period is purely explicit: the preset is cleared and the day count goes back to
    // 0, even for rows that gave 7 or 366. The latest-complete test below feeds this same shape in
    // as its resolved period.
    EXPECT_TRUE(got->Preset.empty());
    EXPECT_EQ(got->Days, 0);
  }

  // The comparison window takes its length from the primary and ends where the primary starts. The
  // primary 06-04 up to 06-11 has seven days, so the result is 05-28 up to 06-04: the two windows
  // touch without sharing a day. The position follows the primary's start, not the anchor.
  const SaplanReqPeriod primary{"", 0, "2025-06-04", "2025-06-11"};
  auto previous = resolveLocalStoreAnalyticsRequirementPeriod({"previous_period", 0, "", ""}, saplanReqDate("2025-06-11"),
                                                              saplanReqZone(), &primary);
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(previous->Start, "2025-05-28");
  EXPECT_EQ(previous->EndExclusive, "2025-06-04");
}

// Callers can tell the cases apart by subreason and message, while the reason and the exit code 30
// are the same for every row.
TEST(SaplanRequirementPeriods, RefusalsCarrySubreasonAndMessage) {
  struct Case {
    SaplanReqPeriod period;
    std::string subreason, message;
  };
  // Shared by the four rows without a preset: an empty interval, an unpadded date, a reversed
  // interval and no dates at all.
  const std::string explicitMessage = "period must be a non-empty [start,end_exclusive) ISO date interval";
  // The day counts 0 and 367 sit just outside the accepted range, whose ends 1 and 366 are covered
  // by the table of the previous test. A missing primary has its own subreason because the fault
  // lies in the comparison, not in the period's own values.
  const std::vector<Case> cases = {
      {{"previous_period", 0, "", ""}, "requirement_comparison_invalid", "previous_period requires a primary period"},
      {{"last_complete_days", 0, "", ""}, "requirement_period_invalid", "last_complete_days requires days in 1-366"},
      {{"last_complete_days", 367, "", ""}, "requirement_period_invalid", "last_complete_days requires days in 1-366"},
      {{"next_week", 0, "", ""}, "requirement_period_invalid", "unsupported period preset"},
      {{"", 0, "2025-06-01", "2025-06-01"}, "requirement_period_invalid", explicitMessage},
      {{"", 0, "2025-6-1", "2025-06-08"}, "requirement_period_invalid", explicitMessage},
      {{"", 0, "2025-06-08", "2025-06-01"}, "requirement_period_invalid", explicitMessage},
      {{"", 0, "", ""}, "requirement_period_invalid", explicitMessage},
  };
  for (const auto& c : cases) {
    // The null primary is what makes the previous_period row fail, and the other rows fail without
    // regard to it.
    auto got = resolveLocalStoreAnalyticsRequirementPeriod(c.period, saplanReqDate("2025-06-11"), saplanReqZone(), nullptr);
    ASSERT_FALSE(got.has_value()) << c.period.Preset;
    EXPECT_EQ(storetest::Why(got.error()), c.subreason) << c.period.Preset;
    // Find() is dereferenced directly, so these refusals have to be structured errors, unlike the
    // plain file-read error tested at the end.
    EXPECT_EQ(got.error().Find()->Message, c.message);
    EXPECT_EQ(got.error().Find()->Reason, "invalid_parameter_value");
    EXPECT_EQ(got.error().Find()->ExitCode, 30);
  }
}

// A window that ends after the latest complete date is moved back as a whole, keeping its length,
// rather than being cut short.
TEST(SaplanRequirementPeriods, LatestCompleteMove) {
  const auto latest = saplanReqDate("2025-06-10");
  struct Case {
    SaplanReqPeriod period, resolved;
    std::string start, end;
  };
  // The first row is 14 days long and ends five days past 06-10, so both ends move back five days,
  // to 05-27 and 06-10. The second ends exactly on the latest date and stays put, which shows that
  // the latest date is itself an exclusive end. The current_day row moves back two days, from
  // 06-11 to 06-09.
  const std::vector<Case> cases = {
      {{"", 0, "2025-06-01", "2025-06-15"}, {"", 0, "2025-06-01", "2025-06-15"}, "2025-05-27", "2025-06-10"},
      {{"", 0, "2025-05-01", "2025-06-10"}, {"", 0, "2025-05-01", "2025-06-10"}, "2025-05-01", "2025-06-10"},
      {{"current_day", 0, "", ""}, {"", 0, "2025-06-11", "2025-06-12"}, "2025-06-09", "2025-06-10"},
      {{"last_complete_days", 7, "", ""}, {"", 0, "2025-06-04", "2025-06-11"}, "2025-06-03", "2025-06-10"},
  };
  for (const auto& c : cases) {
    auto got = resolveLatestCompleteLocalStoreAnalyticsPeriod(c.period, c.resolved, saplanReqZone(), latest);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->Start, c.start);
    EXPECT_EQ(got->EndExclusive, c.end);
  }
  // The start is valid here, so the refusal can come only from the end, and the message must name
  // that side.
  auto badEnd = resolveLatestCompleteLocalStoreAnalyticsPeriod({}, {"", 0, "2025-06-01", "x"}, saplanReqZone(), latest);
  ASSERT_FALSE(badEnd.has_value());
  EXPECT_EQ(badEnd.error().Find()->Message, "period end is invalid");
  // The end lies past the latest date, so the window would have to move, and keeping its length
  // needs a start that parses.
  auto badStart = resolveLatestCompleteLocalStoreAnalyticsPeriod({}, {"", 0, "x", "2025-06-20"}, saplanReqZone(), latest);
  ASSERT_FALSE(badStart.has_value());
  EXPECT_EQ(badStart.error().Find()->Message, "period start is invalid");
}

// Only exact repeats are dropped. The two June windows overlap but both survive, unlike in the
// merge of coverage ranges, because they differ in end and in their third field.
TEST(SaplanRequirementWindows, NormaliseDropsRepeatsAndOrders) {
  const std::vector<LocalStoreAnalyticsHalfOpenWindow> in = {
      {"2025-06-01", "2025-06-08", "primary"},
      {"2025-06-01", "2025-06-15", "comparison"},
      {"2025-06-01", "2025-06-08", "primary"},
      {"2025-05-01", "2025-05-02", "primary"},
  };
  // The comparison is order-sensitive: the earlier start comes first, and for the shared start
  // 2025-06-01 the comparison window precedes the primary one. These rows do not show whether the
  // end date or the third field decides that tie.
  const std::vector<LocalStoreAnalyticsHalfOpenWindow> want = {
      {"2025-05-01", "2025-05-02", "primary"},
      {"2025-06-01", "2025-06-15", "comparison"},
      {"2025-06-01", "2025-06-08", "primary"},
  };
  EXPECT_EQ(normalizeLocalStoreAnalyticsRequirementWindows(in), want);
}

// Two limits are checked against the day 2025-06-11: how far the dataset is complete, and how many
// days one window may span.
TEST(SaplanRequirementWindows, CatalogWindowCheck) {
  LocalStoreAnalyticsCatalogDataset d;
  d.ID = "x_dataset";
  d.MaxSpanDays = 90;
  struct Case {
    std::int64_t delay;
    std::string start, end, subreason, message;
  };
  // With a delay of 2 the last accepted exclusive end is 06-10, and with a delay of 1 it is 06-11,
  // that is, the anchor minus the delay plus one day. The span limit is inclusive: 03-01 up to
  // 05-30 is exactly 90 days and passes, while one more day is refused.
  const std::vector<Case> cases = {
      {2, "2025-06-01", "2025-06-10", "", ""},
      {2, "2025-06-01", "2025-06-11", "requirement_data_not_ready", "dataset x_dataset is T+2 and is not complete through 2025-06-11"},
      {1, "2025-06-01", "2025-06-11", "", ""},
      {1, "2025-03-01", "2025-05-30", "", ""},  // 90 days
      {1, "2025-03-01", "2025-05-31", "requirement_span_exceeded", "dataset x_dataset exceeds the 90-day maximum span"},
      // The span check comes first.
      {2, "2025-01-01", "2025-06-30", "requirement_span_exceeded", "dataset x_dataset exceeds the 90-day maximum span"},
  };
  for (const auto& c : cases) {
    // The dataset record is shared by the rows, and just its delay changes from one to the next.
    d.FreshnessDelayDays = c.delay;
    auto got = validateLocalStoreAnalyticsCatalogWindow(c.start, c.end, saplanReqDate("2025-06-11"), saplanReqZone(), d);
    // A blank subreason marks a row that must be accepted. The loop has to skip the rest there,
    // because a result holding a value has no error to read.
    if (c.subreason.empty()) {
      EXPECT_TRUE(got.has_value()) << c.start << " " << c.end;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.start << " " << c.end;
    EXPECT_EQ(storetest::Why(got.error()), c.subreason);
    EXPECT_EQ(got.error().Find()->Message, c.message);
  }
}

// One name can stand for several catalog IDs, and trade_orders expands to a list that includes
// itself.
TEST(SaplanRequirementNames, AliasesCatalogIdsAndUnknown) {
  struct Case {
    std::string name;
    std::vector<std::string> ids;
    bool known;
  };
  // An unknown name comes back unchanged as the single ID with Known set to false, so a caller has
  // to test Known and not whether the list is empty.
  const std::vector<Case> cases = {
      {"advertising", {"ad_performance"}, true},
      {"trade_orders", {"trade_orders", "trade_order_items"}, true},
      {"service_diagnostics", {"service_shop_metrics", "service_account_metrics", "service_quality_issues"}, true},
      {"store_overview", {"store_overview"}, true},
      {"Ads", {"Ads"}, false},
      {"no_such_dataset", {"no_such_dataset"}, false},
  };
  for (const auto& c : cases) {
    auto got = localStoreAnalyticsRequirementDatasetIDs(c.name);
    EXPECT_EQ(got.IDs, c.ids) << c.name;
    EXPECT_EQ(got.Known, c.known) << c.name;
  }
  // Entries are trimmed before they are compared, so " a" and "a " count as one, and entries that
  // are blank after trimming disappear.
  EXPECT_EQ(uniqueLocalStoreAnalyticsStrings({" a", "b", "", "a ", "  ", "c", "b"}),
            (std::vector<std::string>{"a", "b", "c"}));
}

// Two requirements that ask for the same thing in a different style must hash alike, while a
// change in a written value must change the hash.
TEST(SaplanRequirementHash, CanonicalFormIgnoresOrderBlanksAndCase) {
  LocalStoreAnalyticsDataRequirement a;
  a.Schema = std::string(localStoreAnalyticsRequirementSchema);
  // The date policy is left at its default here, and the canonical text below still spells it out
  // as strict.
  a.Needs = {{"store_overview", {"last_complete_days", 7, "", ""}, std::nullopt},
             {"traffic_flow", {"last_complete_week", 0, "", ""}, SaplanReqPeriod{"previous_period", 0, "", ""}}};
  LocalStoreAnalyticsDataRequirement b = a;
  // The swap comes first, so index 0 of b is the traffic_flow need in the edits that follow.
  // Changing that order would overwrite the name and preset of the other need.
  std::swap(b.Needs[0], b.Needs[1]);
  b.Needs[0].Dataset = "  traffic_flow ";
  b.Needs[0].Period.Preset = " LAST_COMPLETE_WEEK";
  b.DatePolicy = " STRICT ";

  // The zone in the canonical text comes from this argument, as the requirement built above sets
  // none.
  auto canonical = canonicalLocalStoreAnalyticsRequirement(a, "Asia/Shanghai");
  ASSERT_TRUE(canonical.has_value());
  // The exact text is pinned, including the key order. Zero days, blank dates and an absent
  // comparison are left out instead of being written as empty values.
  EXPECT_EQ(*canonical,
            R"({"schema":"local-store-analytics-requirement/v1","timezone":"Asia/Shanghai","date_policy":"strict",)"
            R"("needs":[{"dataset":"store_overview","period":{"preset":"last_complete_days","days":7}},)"
            R"({"dataset":"traffic_flow","period":{"preset":"last_complete_week"},"comparison":{"preset":"previous_period"}}]})");
  auto ha = hashLocalStoreAnalyticsRequirement(a, "Asia/Shanghai");
  auto hb = hashLocalStoreAnalyticsRequirement(b, "Asia/Shanghai");
  ASSERT_TRUE(ha && hb);
  EXPECT_EQ(*ha, *hb);
  EXPECT_EQ(ha->size(), 64u);

  auto withDays = a;
  // The day count is hashed as written, even on a preset whose rows above leave it at 0.
  withDays.Needs[1].Period.Days = 7;
  EXPECT_NE(*hashLocalStoreAnalyticsRequirement(withDays, "Asia/Shanghai"), *ha);
  auto otherSchema = a;
  // Blanks are ignored around the dataset, preset and date policy but not in the schema, so one
  // trailing blank there gives another hash.
  otherSchema.Schema += " ";
  EXPECT_NE(*hashLocalStoreAnalyticsRequirement(otherSchema, "Asia/Shanghai"), *ha);

  auto html = a;
  // The canonical writer escapes the characters <, > and &. The raw literal below keeps its
  // backslashes as typed, so the search is for the escape sequences themselves.
  html.Needs[0].Dataset = "<a&b>";
  EXPECT_NE(canonicalLocalStoreAnalyticsRequirement(html, "Asia/Shanghai")->find(R"(\u003ca\u0026b\u003e)"),
            std::string::npos);
}

TEST(SaplanRequirementRead, DecodesOneStrictObject) {
  // Keys may come in a different order, the zone may be empty, and white space after the object is
  // accepted, while further JSON after it is refused below.
  auto ok = decodeLocalStoreAnalyticsRequirement(
      R"({"needs":[{"dataset":"ads","period":{"preset":"current_day"},"comparison":{"start":"2025-01-01","end_exclusive":"2025-01-02"}}],)"
      R"("schema":"local-store-analytics-requirement/v1","timezone":"","date_policy":"latest_complete"} )"
      "\n");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  ASSERT_EQ(ok->Needs.size(), 1u);
  EXPECT_EQ(ok->Needs[0].Dataset, "ads");
  ASSERT_TRUE(ok->Needs[0].Comparison.has_value());
  EXPECT_EQ(ok->Needs[0].Comparison->EndExclusive, "2025-01-02");
  EXPECT_EQ(ok->DatePolicy, "latest_complete");

  const std::string prefix = "requirements file is invalid: expected one object with schema, timezone, and needs";
  struct Case {
    std::string text, messagePart;
  };
  // Numbers are not coerced: the string "7" and the fraction 7.5 are both refused for days. An
  // array around the object is refused too, even when it holds a single object.
  const std::vector<Case> cases = {
      {R"([{"schema":"x"}])", prefix},
      {R"({"schema":"x","namespace":"n"})", R"(json: unknown field "namespace")"},
      {R"({"schema":"x","needs":[{"dataset":"a","period":{"days":"7"}}]})", prefix},
      {R"({"schema":"x","needs":[{"dataset":"a","period":{"days":7.5}}]})", prefix},
      {R"({"needs":[{"dataset":"a","extra":1}]})", R"(unknown field "extra")"},
      {"not json", prefix},
      {R"({"schema":"x"} {"schema":"y"})", "requirements file contains trailing JSON"},
      {R"({"schema":"x"} ])", "requirements file contains trailing JSON"},
  };
  for (const auto& c : cases) {
    auto got = decodeLocalStoreAnalyticsRequirement(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(storetest::Why(got.error()), "requirements_invalid") << c.text;
    // The message is searched rather than compared whole, so a row can give either the preamble or
    // just the part that matters to it.
    EXPECT_NE(got.error().Find()->Message.find(c.messagePart), std::string::npos)
        << c.text << " -> " << got.error().Find()->Message;
  }
}

TEST(SaplanRequirementRead, FileReadFailureIsPlainError) {
  const strutil::ScopedTempDir tmp("saplan_req");
  const auto& dir = tmp.path();
  const auto path = (dir / "req.json").string();
  // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
  // the file before the reader opens it.
  std::ofstream(path) << R"({"schema":"local-store-analytics-requirement/v1","needs":[]})";
  auto ok = readLocalStoreAnalyticsRequirement(path);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Schema, localStoreAnalyticsRequirementSchema);
  // A file that cannot be read yields a plain error without reason or subreason, so callers can
  // tell it from a file whose content is invalid.
  auto missing = readLocalStoreAnalyticsRequirement((dir / "missing.json").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().IsStructured());
}

// The decoder's own words for each fault, after the file-level preamble.
TEST(SaplanRequirementRead, FaultsAreWordedAsBefore) {
  // Some rows fix which fault wins when there are two. An unknown key beats a wrong type inside
  // the same need, even when the wrong type comes first, and between two wrong types the first in
  // the document is reported. The number 1e3 is refused for its notation although its value is
  // whole, and 18446744073709551615 because it does not fit a signed 64-bit integer.
  const std::pair<std::string, std::string> cases[] = {
      {R"("x")", "json: cannot unmarshal string into requirement"},
      {R"(null)", "json: cannot unmarshal null into requirement"},
      {R"({"schema":1})", "json: cannot unmarshal number into field schema of type string"},
      {R"({"timezone":true})", "json: cannot unmarshal bool into field timezone of type string"},
      {R"({"needs":{}})", "json: cannot unmarshal object into field needs of type list"},
      {R"({"needs":[null]})", "json: cannot unmarshal null into need"},
      {R"({"needs":[[]]})", "json: cannot unmarshal array into need"},
      {R"({"needs":[{"dataset":5}]})", "json: cannot unmarshal number into field dataset of type string"},
      {R"({"needs":[{"period":[]}]})", "json: cannot unmarshal array into period"},
      {R"({"needs":[{"comparison":"x"}]})", "json: cannot unmarshal string into comparison"},
      {R"({"needs":[{"period":{"days":true}}]})", "json: cannot unmarshal bool into field days of type int"},
      {R"({"needs":[{"period":{"days":1e3}}]})", "json: cannot unmarshal number 1e3 into field days of type int"},
      {R"({"needs":[{"period":{"days":18446744073709551615}}]})", "json: cannot unmarshal number 18446744073709551615 into field days of type int"},
      {R"({"needs":[{"period":{"start":1}}]})", "json: cannot unmarshal number into field start of type string"},
      {R"({"needs":[{"period":{"x":1}}]})", R"(json: unknown field "x")"},
      {R"({"needs":[{"dataset":1,"x":1}]})", R"(json: unknown field "x")"},
      {R"({"schema":1,"needs":[{"dataset":1}]})", "json: cannot unmarshal number into field schema of type string"},
      {R"({"needs":[{"dataset":1}],"schema":1})", "json: cannot unmarshal number into field dataset of type string"},
  };
  for (const auto& [input, want] : cases) {
    auto got = decodeLocalStoreAnalyticsRequirement(input);
    ASSERT_FALSE(got.has_value()) << input;
    const std::string& message = got.error().Find()->Message;
    // The decoder's words follow the last "allowed: " in the message. That marker is nine
    // characters long, hence the offset of 9 below.
    const auto at = message.rfind("allowed: ");
    ASSERT_NE(at, std::string::npos) << message;
    EXPECT_EQ(message.substr(at + 9), want) << input;
  }
  // Null counts as absent for a field, so the comparison stays unset, whereas null in place of a
  // whole need or the whole document is refused in the table above.
  auto nulls = decodeLocalStoreAnalyticsRequirement(
      R"({"schema":null,"needs":[{"dataset":null,"period":null,"comparison":null}]})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error().Text();
  ASSERT_EQ(nulls->Needs.size(), 1u);
  EXPECT_FALSE(nulls->Needs[0].Comparison.has_value());
  // The decoder checks only that the number fits, so the largest 64-bit value passes here. The
  // limit of 366 days is applied later, when the period is resolved.
  auto days = decodeLocalStoreAnalyticsRequirement(R"({"needs":[{"period":{"days":9223372036854775807}}]})");
  ASSERT_TRUE(days.has_value());
  EXPECT_EQ(days->Needs[0].Period.Days, INT64_MAX);
}

}  // namespace
}  // namespace sellbox::storeengine
