/*
 * Feeds small hand-written JSON answers to translateLocalStoreAnalyticsFetchAllDataWithComparison
 * and compares the canonical rows, or the single error, with literal expectations. Most tests go
 * through one wrapper that fixes both windows, then read the result by dataset id and column with
 * the helpers at the top. The date test calls the translator directly, because it has to vary the
 * windows. Together the cases pin the order of checks: dates first, then the shape of the input,
 * then the normalisers in a fixed sequence. They also pin how sections that feed the same dataset
 * are merged and sorted.
 */
#include "storeengine/bundle/fetch_all_translation.hpp"
#include "storeengine/test_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sellbox::storeengine {
namespace {

using SafetchTestValue = jsonstrict::Value;
using SafetchTestResult = std::expected<LocalStoreAnalyticsNormalizedRows, errors::Error>;

// The current week 2025-06-01..07 against the week before.
SafetchTestResult safetchTestTranslate(std::string_view result) {
  return translateLocalStoreAnalyticsFetchAllDataWithComparison(storetest::ParseJSON(result), "2025-06-01", "2025-06-07",
                                                                "2025-05-25", "2025-05-31");
}

// Collects the dataset ids only; a dataset with an empty row list would still be counted. Tests
// that expect no datasets therefore check that the whole result is empty.
std::set<std::string> safetchTestDatasets(const LocalStoreAnalyticsNormalizedRows& rows) {
  std::set<std::string> ids;
  for (const auto& [id, list] : rows) ids.insert(id);
  return ids;
}

// One column of every row of a dataset, in row order.
std::vector<SafetchTestValue> safetchTestColumn(const LocalStoreAnalyticsNormalizedRows& rows, const std::string& id,
                                                const std::string& column) {
  std::vector<SafetchTestValue> values;
  const auto found = rows.find(id);
  // ASSERT_TRUE needs a void function, so a missing dataset is recorded with EXPECT_TRUE and the
  // early return below keeps the end iterator from being dereferenced. The caller then gets an
  // empty list and its own comparison normally fails too.
  EXPECT_TRUE(found != rows.end()) << id;
  if (found == rows.end()) return values;
  // A row without the column contributes null, so the list keeps one entry per row and positions
  // line up between columns. A null in an expected list thus means either an absent column or an
  // explicit null.
  for (const SafetchTestValue& row : found->second) values.push_back(row.contains(column) ? row.at(column) : nullptr);
  return values;
}

// Turns plain strings into JSON values, so that an expected list has the same type as what
// safetchTestColumn returns and the two compare directly.
std::vector<SafetchTestValue> safetchTestTexts(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

// Checks message, subreason and the shared reason of a failed translation. The ASSERT lines guard
// the accesses after them: error() needs a result without a value, and the pointer from Find()
// must not be null. A failed ASSERT leaves only this helper, not the calling test, so loops go on
// to their next case.
void safetchTestExpectError(const SafetchTestResult& got, std::string_view message, std::string_view subreason) {
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), message);
  const auto* s = got.error().Find();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Subreason, subreason);
  EXPECT_EQ(s->Reason, "invalid_parameter_value");
}

// The dates are checked in argument order and the first bad one names the error. In the fifth case
// both the current end (leading blank) and the comparison start ("yesterday") are bad, and the
// current end is reported. The cases also demand two-digit months, no trimming and real calendar
// days: 2025-02-30 has the right form but is refused.
TEST(SafetchAllTranslation, RefusesTheFirstInvalidWindowDateBeforeReadingSections) {
  struct Case {
    const char* dates[4];
    const char* message;
  } cases[] = {
      {{"2025-6-01", "2025-06-07", "2025-05-25", "2025-05-31"}, "fetch-all-data current start is invalid"},
      {{"2025-06-01", "2026-13-01", "2025-05-25", "2025-05-31"}, "fetch-all-data current end is invalid"},
      {{"2025-06-01", "2025-06-07", "", "2025-05-31"}, "fetch-all-data comparison start is invalid"},
      {{"2025-06-01", "2025-06-07", "2025-05-25", "2025-02-30"}, "fetch-all-data comparison end is invalid"},
      {{"2025-06-01", " 2025-06-07", "yesterday", "2025-05-31"}, "fetch-all-data current end is invalid"},
      {{"x", "x", "x", "x"}, "fetch-all-data current start is invalid"},
  };
  // A section that would fail its normaliser, and an input that is no
  // object at all: neither is looked at before the dates pass.
  const SafetchTestValue inputs[] = {storetest::ParseJSON(R"({"ads_report_sql":[{"spend":3}]})"),
                                     storetest::ParseJSON("[1]")};
  // Every date case runs against both inputs, 6 x 2 = 12 calls. Each must give the date error,
  // never the ads or the not-an-object error that the input would cause with valid dates.
  for (const Case& c : cases) {
    for (const SafetchTestValue& input : inputs) {
      SCOPED_TRACE(std::string(c.message) + " / " + input.dump());
      safetchTestExpectError(
          translateLocalStoreAnalyticsFetchAllDataWithComparison(input, c.dates[0], c.dates[1], c.dates[2], c.dates[3]),
          c.message, "translation_window_invalid");
    }
  }
}

