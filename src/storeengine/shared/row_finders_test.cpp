/*
 * Checks the row, date and number finders on small JSON replies given as literals, one test for
 * each finder or closely related group. Most tests run a table of cases through one finder and
 * compare the ok flag and row count, printing the input when a case fails. The others look into
 * the rows returned for the dates and bucket names the walks add. Refusals are covered beside
 * successes, since callers depend on the difference between an empty list and a reply of the wrong
 * shape.
 */
#include "storeengine/shared/row_finders.hpp"
#include "storeengine/test_support.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sellbox::storeengine {
namespace {

// Accepts any object, so the advisor cases turn on the shape of the reply and not on the contents
// of a row.
bool sarfTestAnyObject(const jsonstrict::Value& row) { return row.is_object(); }

TEST(SareadersRowFinders, TopLevelRows) {
  struct Case {
    jsonstrict::Value value;
    bool ok;
    std::size_t rows;
  };
  // The empty array and the array with a stray number both give zero rows; `ok` alone tells them
  // apart. The bracketed text has spaces around it to check the trimming.
  for (const Case& c : std::vector<Case>{{storetest::ParseJSON(R"({"a":1})"), true, 1},
                                         {storetest::ParseJSON(R"([{"a":1},{"b":2}])"), true, 2},
                                         {storetest::ParseJSON("[]"), true, 0},
                                         {jsonstrict::Value(R"( [{"a":1}] )"), true, 1},
                                         {storetest::ParseJSON("[1]"), false, 0},
                                         {storetest::ParseJSON(R"([{"a":1},1])"), false, 0},
                                         {jsonstrict::Value("not json"), false, 0},
                                         {storetest::ParseJSON("null"), false, 0}}) {
    auto got = localStoreAnalyticsTopLevelRows(c.value);
    EXPECT_EQ(got.ok, c.ok) << c.value.dump();
    EXPECT_EQ(got.rows.size(), c.rows) << c.value.dump();
  }
}

TEST(SareadersRowFinders, NamedValuesAndDeepKeys) {
  // "plain" has the wanted name as its value, which must not match.
  auto value = storetest::ParseJSON(R"({"DATALIST":[1],"wrap":"{\"x\":[{\"dataList\":[2]}]}","plain":"dataList"})");
  auto found = localStoreAnalyticsFindNamedValues(value, {"dataList"});
  ASSERT_EQ(found.size(), 2u);
  // Upper-case letters sort before lower-case ones in byte order, so DATALIST is walked before
  // wrap and its value comes first.
  EXPECT_EQ(found[0].dump(), "[1]");
  EXPECT_EQ(found[1].at(0).get<double>(), 2.0);                     // decoded from JSON text inside a string
  EXPECT_FALSE(localStoreAnalyticsHasAnyKey(value, {"dataList"}));  // exact case, texts not decoded
  // A null value still counts as the key being present.
  EXPECT_TRUE(localStoreAnalyticsHasAnyKey(storetest::ParseJSON(R"({"a":[{"b":{"uvCnt":null}}]})"), {"uvCnt"}));
}

TEST(SareadersRowFinders, AdvisorRows) {
  struct Case {
    const char* json;
    bool ok;
    std::size_t rows;
  };
  // The first case gathers groups from two depths. The next two show that a group which is present
  // but unusable or empty blocks the fallback to other paths. The null records case does the same
  // for paths: the filled "list" must not be reached. An empty data.records, in contrast, is ok.
  for (const Case& c : std::vector<Case>{
           {R"({"STORE_DATA_OVERVIEW":[{"a":1}],"x":{"STORE_CONVERSION_RATE_ANALYSIS":{"b":2}}})", true, 2},
           {R"({"STORE_DATA_OVERVIEW":5,"data":{"records":[{"a":1}]}})", false, 0},
           {R"({"STORE_DATA_OVERVIEW":[]})", false, 0},
           {R"({"data":{"object":{"records":null}},"data2":1,"list":[{"a":1}]})", false, 0},
           {R"({"data":{"records":[]}})", true, 0},
           {R"({"data":{"list":[{"a":1},{"a":2}]}})", true, 2},
           {R"({"data":{"uvCnt":1}})", true, 1},
           {R"([{"a":1}])", true, 1},
           {R"({"a":1})", true, 1},
           {R"(5)", false, 0},
       }) {
    auto got = localStoreAnalyticsAdvisorRows(
        storetest::ParseJSON(c.json), {"STORE_DATA_OVERVIEW", "STORE_CONVERSION_RATE_ANALYSIS"}, sarfTestAnyObject);
    EXPECT_EQ(got.ok, c.ok) << c.json;
    EXPECT_EQ(got.rows.size(), c.rows) << c.json;
  }
}

TEST(SareadersRowFinders, VisitorRows) {
  // Rows from both named lists are added together, not taken from the first list alone.
  EXPECT_EQ(localStoreAnalyticsVisitorRows(storetest::ParseJSON(R"({"data":{"items":[{"a":1}],"rows":[{"b":2}]}})")).size(),
            2u);
  EXPECT_EQ(localStoreAnalyticsVisitorRows(storetest::ParseJSON(R"({"data":{"data":{"data":[{"a":1}]}}})")).size(), 1u);
  // A bare array has no named list and no data.data.data, so its own elements are the rows.
  EXPECT_EQ(localStoreAnalyticsVisitorRows(storetest::ParseJSON(R"([{"a":1},{"a":2}])")).size(), 2u);
}

TEST(SareadersRowFinders, TrafficDatedRows) {
  // The first row has no date and takes it from the member name above. The second has a nested
  // object, so it is no leaf and is accepted for its channel.
  auto got = localStoreAnalyticsTrafficDatedRows(storetest::ParseJSON(
      R"({"2024-05-01":[{"channelType":"search","uvCnt":1}],"x":[{"statDate":"2024-05-03","channel":"ad","sub":{"a":1}}]})"));
  ASSERT_TRUE(got.ok);
  ASSERT_EQ(got.rows.size(), 2u);
  EXPECT_EQ(got.rows[0].at("statDate"), "2024-05-01");
  EXPECT_EQ(got.rows[1].at("statDate"), "2024-05-03");
  // A channel without any date in the reply gives no row.
  EXPECT_FALSE(localStoreAnalyticsTrafficDatedRows(storetest::ParseJSON(R"({"list":[{"channelType":"a"}]})")).ok);
}

TEST(SareadersRowFinders, GenericDatedLeafRows) {
  // "list" is an envelope key, so the bucket must come from search_traffic one level higher.
  auto value = storetest::ParseJSON(R"({"search_traffic":{"list":[{"productId":7,"uvCnt":2}]}})");
  auto got = localStoreAnalyticsGenericDatedLeafRows(value, "2000-01-01");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("statDate"), "2000-01-01");
  EXPECT_EQ(got[0].at("_bucket_key"), "search_traffic");
  // The same row without a fallback date is dropped.
  EXPECT_TRUE(localStoreAnalyticsGenericDatedLeafRows(value, "").empty());
  // The date comes from the member name and the bucket from pc below it. The note object is a leaf
  // too, but it has neither a known name nor a number, so one row is left.
  auto dated = localStoreAnalyticsGenericDatedLeafRows(
      storetest::ParseJSON(R"({"data":{"2024-05-02":{"pc":[{"uvCnt":1}]},"note":{"text":"x"}}})"), "");
  ASSERT_EQ(dated.size(), 1u);
  EXPECT_EQ(dated[0].at("statDate"), "2024-05-02");
  EXPECT_EQ(dated[0].at("_bucket_key"), "pc");
}

