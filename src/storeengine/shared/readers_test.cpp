/*
 * Checks the loose readers against small JSON values, mostly through tables whose rows pair an
 * input with the expected result. Refusals matter as much as successes here: an empty expected
 * text stands for nullopt in the time, period and business key tables, so one comparison covers
 * both outcomes. Number literals and doubles are tested separately because the readers treat them
 * differently. The last test covers the error built for a reply of the wrong shape.
 */
#include "storeengine/shared/readers.hpp"
#include "storeengine/test_support.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sellbox::storeengine {
namespace {

std::string sareadersFormatTime(const LocalStoreAnalyticsTime& time) {
  // The cast drops the fraction, so inputs with .5 seconds or 123 milliseconds compare equal to
  // the whole second. These cases therefore show that a fraction is accepted, not that its value
  // is right.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return std::to_string(seconds);
}

TEST(SareadersReaders, PathValueAndString) {
  auto value = storetest::ParseJSON(R"({"a":{"b":{"c":" 7 "}},"n":12.50,"list":[{"x":1}]})");
  EXPECT_EQ(localStoreAnalyticsPathString(value, "$.a.b.c"), "7");
  EXPECT_EQ(localStoreAnalyticsPathString(value, " a.b.c "), "7");
  EXPECT_EQ(localStoreAnalyticsPathString(value, "n"), "12.50");  // number text kept as written
  // Compares addresses: an empty path has to return the very value passed in, not an equal copy.
  EXPECT_EQ(localStoreAnalyticsPathValue(value, ""), &value);
  EXPECT_EQ(localStoreAnalyticsPathValue(value, "$"), &value);
  EXPECT_EQ(localStoreAnalyticsPathValue(value, "list.0"), nullptr);  // lists are not indexed
  // "c" holds a text, so there is no object left to descend into and the lookup ends without a
  // result.
  EXPECT_EQ(localStoreAnalyticsPathValue(value, "a.b.c.d"), nullptr);
  EXPECT_EQ(localStoreAnalyticsPathValue(value, "a.zz"), nullptr);
}

TEST(SareadersReaders, IDStringForms) {
  // A double built in code has no source text to keep, unlike the parsed 12.50 above, so it goes
  // through fixed formatting and loses its zeros and point.
  EXPECT_EQ(localStoreAnalyticsIDString(jsonstrict::Value(1234567.0)), "1234567");
  EXPECT_EQ(localStoreAnalyticsIDString(jsonstrict::Value(0.25)), "0.25");
  EXPECT_EQ(localStoreAnalyticsIDString(jsonstrict::Value(-3)), "-3");
  EXPECT_EQ(localStoreAnalyticsIDString(jsonstrict::Value(nullptr)), "");
  // The cast picks the pointer overload; a bare nullptr could also be taken as a JSON null value.
  EXPECT_EQ(localStoreAnalyticsIDString(static_cast<const jsonstrict::Value*>(nullptr)), "");
  EXPECT_EQ(localStoreAnalyticsIDString(jsonstrict::Value(true)), "true");
}

TEST(SareadersReaders, LooseIntegerAndBool) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> want;
  };
  // The quoted cases go through trimming and sign handling, and the bare 12 through the numeric
  // branches. The text "12.0" is refused because parsing must consume every character, and true is
  // not taken as 1.
  for (const Case& c : std::vector<Case>{{R"(" -42 ")", -42},
                                         {R"("+5")", 5},
                                         {"12", 12},
                                         {R"("12.0")", std::nullopt},
                                         {R"("abc")", std::nullopt},
                                         {"true", std::nullopt},
                                         {"null", std::nullopt}}) {
    EXPECT_EQ(localStoreAnalyticsInt(storetest::ParseJSON(c.json)), c.want) << c.json;
  }
  // The same kind of whole number has two outcomes: a literal written with a fraction is refused
  // by its text, while the double 7.0 below is accepted because its value is whole.
  EXPECT_EQ(localStoreAnalyticsInt(jsonstrict::MakeNumberLiteral("12.0")), std::nullopt);
  EXPECT_EQ(localStoreAnalyticsInt(jsonstrict::MakeNumberLiteral("-12")), -12);
  EXPECT_EQ(localStoreAnalyticsInt(jsonstrict::Value(7.0)), 7);
  EXPECT_EQ(localStoreAnalyticsInt(jsonstrict::Value(7.5)), std::nullopt);
  EXPECT_EQ(localStoreAnalyticsBool(storetest::ParseJSON(R"(" TRUE ")")), true);
  EXPECT_EQ(localStoreAnalyticsBool(storetest::ParseJSON(R"("0")")), false);
  EXPECT_EQ(localStoreAnalyticsBool(storetest::ParseJSON(R"("yes")")), std::nullopt);
  // Only the text "1" counts as true; the number does not.
  EXPECT_EQ(localStoreAnalyticsBool(storetest::ParseJSON("1")), std::nullopt);
}