// One answer with a section for each family of datasets, so a section wired to the wrong dataset
// or window shows up here. The null sections and the unknown shop_name must leave no trace.
TEST(SafetchAllTranslation, TranslatesEachSectionWithItsWindow) {
  auto got = safetchTestTranslate(R"({
      "advisor": {"data":{"STORE_DATA_OVERVIEW":[{"statDate":"2025-06-02","uvCnt":5}]}},
      "advisor_week_prev": {"data":{"STORE_DATA_OVERVIEW":[{"statDate":"2025-05-26","uvCnt":4}]}},
      "account_summary": {"data":{"list":[{"statDate":"2025-06-03","accountId":7,"loginId":"alice01","seImpsCnt":50}]}},
      "ads_report_sql": {"success":true,"data":[{"date":"2025-06-01 ~ 2025-06-07","spend":12}]},
      "channel_cur": {"data":{"rows":[{"statDate":"2025-06-02","channelType":"search","uvCnt":5}]}},
      "region_uv": {"success":true,"data":[]},
      "orders": {"data":{"tradeList":[{"orderId":"A1","createDate":"2025-06-03 10:00:00"}]}},
      "im": {"data":{"conversations":[{"unreadCount":2},{"hasUnread":false}]}},
      "region_imps": null, "channel_prev": null, "shop_name": "ignored"})");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Eight non-null known sections give nine datasets: the two advisor sections share
  // store_overview and store_period_summary, orders feeds both trade_orders and trade_order_items,
  // and the other five give one each.
  EXPECT_EQ(safetchTestDatasets(*got),
            (std::set<std::string>{"account_performance", "ad_performance", "buyer_distribution",
                                   "communication_summary", "store_overview", "store_period_summary",
                                   "trade_order_items", "trade_orders", "traffic_channels"}));

  // The comparison day comes first although its section stands second in the input: rows are
  // sorted by their keys, not kept in section order.
  EXPECT_EQ(safetchTestColumn(*got, "store_overview", "metric_date"),
            safetchTestTexts({"2025-05-26", "2025-06-02"}));
  // Current and comparison periods in one list, ordered by their keys.
  EXPECT_EQ(safetchTestColumn(*got, "store_period_summary", "period_start"),
            safetchTestTexts({"2025-05-25", "2025-05-25", "2025-06-01", "2025-06-01"}));
  // The inclusive last days turn into exclusive ends by adding one day: 2025-05-31 becomes
  // 2025-06-01 and 2025-06-07 becomes 2025-06-08.
  EXPECT_EQ(safetchTestColumn(*got, "store_period_summary", "period_end_exclusive"),
            safetchTestTexts({"2025-06-01", "2025-06-01", "2025-06-08", "2025-06-08"}));
  // Each period yields a coverage row and a fact row, which is why every start and end above
  // appears twice.
  EXPECT_EQ(safetchTestColumn(*got, "store_period_summary", "record_type"),
            safetchTestTexts({"coverage", "fact", "coverage", "fact"}));
  // Only fact rows carry visitors. The coverage rows lack a value and read as null, so the list is
  // null, 4 for the comparison week, then null, 5 for the current one.
  EXPECT_EQ(safetchTestColumn(*got, "store_period_summary", "visitors"),
            (std::vector<SafetchTestValue>{nullptr, 4, nullptr, 5}));

  EXPECT_EQ(safetchTestColumn(*got, "account_performance", "metric_date"), safetchTestTexts({"2025-06-03"}));
  const auto adStarts = safetchTestColumn(*got, "ad_performance", "period_start");
  // Without this check the loop below would pass on an empty list and prove nothing. The number of
  // ad rows is deliberately left open; only their window start matters here.
  ASSERT_FALSE(adStarts.empty());
  for (const SafetchTestValue& start : adStarts) EXPECT_EQ(start, "2025-06-01");
  EXPECT_EQ(safetchTestColumn(*got, "traffic_channels", "channel_type"), safetchTestTexts({"search"}));

  // Only region_uv is present: one page, paired with shop_uv, over the
  // current window.
  EXPECT_EQ(safetchTestColumn(*got, "buyer_distribution", "dimension"), safetchTestTexts({"shop_uv"}));
  // An empty page inside a success envelope is a valid answer and still leaves a row saying so. A
  // bare empty array is an error instead, see ReturnsOnlyTheFirstNormaliserError.
  EXPECT_EQ(safetchTestColumn(*got, "buyer_distribution", "source_state"), safetchTestTexts({"ready_empty"}));
  EXPECT_EQ(safetchTestColumn(*got, "buyer_distribution", "period_start"), safetchTestTexts({"2025-06-01"}));
  EXPECT_EQ(safetchTestColumn(*got, "buyer_distribution", "period_end_exclusive"), safetchTestTexts({"2025-06-08"}));

  EXPECT_EQ(safetchTestColumn(*got, "trade_orders", "order_id"), safetchTestTexts({"A1"}));
  // The im answer carries no date of its own, so the snapshot is dated with the last day of the
  // current window.
  EXPECT_EQ(safetchTestColumn(*got, "communication_summary", "snapshot_date"), safetchTestTexts({"2025-06-07"}));
  // The first conversation has 2 unread messages and the second has only hasUnread false, which
  // adds nothing to the sum.
  EXPECT_EQ(safetchTestColumn(*got, "communication_summary", "unread_messages"), (std::vector<SafetchTestValue>{2}));
}

