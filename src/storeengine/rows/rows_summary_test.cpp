/*
 * Drives both summary normalisers and the period fold with small JSON pages and checks the rows or
 * errors they return. Overview tests cover conversions, derived columns, folding by date and
 * refusals; period tests cover the fact and coverage pair, the window fields and the folding of
 * day rows. Pages come either from a helper that wraps rows in the overview module or from full
 * JSON where the outer shape matters. Column sets are compared with the catalog, so a column added
 * or renamed on one side alone makes a test fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "storeengine/catalog/catalog_columns.hpp"
#include "storeengine/bundle/row_normalisers.hpp"
#include "storeengine/test_support.hpp"

namespace sellbox::storeengine {
namespace {

using SarowsSummaryValue = jsonstrict::Value;

// One store-summary page holding the given rows in its overview module.
SarowsSummaryValue sarowsSummaryPage(std::string_view rows) {
  // `rows` is pasted in as raw JSON, so it must be a complete value, normally an array with its
  // brackets.
  return storetest::ParseJSON(std::string(R"({"data":{"STORE_DATA_OVERVIEW":)") + std::string(rows) + "}}");
}

// Passing std::nullopt as `start` asks for a window that has only an end date.
LocalStoreAnalyticsSyncRequest sarowsSummaryRequest(std::optional<std::string> start, std::string end) {
  LocalStoreAnalyticsSyncRequest request;
  request.Dataset = "store_period_summary";
  request.EffectiveFetchWindow.StartDate = std::move(start);
  request.EffectiveFetchWindow.EndDate = std::move(end);
  return request;
}

TEST(SarowsSummaryOverview, BuildsCatalogColumnsWithConversions) {
  // One row mixes the input forms the readers must accept: grouped digits, numbers as text,
  // percentages as text or number, and an amount inside a record. Members left out on purpose,
  // such as pvCnt, check the null columns.
  const SarowsSummaryValue page = sarowsSummaryPage(R"([{
      "statDate": "2025-06-01 00:00:00", "statisticsType": "day",
      "cateId": "", "category": {"cateId": "99", "zhDisplay": "机械", "enDisplay": "Machinery"},
      "uvCnt": "1,234", "uvCntRivalAvg": 50, "uvCntRivalGood": "80",
      "seCtr": 35, "seCtrRivalAvg": "12.5%", "uvAbRate": 0.04,
      "avgReplyTime30d": 1.5, "avgReplyTime30dRivalAvg": 2, "fst5minReplyRate30d": "90%",
      "sucOrdAmt": {"value": null, "amount": "$1,000.50"}, "crtProdCnt": 7}])");
  auto got = normalizeLocalStoreAnalyticsSummaryRows({page});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->size(), 1U);
  const auto& rows = got->at("store_overview");
  ASSERT_EQ(rows.size(), 1U);
  const SarowsSummaryValue& row = rows[0];
  // Every catalog column must be there, even those the page has no value for.
  EXPECT_EQ(storetest::Keys(row), storetest::FixedColumnNames("store_overview"));

  EXPECT_EQ(row["metric_date"], "2025-06-01");
  EXPECT_EQ(row["source_statistics_type"], "day");
  EXPECT_TRUE(row["category_id"].is_null());  // an empty cateId does not fall
                                              // back to the category record
  EXPECT_EQ(row["category_name_zh"], "机械");
  EXPECT_EQ(row["category_name_en"], "Machinery");
  EXPECT_EQ(row["visitors"], SarowsSummaryValue(1234.0));
  // JSON equality compares an integer and a float by value, so the type needs its own check: an
  // integer 1234 would pass the line above.
  EXPECT_TRUE(row["visitors"].is_number_float());
  EXPECT_EQ(row["visitors_rival_avg"], SarowsSummaryValue(50.0));
  EXPECT_TRUE(row["visitors_rival_avg"].is_number_float());
  EXPECT_EQ(row["visitors_rival_good"], SarowsSummaryValue(80.0));
  // The percentage 35 and the text "12.5%" are both scaled to fractions, while 0.04 further down
  // is already one and stays as it is.
  EXPECT_DOUBLE_EQ(row["search_click_rate"].get<double>(), 0.35);
  EXPECT_DOUBLE_EQ(row["search_click_rate_rival_avg"].get<double>(), 0.125);
  EXPECT_DOUBLE_EQ(row["visitor_to_lead_rate"].get<double>(), 0.04);
  EXPECT_DOUBLE_EQ(row["five_minute_reply_rate"].get<double>(), 0.9);
  EXPECT_EQ(row["avg_reply_minutes"],
            SarowsSummaryValue(90.0));  // seconds, despite the name
  // Rival reply times are minutes: 2 times 60 gives 120.
  EXPECT_EQ(row["avg_reply_minutes_rival_avg"], SarowsSummaryValue(120.0));
  EXPECT_TRUE(row["avg_reply_minutes_rival_good"].is_null());
  // The record's `value` is null, so the number comes from its `amount`, with the currency sign
  // and the comma removed.
  EXPECT_EQ(row["gmv_usd"], SarowsSummaryValue(1000.5));
  EXPECT_EQ(row["created_product_count"], SarowsSummaryValue(7.0));
  EXPECT_TRUE(row["page_views"].is_null());
  // No total, search or campaign count was given, so nothing is summed and the column is null, not
  // 0.
  EXPECT_TRUE(row["exposures"].is_null());
  EXPECT_TRUE(row["orders"].is_null());
}

TEST(SarowsSummaryOverview, DerivedAndFallbackColumns) {
  struct Case {
    // Members spliced in after statDate, so the text carries no leading or trailing comma.
    std::string_view fields;
    std::string_view column;
    SarowsSummaryValue want;
  };
  // Grouped by rule: exposures are summed only without a total, orders prefer successful over
  // created, reply time skips "n/a" and scales hours, and the category falls back to the nested
  // record. A `want` of nullptr means JSON null.
  const Case cases[] = {
      {R"("seImpsCnt":10)", "exposures", 10.0},
      {R"("seImpsCnt":10,"campImpsCnt":"5")", "exposures", 15.0},
      {R"("totalImpsCnt":3,"seImpsCnt":10)", "exposures", 3.0},
      {R"("uvCnt":1)", "exposures", nullptr},
      {R"("crtOrdCnt":4)", "orders", 4.0},
      {R"("crtOrdCnt":4)", "created_orders", 4.0},
      {R"("crtOrdCnt":4)", "successful_orders", nullptr},
      {R"("crtOrdCnt":4,"sucOrdCnt":3)", "orders", 3.0},
      {R"("avgReplyHours":2)", "avg_reply_minutes", 7200.0},
      {R"("avgReplyTime30d":"n/a","replyTime":45)", "avg_reply_minutes", 45.0},
      {R"("category":{"categoryId":"77"})", "category_id", "77"},
      {R"("categoryId":" 12 ","category":{"cateId":"77"})", "category_id", "12"},
      {R"("category":{"nameEn":"Tools"})", "category_name_en", "Tools"},
      {R"("category":"not a record")", "category_id", nullptr},
  };
  for (const Case& c : cases) {
    const SarowsSummaryValue page =
        sarowsSummaryPage(std::string(R"([{"statDate":"2025-06-01",)") + std::string(c.fields) + "}]");
    auto got = normalizeLocalStoreAnalyticsSummaryRows({page});
    ASSERT_TRUE(got.has_value()) << c.fields << ": " << got.error().Text();
    ASSERT_EQ(got->at("store_overview").size(), 1U) << c.fields;
    EXPECT_EQ(got->at("store_overview")[0][std::string(c.column)], c.want) << c.fields << " -> " << c.column;
  }
}

// The later day comes first in the input, so the expected order can only come from sorting. The
// second record for that day arrives on another page, which shows that folding crosses payloads.
TEST(SarowsSummaryOverview, FoldsRowsOfOneDayAndSortsByDate) {
  const SarowsSummaryValue first = sarowsSummaryPage(
      R"([{"statDate":"2025-06-02","uvCnt":5,"pvCnt":9},{"statDate":"2025-06-01","uvCnt":1,"pvCnt":2}])");
  const SarowsSummaryValue second = sarowsSummaryPage(R"([{"statDate":"2025-06-02","uvCnt":6}])");
  // Recognised as a page but holding no rows; placed between the others to show that it neither
  // fails the call nor disturbs the fold.
  const SarowsSummaryValue empty = storetest::ParseJSON(R"({"data":{"records":[]}})");
  auto got = normalizeLocalStoreAnalyticsSummaryRows({first, empty, second});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const auto& rows = got->at("store_overview");
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0]["metric_date"], "2025-06-01");
  EXPECT_EQ(rows[1]["metric_date"], "2025-06-02");
  EXPECT_EQ(rows[1]["visitors"],
            SarowsSummaryValue(6.0));  // the later row's value
  EXPECT_EQ(rows[1]["page_views"],
            SarowsSummaryValue(9.0));  // kept: the later row has none
  // Folding must not add or lose columns.
  EXPECT_EQ(storetest::Keys(rows[1]), storetest::FixedColumnNames("store_overview"));

  // With no rows at all the call still succeeds and the table exists, empty.
  auto none = normalizeLocalStoreAnalyticsSummaryRows({empty});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->at("store_overview").empty());
}

TEST(SarowsSummaryOverview, RefusesPagesWithoutRowsOrDates) {
  struct Case {
    std::string_view page;
    std::string message;
    std::string subreason;
  };
  // The first three pages have shapes in which no rows can be made out. The last has one good row
  // and one whose date "June 2" cannot be read, and that single row is enough to refuse
  // everything.
  const Case cases[] = {
      {R"([1,2])", "advisor rows are missing", "prepare_source_shape_invalid"},
      {R"({"data":"no json"})", "advisor rows are missing", "prepare_source_shape_invalid"},
      {R"({"data":{"STORE_DATA_OVERVIEW":"not rows"}})", "advisor rows are missing", "prepare_source_shape_invalid"},
      {R"({"data":{"STORE_DATA_OVERVIEW":[{"statDate":"2025-06-01","uvCnt":1},{"statDate":"June 2","uvCnt":2}]}})",
       "advisor row date is missing", "prepare_row_date_missing"},
  };
  for (const Case& c : cases) {
    // A good page goes first, so these cases also show that rows already collected are not
    // returned once a later page fails.
    auto got = normalizeLocalStoreAnalyticsSummaryRows(
        {sarowsSummaryPage(R"([{"statDate":"2025-06-01","uvCnt":1}])"), storetest::ParseJSON(c.page)});
    ASSERT_FALSE(got.has_value()) << c.page;
    EXPECT_EQ(got.error().Find()->Message, c.message) << c.page;
    // The subreason tells the two failures apart; the Reason checked below is the same for both.
    EXPECT_EQ(storetest::Why(got.error()), c.subreason) << c.page;
    EXPECT_EQ(got.error().Find()->Reason, "invalid_parameter_value");
  }
}

TEST(SarowsSummaryPeriod, BuildsFactAndCoverageRows) {
  // The second row has no metric and must vanish from raw_json too. That leaves a single accepted
  // row, so it passes through the fold unchanged and needs no date.
  const SarowsSummaryValue page = storetest::ParseJSON(R"({"data":{"STORE_CONVERSION_RATE_ANALYSIS":[
      {"uvCnt":120,"uvCntRivalAvg":null,"busCountRivalAvg":"8","visitorToBusRate":"12%","orderCount":3,
       "busToOrdRate":0.5,"note":"<kept>"},
      {"remark":"no metric here"}]}})");
  auto got = normalizeLocalStoreAnalyticsPeriodSummaryRows({page}, sarowsSummaryRequest("2025-06-01", "2025-06-07"));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const auto& rows = got->at("store_period_summary");
  ASSERT_EQ(rows.size(), 2U);
  // uvCntRivalAvg is null, so the fact has no visitors_rival_avg, yet raw_json still shows it. The
  // rival leads come from the second key, busCountRivalAvg. In raw_json the members are sorted by
  // name and angle brackets are written as escapes.
  const SarowsSummaryValue wantFact = storetest::ParseJSON(R"({
      "period_start":"2025-06-01","period_end_exclusive":"2025-06-08","statistics_type":"custom",
      "record_type":"fact","metric_date":"2025-06-07",
      "visitors":120,"business_leads_rival_avg":8,"orders":3,"visitor_to_lead_rate":0.12,"lead_to_order_rate":0.5,
      "raw_json":"[{\"busCountRivalAvg\":\"8\",\"busToOrdRate\":0.5,\"note\":\"\\u003ckept\\u003e\",\"orderCount\":3,\"uvCnt\":120,\"uvCntRivalAvg\":null,\"visitorToBusRate\":\"12%\"}]"})");
  EXPECT_EQ(rows[0], wantFact);
  EXPECT_EQ(storetest::Keys(rows[0]),
            storetest::Keys(wantFact));  // catalog order, missing metrics left out
  // Repeats the window fields of the fact but carries no metrics and no raw_json.
  const SarowsSummaryValue wantCoverage = storetest::ParseJSON(R"({
      "period_start":"2025-06-01","period_end_exclusive":"2025-06-08","statistics_type":"custom",
      "record_type":"coverage","source_state":"ready","returned_rows":1,"metric_date":"2025-06-07"})");
  EXPECT_EQ(rows[1], wantCoverage);
  EXPECT_EQ(storetest::Keys(rows[1]), storetest::Keys(wantCoverage));

  // Every fact column is a catalog column.
  const auto catalog = storetest::FixedColumnNames("store_period_summary");
  // Checked one way only: the fact omits missing metrics, so it is a subset of the catalog and not
  // equal to it.
  for (const std::string& key : storetest::Keys(rows[0])) {
    EXPECT_NE(std::find(catalog.begin(), catalog.end(), key), catalog.end()) << key;
  }
}

TEST(SarowsSummaryPeriod, WindowTypesAndRefusals) {
  const SarowsSummaryValue page = sarowsSummaryPage(R"([{"uvCnt":1}])");
  struct Case {
    std::optional<std::string> start;
    std::string end;
    std::string periodStart, endExclusive, type;
  };
  // A missing start must act like one equal to the end, as the first two cases show. The exclusive
  // end is the day after, also across a month (2025-07-01) and a year (2025-01-01).
  const Case cases[] = {
      {std::nullopt, "2025-06-30", "2025-06-30", "2025-07-01", "day"},
      {"2025-06-30", "2025-06-30", "2025-06-30", "2025-07-01", "day"},
      {"2025-06-24", "2025-06-30", "2025-06-24", "2025-07-01", "custom"},
      {"2024-12-31", "2024-12-31", "2024-12-31", "2025-01-01", "day"},
  };
  for (const Case& c : cases) {
    auto got = normalizeLocalStoreAnalyticsPeriodSummaryRows({page}, sarowsSummaryRequest(c.start, c.end));
    ASSERT_TRUE(got.has_value()) << c.end << ": " << got.error().Text();
    // Both the fact and the coverage row must carry the same window.
    for (const SarowsSummaryValue& row : got->at("store_period_summary")) {
      EXPECT_EQ(row["period_start"], c.periodStart);
      EXPECT_EQ(row["period_end_exclusive"], c.endExclusive);
      EXPECT_EQ(row["statistics_type"], c.type);
      EXPECT_EQ(row["metric_date"], c.end);
    }
  }

  struct Refusal {
    std::vector<SarowsSummaryValue> payloads;
    std::string end;
    std::string message, subreason;
  };
  // The first two fail on the date although the page is good: the month needs two digits and the
  // end may not be empty. The others fail on the rows: one bad page beside a good one, a row
  // without metrics, and no payloads at all, which the overview normaliser would accept.
  const Refusal refusals[] = {
      {{page}, "2025-6-30", "period summary end date is invalid", "prepare_window_invalid"},
      {{page}, "", "period summary end date is invalid", "prepare_window_invalid"},
      {{page, storetest::ParseJSON(R"([1,2])")},
       "2025-06-30",
       "advisor period summary rows are missing",
       "prepare_source_shape_invalid"},
      {{sarowsSummaryPage(R"([{"remark":"no metric"}])")},
       "2025-06-30",
       "advisor period summary rows are missing",
       "prepare_source_shape_invalid"},
      {{}, "2025-06-30", "advisor period summary rows are missing", "prepare_source_shape_invalid"},
  };
  for (const Refusal& r : refusals) {
    auto got = normalizeLocalStoreAnalyticsPeriodSummaryRows(r.payloads, sarowsSummaryRequest(std::nullopt, r.end));
    ASSERT_FALSE(got.has_value()) << r.message;
    EXPECT_EQ(got.error().Find()->Message, r.message);
    EXPECT_EQ(storetest::Why(got.error()), r.subreason);
  }
}

TEST(SarowsSummaryPeriod, FoldsDayRowsIntoOnePeriodRow) {
  // Two days (the second split over two records) across two pages.
  const SarowsSummaryValue first = sarowsSummaryPage(
      R"([{"statDate":"2025-06-01","uvCnt":10,"uvCntRivalAvg":5,"uvAbRate":0.1},
          {"statDate":"2025-06-02","uvCnt":20,"uvCntRivalAvg":7}])");
  // Completes the second day: it has no uvCnt, so that day's 20 visitors must survive the merge.
  const SarowsSummaryValue second = sarowsSummaryPage(R"([{"statDate":"2025-06-02","uvAbRate":0.3,"fbCnt":3}])");
  auto got =
      normalizeLocalStoreAnalyticsPeriodSummaryRows({first, second}, sarowsSummaryRequest("2025-06-01", "2025-06-02"));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const SarowsSummaryValue& fact = got->at("store_period_summary")[0];
  // Counts are added over the days, 10 + 20, and so are their rival figures, 5 + 7 = 12.
  EXPECT_EQ(fact["visitors"], SarowsSummaryValue(30.0));
  EXPECT_EQ(fact["visitors_rival_avg"], SarowsSummaryValue(12.0));
  EXPECT_EQ(fact["inquiries"], SarowsSummaryValue(3.0));
  // The rate is the plain mean of the two days, (0.1 + 0.3) / 2. Weighting by visitors would give
  // about 0.233.
  EXPECT_DOUBLE_EQ(fact["visitor_to_lead_rate"].get<double>(), 0.2);
  // raw_json keeps the accepted rows as they came, before folding.
  auto raw = jsonstrict::Decode(fact["raw_json"].get<std::string>());
  ASSERT_TRUE(raw.has_value());
  // Three records, although they cover two days.
  EXPECT_EQ(raw->size(), 3U);
}

TEST(SarowsSummaryPeriod, LegacyPeriodRows) {
  // A lone row comes back as it is, even though it has a date.
  const std::vector<SarowsSummaryValue> single = {storetest::ParseJSON(R"({"statDate":"2025-06-01","uvCnt":1})")};
  EXPECT_EQ(localStoreAnalyticsLegacyPeriodAdvisorRows(single), single);

  // One undated row among dated ones is enough to leave the whole list unfolded.
  const std::vector<SarowsSummaryValue> undated = {storetest::ParseJSON(R"({"statDate":"2025-06-01","uvCnt":1})"),
                                                   storetest::ParseJSON(R"({"uvCnt":2})")};
  EXPECT_EQ(localStoreAnalyticsLegacyPeriodAdvisorRows(undated), undated);

  // The days are out of order, name their date member differently, and only one has uvCntRivalAvg.
  const std::vector<SarowsSummaryValue> days = {
      storetest::ParseJSON(R"({"statsDate":"2025-06-02T00:00:00","uvCnt":4,"uvCntRivalGood":9})"),
      storetest::ParseJSON(R"({"statDate":"2025-06-01","uvCnt":1,"uvCntRivalGood":1,"uvCntRivalAvg":2})"),
  };
  const auto period = localStoreAnalyticsLegacyPeriodAdvisorRows(days);
  ASSERT_EQ(period.size(), 1U);
  // The nested block must be gone, replaced by flat members such as uvCntRivalGood, 9 + 1 = 10.
  // The average seen on one day only stays 2.
  EXPECT_FALSE(period[0].contains("rival"));
  EXPECT_EQ(period[0]["uvCnt"], SarowsSummaryValue(5.0));
  EXPECT_EQ(period[0]["uvCntRivalGood"], SarowsSummaryValue(10.0));
  EXPECT_EQ(period[0]["uvCntRivalAvg"], SarowsSummaryValue(2.0));
  // The input is left as it was.
  EXPECT_FALSE(days[0].contains("statDate"));
}

}  // namespace
}  // namespace sellbox::storeengine