// The first seven rows lead to the same minute, written as a date, local times, UTC, another
// offset and epoch numbers. The row with 00:01 is 60 seconds later, hence 1714492860, and 18:00 at
// +02:00 is 16:00 UTC, which is midnight at UTC+8.
TEST(SareadersReaders, ObservedTimeForms) {
  struct Case {
    const char* json;
    const char* epochSeconds;  // "" when not ok
  };
  // 2024-05-01T00:00:00+08:00 is 1714492800.
  for (const Case& c : std::vector<Case>{{R"("2024-05-01")", "1714492800"},
                                         {R"("2024-05-01 00:00:00")", "1714492800"},
                                         {R"("2024-05-01 00:01")", "1714492860"},
                                         {R"("2024-04-30T16:00:00Z")", "1714492800"},
                                         {R"("2024-04-30T18:00:00.5+02:00")", "1714492800"},
                                         {"1714492800", "1714492800"},
                                         {"1714492800000", "1714492800"},
                                         {R"(" 1714492800123 ")", "1714492800"},
                                         {"20240501", ""},
                                         {R"("2024-02-30")", ""},
                                         // Too far for the clock: the source's zero time and beyond 2262.
                                         {R"("0001-01-01T00:00:00Z")", ""},
                                         {R"("0001-01-01")", ""},
                                         {"99999999999999", ""},
                                         {R"("soon")", ""},
                                         {"null", ""}}) {
    auto time = localStoreAnalyticsObservedTime(storetest::ParseJSON(c.json));
    // The input is added to the message because the loop would otherwise not tell which row
    // failed.
    EXPECT_EQ(time ? sareadersFormatTime(*time) : std::string(), c.epochSeconds) << c.json;
  }
}

// Three separators must give the same week, with the exclusive end one day after the metric date.
// The other rows cover a time after the date, a null key passed over for the next one, and
// refusals: a reversed period, a blank text, an object and a row without a known key.
TEST(SareadersReaders, AdsPeriodAndMetricDate) {
  struct Case {
    const char* row;
    const char* start;  // "" when no period
    const char* endExclusive;
    const char* metricDate;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"日期":"2025-03-01~2025-03-07"})", "2025-03-01", "2025-03-08", "2025-03-07"},
           {R"({"date":"2025-03-01至2025-03-07"})", "2025-03-01", "2025-03-08", "2025-03-07"},
           {R"({"statDate":"2025-03-01 - 2025-03-07"})", "2025-03-01", "2025-03-08", "2025-03-07"},
           {R"({"metric_date":"2025-03-05 00:00:00"})", "2025-03-05", "2025-03-06", "2025-03-05"},
           {R"({"date":null,"statDate":"2025-03-05"})", "2025-03-05", "2025-03-06", "2025-03-05"},
           {R"({"date":"2025-03-07~2025-03-01"})", "", "", ""},
           {R"({"date":"  "})", "", "", ""},
           {R"({"date":{"a":1}})", "", "", ""},
           {R"({"other":"2025-03-01"})", "", "", ""},
       }) {
    auto row = storetest::ParseJSON(c.row);
    auto period = localStoreAnalyticsAdsPeriod(row);
    EXPECT_EQ(period ? period->start : std::string(), c.start) << c.row;
    EXPECT_EQ(period ? period->endExclusive : std::string(), c.endExclusive) << c.row;
    // The metric date is checked for every row, so a row without a period must also come back
    // without a date.
    EXPECT_EQ(localStoreAnalyticsAdsMetricDate(row).value_or(""), c.metricDate) << c.row;
  }
  // Crosses a year end and shows that surrounding spaces are allowed; month 13 below gives the
  // empty text.
  EXPECT_EQ(localStoreAnalyticsInclusiveEndToExclusive(" 2024-12-31 "), "2025-01-01");
  EXPECT_EQ(localStoreAnalyticsInclusiveEndToExclusive("2024-13-01"), "");
}