// Sections of the same dataset are merged with the comparison section after the current one. The
// dates here overlap on purpose, which real windows would not do, to make the replacement visible.
TEST(SafetchAllTranslation, LaterSectionsReplaceEarlierRowsOfTheSameKey) {
  auto got = safetchTestTranslate(R"({
      "advisor": {"data":{"STORE_DATA_OVERVIEW":[{"statDate":"2025-06-02","uvCnt":5},
                                                 {"statDate":"2025-06-01","uvCnt":5,"pvCnt":9}]}},
      "advisor_week_prev": {"data":{"STORE_DATA_OVERVIEW":[{"statDate":"2025-06-01","uvCnt":6}]}},
      "channel_cur": {"data":{"rows":[{"statDate":"2025-06-02","channelType":"search","uvCnt":5},
                                      {"statDate":"2025-06-02","channelType":"ads","uvCnt":1}]}},
      "channel_prev": {"data":{"rows":[{"statDate":"2025-06-02","channelType":"search","uvCnt":8}]}}})");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The comparison week's row of 2025-06-01 comes later and wins whole:
  // nothing of the current row's page views survives.
  EXPECT_EQ(safetchTestColumn(*got, "store_overview", "metric_date"),
            safetchTestTexts({"2025-06-01", "2025-06-02"}));
  // The 6 for 2025-06-01 comes from advisor_week_prev, replacing 5. The row of 2025-06-02 has no
  // rival and keeps its 5.
  EXPECT_EQ(safetchTestColumn(*got, "store_overview", "visitors"), (std::vector<SafetchTestValue>{6, 5}));
  EXPECT_EQ(safetchTestColumn(*got, "store_overview", "page_views"), (std::vector<SafetchTestValue>{nullptr, nullptr}));
  EXPECT_EQ(safetchTestColumn(*got, "traffic_channels", "channel_type"), safetchTestTexts({"ads", "search"}));
  // The search row of channel_prev replaces 5 with 8. The ads row has the same date but another
  // channel type, hence another key, and stays at 1.
  EXPECT_EQ(safetchTestColumn(*got, "traffic_channels", "visitors"), (std::vector<SafetchTestValue>{1, 8}));
}

// The advisor section takes precedence and advisor_week_cur is only a fallback; the two are never
// merged. With both present, the row of 2025-06-03 must not appear. A null advisor counts as
// absent and lets the fallback in.
TEST(SafetchAllTranslation, CurrentWeekComesFromTheFirstPresentAdvisorSection) {
  const std::string advisor = R"({"data":{"STORE_DATA_OVERVIEW":[{"statDate":"2025-06-02","uvCnt":1}]}})";
  const std::string weekCur = R"({"data":{"STORE_DATA_OVERVIEW":[{"statDate":"2025-06-03","uvCnt":2}]}})";
  struct Case {
    std::string name;
    std::string result;
    std::vector<std::string> dates;  // store_overview metric dates; none: no dataset
  } cases[] = {
      {"both present", R"({"advisor":)" + advisor + R"(,"advisor_week_cur":)" + weekCur + "}", {"2025-06-02"}},
      {"advisor null", R"({"advisor":null,"advisor_week_cur":)" + weekCur + "}", {"2025-06-03"}},
      {"advisor only", R"({"advisor":)" + advisor + "}", {"2025-06-02"}},
      {"neither", R"({"advisor":null})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = safetchTestTranslate(c.result);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    if (c.dates.empty()) {
      // With neither section there must be no period summary either, not even a coverage row for
      // the current week.
      EXPECT_TRUE(got->empty());
      continue;
    }
    EXPECT_EQ(safetchTestColumn(*got, "store_overview", "metric_date"), safetchTestTexts(c.dates));
    // The two equal starts are the coverage and the fact row of the current week. The fallback
    // section has to be given the same window as advisor.
    EXPECT_EQ(safetchTestColumn(*got, "store_period_summary", "period_start"),
              safetchTestTexts({"2025-06-01", "2025-06-01"}));
  }
}