TEST(SareadersRowFinders, RecordAndObservedDates) {
  struct Case {
    const char* json;
    const char* want;
  };
  // An empty `want` stands for no date. The third case has the right form but is no calendar day,
  // and the fourth has a key that dates an observation but not a row.
  for (const Case& c : std::vector<Case>{{R"({"statDate":"2024-05-01 10:00:00"})", "2024-05-01"},
                                         {R"({"statDate":"soon","date":"2024-05-02"})", "2024-05-02"},
                                         {R"({"statDate":"2024-02-30"})", ""},
                                         {R"({"createDate":"2024-05-01"})", ""}}) {
    EXPECT_EQ(localStoreAnalyticsRecordDate(storetest::ParseJSON(c.json)).value_or(""), c.want) << c.json;
  }
  // 23:30 UTC on 1 May falls on 2 May in the business day, the same day as sendTime, so the two
  // become one entry. The number is 16:00 UTC on 30 April and gives 1 May. 2024-04-01 comes from a
  // member name.
  auto dates = localStoreAnalyticsObservedDates(storetest::ParseJSON(
      R"({"list":[{"createdAt":"2024-05-01T23:30:00Z"},{"2024-04-01":{"time":1714492800}},{"sendTime":"2024-05-02"}]})"));
  EXPECT_EQ(dates, (std::vector<std::string>{"2024-04-01", "2024-05-01", "2024-05-02"}));
}

TEST(SareadersRowFinders, LooseNumbersAndGroups) {
  struct Case {
    jsonstrict::Value value;
    bool ok;
  };
  // Percent signs and thousands separators are refused, not stripped. "1e999" overflows a double,
  // and a boolean is not taken as 0 or 1.
  for (const Case& c : std::vector<Case>{{jsonstrict::Value(" 12.5 "), true},
                                         {jsonstrict::Value("1e3"), true},
                                         {storetest::ParseJSON("3.25"), true},
                                         {jsonstrict::Value(4), true},
                                         {jsonstrict::Value("12%"), false},
                                         {jsonstrict::Value("1,000"), false},
                                         {jsonstrict::Value(""), false},
                                         {jsonstrict::Value("1e999"), false},
                                         {jsonstrict::Value(true), false},
                                         {storetest::ParseJSON("null"), false}}) {
    EXPECT_EQ(localStoreAnalyticsNumber(c.value).has_value(), c.ok) << c.value.dump();
  }
  auto row = storetest::ParseJSON(R"({"a":"x","b":"2","c":null,"d":1})");
  // The first group counts through "b", as "x" is no number; null leaves the second out and "d"
  // makes two.
  EXPECT_EQ(localStoreAnalyticsNumericGroupCount(row, {{"a", "b"}, {"c"}, {"d"}}), 2);
  EXPECT_TRUE(localStoreAnalyticsGenericEnvelopeKey(" ReturnValue "));
  EXPECT_FALSE(localStoreAnalyticsGenericEnvelopeKey("search_traffic"));
  EXPECT_TRUE(localStoreAnalyticsPotentialBusinessRow(storetest::ParseJSON(R"({"x":"5"})")));
  // "5" is a number, but it stands under an envelope name and so does not make the object a row.
  EXPECT_FALSE(localStoreAnalyticsPotentialBusinessRow(storetest::ParseJSON(R"({"data":"5","msg":"ok"})")));
}

}  // namespace
}  // namespace sellbox::storeengine