TEST(SareadersReaders, BusinessKeyValue) {
  // Shared by all rows below, so a case can find its value here when its own row has none.
  auto params = storetest::ParseJSON(R"({"orderId":"P-9","dimensionType":"shop_uv"})");
  struct Case {
    const char* row;
    const char* key;
    const char* want;  // "" when not found
  };
  // Two rows use the same JSON with different keys. For order_id the parameter orderId is reached
  // before the row's id, while conversation_id has no parameter to match and ends at the row's 5.
  for (const Case& c : std::vector<Case>{
           {R"({"x":1})", "order_id", "P-9"},                   // falls back to the request parameter
           {R"({"orderId":"R-1"})", "order_id", "R-1"},         // row wins over parameters
           {R"({"order_id":"  ","id":5})", "order_id", "P-9"},  // blank skipped; orderId outranks id
           {R"({"order_id":"  ","id":5})", "conversation_id", "5"},
           {R"({"a":{"b":"deep"}})", "a.b", "deep"},  // unknown key is its own dotted path
           {R"({"x":1})", "dimension", "shop_uv"},
           {R"({"name":" "})", "region", ""},
       }) {
    EXPECT_EQ(localStoreAnalyticsBusinessKeyValue(storetest::ParseJSON(c.row), params, c.key).value_or(""), c.want)
        << c.row << " " << c.key;
  }
  // Row key: SHA-256 of the sorted, compact, HTML-escaped encoding, so member
  // order does not change it.
  auto a = localStoreAnalyticsBusinessKeyValue(storetest::ParseJSON(R"({"b":1,"a":"<&>"})"), params, "ads_row_key");
  // Same members as above in the other order; the two hashes must be equal.
  auto b = localStoreAnalyticsBusinessKeyValue(storetest::ParseJSON(R"({"a":"<&>","b":1})"), params, "ads_row_key");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a, b);
  // SHA-256 has 32 bytes, written as two hex digits each.
  EXPECT_EQ(a->size(), 64u);
  // sha256 of {"a":1}
  EXPECT_EQ(localStoreAnalyticsBusinessKeyValue(storetest::ParseJSON(R"({"a":1})"), params, "ads_row_key"),
            "015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862");
}

TEST(SareadersReaders, SourceShapeRefusal) {
  // The quote inside the subject checks that it is escaped in the message, and the hint of two
  // spaces must leave the record's hint empty.
  auto err = invalidLocalStoreAnalyticsSourceShapeWithHint("ads\"x", "no_rows", "  ");
  // Stops the test here when there is no record, since the next line dereferences the pointer.
  ASSERT_NE(err.Self(), nullptr);
  const auto& record = *err.Self();
  EXPECT_EQ(record.Message, "source adapter \"ads\\\"x\" response did not match its frozen business shape");
  EXPECT_EQ(record.Reason, "source_contract_invalid");
  EXPECT_EQ(record.Subreason, "no_rows");
  EXPECT_EQ(record.Hint, "");
  const errors::Error shape = invalidLocalStoreAnalyticsSourceShapeWithHint("a", "s", "try again");
  EXPECT_EQ(shape.Self()->Hint, "try again");
}

}  // namespace
}  // namespace sellbox::storeengine