// The pairs are region_uv with shop_uv, region_imps with comp_imps_cnt and region_bus with
// total_bus_cnt. The cases with gaps matter most: if dimensions were handed out by position among
// the present pages, a lone region_bus would be labelled shop_uv.
TEST(SafetchAllTranslation, PairsEachRegionPageWithItsDimension) {
  const std::string empty = R"({"success":true,"data":[]})";
  // A region page may also be an object keyed by date. Its one region makes returned_rows 1, which
  // tells this page apart from the empty one with 0 and so shows which page went to which
  // dimension.
  const std::string oneRow = R"({"2025-06-03":[{"countryName":"US","countryUv":5}]})";
  struct Case {
    std::string name;
    std::string result;
    std::map<std::string, int> returnedByDimension;  // coverage rows; empty: no dataset
  } cases[] = {
      {"all three", R"({"region_bus":)" + oneRow + R"(,"region_imps":)" + empty + R"(,"region_uv":)" + empty + "}",
       {{"comp_imps_cnt", 0}, {"shop_uv", 0}, {"total_bus_cnt", 1}}},
      {"imps and bus", R"({"region_imps":)" + oneRow + R"(,"region_uv":null,"region_bus":)" + empty + "}",
       {{"comp_imps_cnt", 1}, {"total_bus_cnt", 0}}},
      {"bus only", R"({"region_bus":)" + oneRow + "}", {{"total_bus_cnt", 1}}},
      {"none", R"({"region_uv":null})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = safetchTestTranslate(c.result);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    if (c.returnedByDimension.empty()) {
      EXPECT_TRUE(got->empty());
      continue;
    }
    std::map<std::string, int> returned;
    for (const SafetchTestValue& row : got->at("buyer_distribution")) {
      // The dataset mixes region rows with one coverage row per page, and the row count is read
      // from the coverage rows.
      if (row.at("record_type") != "coverage") continue;
      returned[row.at("dimension").get<std::string>()] = row.at("returned_rows").get<int>();
    }
    EXPECT_EQ(returned, c.returnedByDimension);
  }
}

// The bad sections are written in the reverse of the order in which they are reported, so the
// winner cannot depend on their place in the JSON. Ads come before buyer regions, and buyer
// regions before trade orders. A valid advisor section alongside does not rescue anything: the
// result is the error alone.
TEST(SafetchAllTranslation, ReturnsOnlyTheFirstNormaliserError) {
  const std::string adsBad = R"("ads_report_sql":[{"spend":3}])";
  const std::string buyerBad = R"("region_uv":[])";
  const std::string tradeBad = R"("orders":{"data":{"tradeList":[{"orderId":"A1"}]}})";
  const std::string fine = R"("advisor":{"data":{"STORE_DATA_OVERVIEW":[{"statDate":"2025-06-02","uvCnt":1}]}})";
  struct Case {
    std::string result;
    std::string message;
    std::string subreason;
  } cases[] = {
      {"{" + fine + "," + tradeBad + "," + buyerBad + "," + adsBad + "}", "ads row date is missing",
       "prepare_row_date_missing"},
      {"{" + tradeBad + "," + buyerBad + "," + fine + "}",
       R"(buyer distribution dimension "shop_uv" returned no rows without an explicit successful source envelope)",
       "prepare_buyer_dimension_unavailable"},
      {"{" + fine + "," + tradeBad + "}", R"(trade order "A1" is missing a valid creation timestamp)",
       "prepare_trade_created_at_missing"},
      {"[" + std::string(R"({"advisor":null})") + "]", "fetch-all-data result must be a JSON object",
       "translation_input_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    safetchTestExpectError(safetchTestTranslate(c.result), c.message, c.subreason);
  }
}

// A null section is treated like a missing one, and an unknown section such as brief is ignored
// even when it holds data. All of this is a success with an empty result, not an error.
TEST(SafetchAllTranslation, InputWithoutKnownSectionsGivesNoDatasets) {
  for (std::string_view result : {"{}", R"({"advisor":null,"orders":null,"brief":{"data":[]}})"}) {
    auto got = safetchTestTranslate(result);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_TRUE(got->empty()) << result;
  }
}

}  // namespace
}  // namespace sellbox::storeengine
