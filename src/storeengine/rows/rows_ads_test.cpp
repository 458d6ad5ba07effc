/*
 * Pins the campaign and region ad normalisers by feeding them JSON pages and a request window. A
 * shared runner picks the normaliser from the request's dataset name, while refusals are tested by
 * calling the normaliser directly and comparing the reason codes. The tests cover column mapping
 * and key preference, the coverage row that closes each result, and the different strictness of
 * the two reports: the campaign report keeps repeated rows and may go without a start date check,
 * the region report allows neither.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "storeengine/catalog/catalog_columns.hpp"
#include "storeengine/bundle/row_normalisers.hpp"
#include "storeengine/test_support.hpp"

namespace sellbox::storeengine {
namespace {

using SarowsAdsValue = jsonstrict::Value;

// The dataset name steers the runner below and is also the key under which it looks for the rows.
LocalStoreAnalyticsSyncRequest sarowsAdsRequest(std::string dataset, std::optional<std::string> start,
                                                std::string end) {
  LocalStoreAnalyticsSyncRequest request;
  request.Dataset = std::move(dataset);
  request.EffectiveFetchWindow.StartDate = std::move(start);
  request.EffectiveFetchWindow.EndDate = std::move(end);
  return request;
}

// A window or period refused as an invalid parameter with `subreason`.
void sarowsAdsExpectRefused(const LocalStoreAnalyticsRowsResult& got, std::string_view subreason,
                            std::string_view name) {
  // This leaves only the helper, not the calling test, so callers move on to their next case by
  // themselves.
  ASSERT_FALSE(got.has_value()) << name;
  EXPECT_EQ(storetest::Why(got.error()), subreason) << name;
  // The broad reason is the same for each refusal; only the subreason tells the cases apart.
  EXPECT_EQ(storetest::Reason(got.error()), "invalid_parameter_value") << name;
}

// A fact row of `dataset`'s catalog columns for the report week 2024-05-01..07.
void sarowsAdsExpectWeekFact(const SarowsAdsValue& fact, std::string_view dataset) {
  // The two named columns belong to coverage rows, so a fact row must have all catalog columns but
  // these.
  EXPECT_EQ(storetest::Keys(fact), storetest::FixedColumnNames(dataset, {"source_state", "returned_rows"})) << dataset;
  EXPECT_EQ(fact["period_start"], "2024-05-01") << dataset;
  // The label ends on the 7th, while the stored end is the first day after the period.
  EXPECT_EQ(fact["period_end_exclusive"], "2024-05-08") << dataset;
  EXPECT_EQ(fact["record_type"], "fact") << dataset;
  // The label is compared without the blanks that the campaign page has around it.
  EXPECT_EQ(fact["source_date_label"], "2024-05-01 ~ 2024-05-07") << dataset;
}

// For pages expected to succeed; tests that expect an error call the normaliser themselves.
std::vector<SarowsAdsValue> sarowsAdsRun(const std::vector<std::string_view>& pages,
                                         const LocalStoreAnalyticsSyncRequest& request) {
  LocalStoreAnalyticsPayloads payloads;
  for (std::string_view page : pages) payloads.push_back(storetest::ParseJSON(page));
  // Any dataset name other than the region one goes to the campaign normaliser.
  auto got = request.Dataset == "ad_region_performance"
                 ? normalizeLocalStoreAnalyticsAdRegionRowsForRequest(payloads, request)
                 : normalizeLocalStoreAnalyticsAdsRowsForRequest(payloads, request);
  return storetest::OnlyDatasetRows(got, request.Dataset);
}

TEST(SarowsAdsCampaign, FactAndCoverageRowsCarryCatalogColumns) {
  const auto request = sarowsAdsRequest("ad_performance", "2024-05-01", "2024-05-07");
  // The list sits two data levels deep inside a success envelope, and the source keys are the
  // Chinese ones, which come first in the metric tables.
  auto rows = sarowsAdsRun({R"({"success": true, "data": {"data": {"list": [{
      "日期": " 2024-05-01 ~ 2024-05-07 ", "推广类型": "search", "花费": "1,234.5", "币种": "CNY",
      "曝光量": 1000, "点击量": "20", "点击率": "2%", "全站商机量": 3, "全站商机成本": 411.5,
      "全站商机转化率": 0.15, "询盘量": 2, "QK咨询量": 1, "订单量": 0, "L1+全站商机量": 2}]}}})"},
                           request);
  // One source row gives two rows: the fact and the coverage row behind it.
  ASSERT_EQ(rows.size(), 2U);
  const SarowsAdsValue& fact = rows[0];
  sarowsAdsExpectWeekFact(fact, "ad_performance");
  EXPECT_EQ(fact["source_granularity"], "all");
  EXPECT_EQ(fact["campaign_type"], "search");
  // The separator in "1,234.5" is dropped.
  EXPECT_DOUBLE_EQ(fact["spend_amount"].get<double>(), 1234.5);
  EXPECT_EQ(fact["currency"], "CNY");
  EXPECT_EQ(fact["impressions"], 1000);
  EXPECT_DOUBLE_EQ(fact["clicks"].get<double>(), 20);
  // The text "2%" becomes 0.02, whereas the 0.15 further down is already a fraction and is left
  // alone.
  EXPECT_DOUBLE_EQ(fact["click_through_rate"].get<double>(), 0.02);
  EXPECT_EQ(fact["business_leads"], 3);
  EXPECT_DOUBLE_EQ(fact["cost_per_lead_amount"].get<double>(), 411.5);
  EXPECT_DOUBLE_EQ(fact["lead_conversion_rate"].get<double>(), 0.15);
  EXPECT_EQ(fact["inquiries"], 2);
  EXPECT_EQ(fact["qk_inquiries"], 1);
  // A zero is a present value and must not turn into null.
  EXPECT_EQ(fact["orders"], 0);
  EXPECT_EQ(fact["l1_plus_leads"], 2);
  EXPECT_EQ(fact["attribution_scope"], "company_whole_site");

  const SarowsAdsValue& coverage = rows[1];
  // A coverage row has no metric or currency columns at all; they are absent, not null.
  EXPECT_EQ(storetest::Keys(coverage),
            (std::vector<std::string>{"period_start", "period_end_exclusive", "record_type", "source_state",
                                      "returned_rows", "source_granularity", "campaign_type", "attribution_scope"}));
  EXPECT_EQ(coverage["period_start"], "2024-05-01");
  EXPECT_EQ(coverage["period_end_exclusive"], "2024-05-08");
  EXPECT_EQ(coverage["record_type"], "coverage");
  EXPECT_EQ(coverage["source_state"], "ready");
  // Counts the fact and leaves out the coverage row itself.
  EXPECT_EQ(coverage["returned_rows"], 1);
  EXPECT_EQ(coverage["source_granularity"], "all");
  EXPECT_EQ(coverage["campaign_type"], "__coverage__");
  EXPECT_EQ(coverage["attribution_scope"], "company_whole_site");
}

// The first key holding a non-null value decides, even when it does not
// convert; defaults fill only empty texts.
TEST(SarowsAdsCampaign, FirstPresentKeyDecides) {
  struct Case {
    // JSON members to be spliced into a row behind its date, without braces.
    std::string_view fields;
    std::string_view column;
    std::string_view want;  // compact JSON of the column value
  } cases[] = {
      {R"("花费": null, "spend": 99)", "spend_amount", "99"},
      {R"("花费": "n/a", "spend": 99)", "spend_amount", "null"},
      {R"("consume": "$12")", "spend_amount", "12"},
      {R"("impressionCount": 7)", "impressions", "7"},
      {R"("clickCount": 4)", "clicks", "4"},
      {R"("ctr": 35)", "click_through_rate", "0.35"},
      {R"("currency": "  ")", "currency", "null"},
      {R"("spend": 5)", "currency", "null"},
      {R"("currencyCode": "USD")", "currency", "\"USD\""},
      {R"("campaign_type": " ")", "campaign_type", "\"company_whole_site\""},
      {R"("计划类型": "brand")", "campaign_type", "\"brand\""},
  };
  // One day is enough, since each page below holds a single row dated 2024-05-01.
  const auto request = sarowsAdsRequest("ad_performance", "2024-05-01", "2024-05-01");
  for (const Case& c : cases) {
    // For the first case this yields a row with the date, a null under the Chinese key and spend
    // 99. The null is passed over and 99 is used; with "n/a" in its place the column ends as null,
    // because a present value blocks the later keys.
    const std::string page = std::string(R"([{"date": "2024-05-01", )") + std::string(c.fields) + "}]";
    auto rows = sarowsAdsRun({page}, request);
    ASSERT_EQ(rows.size(), 2U) << c.fields;
    // Comparing encoded text lets one table expect nulls, numbers and strings, and keeps the text
    // "USD" apart from a bare word.
    EXPECT_EQ(*localStoreAnalyticsCompactJSON(rows[0][std::string(c.column)]), c.want) << c.fields;
  }
}

TEST(SarowsAdsCampaign, KeepsRowsInPageOrderWithoutMerging) {
  // No campaign type twice for one period: both rows stay for the bundle
  // builder; the envelope page is read through its data member.
  auto rows = sarowsAdsRun({R"({"success": true, "data": [{"date": "2024-05-01", "spend": 1}]})",
                            R"([{"date": "2024-05-01", "spend": 2}, "not a row", {"date": "2024-05-01", "spend": 3}])"},
                           sarowsAdsRequest("ad_performance", std::nullopt, "2024-05-01"));
  // Three facts and a coverage row; the bare string on the second page is left out.
  ASSERT_EQ(rows.size(), 4U);
  // The spend values 1, 2, 3 follow page and row order, so a sort or a merge by campaign type
  // would show up here.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i]["campaign_type"], "company_whole_site");
    EXPECT_EQ(rows[i]["spend_amount"], i + 1);
  }
  // The skipped string is not counted either.
  EXPECT_EQ(rows[3]["returned_rows"], 3);
}

// Shows where the coverage period comes from: the window if it has dates, else the first row. With
// only an end date, a row of 2024-04-01 is accepted, yet the coverage stays at 2024-05-07 to
// 2024-05-08.
TEST(SarowsAdsCampaign, CoveragePeriodFollowsTheWindow) {
  struct Case {
    std::string_view name;
    std::optional<std::string> start;
    std::string end;
    std::string_view page;
    std::string_view wantStart, wantEnd, wantState;  // empty wantStart: wantState is the subreason
  } cases[] = {
      {"empty report", "2024-05-01", "2024-05-07", "[]", "2024-05-01", "2024-05-08", "ready_empty"},
      {"only an end date accepts any period", std::nullopt, "2024-05-07", R"([{"date": "2024-04-01"}])", "2024-05-07",
       "2024-05-08", "ready"},
      {"no window copies the first row", std::nullopt, "", R"([{"date": "2024-04-01 ~ 2024-04-03"}])", "2024-04-01",
       "2024-04-04", "ready"},
      {"no window and no rows", std::nullopt, "", "[]", "", "", "prepare_ads_period_missing"},
      {"start without end date", "2024-05-01", "", R"([{"date": "2024-05-01"}])", "", "",
       "prepare_ads_period_mismatch"},
      {"row outside the window", "2024-05-01", "2024-05-07", R"([{"date": "2024-05-02 ~ 2024-05-07"}])", "", "",
       "prepare_ads_period_mismatch"},
      {"row without a date", "2024-05-01", "2024-05-07", R"([{"spend": 3}])", "", "", "prepare_row_date_missing"},
      {"row with an unreadable date", std::nullopt, "2024-05-07", R"([{"date": "last week"}])", "", "",
       "prepare_row_date_missing"},
  };
  for (const Case& c : cases) {
    const auto request = sarowsAdsRequest("ad_performance", c.start, c.end);
    auto got = normalizeLocalStoreAnalyticsAdsRowsForRequest({storetest::ParseJSON(c.page)}, request);
    // An empty expected start marks a case that must fail, and wantState then holds the subreason.
    if (c.wantStart.empty()) {
      sarowsAdsExpectRefused(got, c.wantState, c.name);
      continue;
    }
    // The error is read only if the assertion fails, which is when there is one.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    const auto& rows = got->at("ad_performance");
    const SarowsAdsValue& coverage = rows.back();
    EXPECT_EQ(coverage["period_start"], c.wantStart) << c.name;
    EXPECT_EQ(coverage["period_end_exclusive"], c.wantEnd) << c.name;
    EXPECT_EQ(coverage["source_state"], c.wantState) << c.name;
    // All rows but the last are facts, so the count is one less than the size.
    EXPECT_EQ(coverage["returned_rows"], rows.size() - 1) << c.name;
  }
}

// The date is readable but two days past the window, so the message must speak of the period and
// not of a missing date.
TEST(SarowsAdsCampaign, ErrorMessages) {
  auto got = normalizeLocalStoreAnalyticsAdsRowsForRequest(
      {storetest::ParseJSON(R"([{"date": "2024-05-09"}])")}, sarowsAdsRequest("ad_performance", "2024-05-01", "2024-05-07"));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Text().find("ads row period does not match the frozen request window"), std::string::npos);
}

TEST(SarowsAdsRegion, FactAndCoverageRowsCarryCatalogColumns) {
  const auto request = sarowsAdsRequest("ad_region_performance", "2024-05-01", "2024-05-07");
  // Besides the week's figures the row has two keys from the campaign report, impressionCount and
  // clickCount, which this report must ignore.
  auto rows = sarowsAdsRun({R"({"success": true, "data": [{
      "日期": "2024-05-01 ~ 2024-05-07", "国家/地域": " 美国 ", "曝光量": 500, "impressionCount": 9,
      "clickCount": 8, "点击率": "4%", "全站商机量": 2, "全站商机转化率": 10, "询盘量": 1, "QK咨询量": 0,
      "订单量": 1, "L1+点击量": 6, "L1+买家点击占比": "50%", "L1+全站商机量": 1}]})"},
                           request);
  ASSERT_EQ(rows.size(), 2U);
  const SarowsAdsValue& fact = rows[0];
  sarowsAdsExpectWeekFact(fact, "ad_region_performance");
  EXPECT_EQ(fact["attribution_scope"], "region_whole_site");
  // The blanks around the name are trimmed before it becomes the row's key.
  EXPECT_EQ(fact["region"], "美国");
  // The value 500 comes from the Chinese key; the 9 under impressionCount has no effect.
  EXPECT_EQ(fact["impressions"], 500);
  EXPECT_TRUE(fact["clicks"].is_null());  // clickCount belongs to the campaign report only
  EXPECT_DOUBLE_EQ(fact["click_through_rate"].get<double>(), 0.04);
  EXPECT_EQ(fact["business_leads"], 2);
  // A plain 10 is read as ten percent, giving 0.1.
  EXPECT_DOUBLE_EQ(fact["lead_conversion_rate"].get<double>(), 0.1);
  EXPECT_EQ(fact["inquiries"], 1);
  EXPECT_EQ(fact["qk_inquiries"], 0);
  EXPECT_EQ(fact["orders"], 1);
  EXPECT_EQ(fact["l1_plus_clicks"], 6);
  EXPECT_DOUBLE_EQ(fact["l1_plus_click_share"].get<double>(), 0.5);
  EXPECT_EQ(fact["l1_plus_leads"], 1);

  const SarowsAdsValue& coverage = rows[1];
  // Differs from the campaign coverage row: the marker stands in region, and there is no
  // granularity or campaign type.
  EXPECT_EQ(storetest::Keys(coverage),
            (std::vector<std::string>{"period_start", "period_end_exclusive", "record_type", "source_state",
                                      "returned_rows", "attribution_scope", "region"}));
  EXPECT_EQ(coverage["region"], "__coverage__");
  EXPECT_EQ(coverage["source_state"], "ready");
  EXPECT_EQ(coverage["returned_rows"], 1);
  EXPECT_EQ(coverage["attribution_scope"], "region_whole_site");
}

// The row period must equal the window even without a start date. An end of 2024-05-07 alone means
// that single day, so a row for the 7th passes and one for the 1st to the 7th is refused.
TEST(SarowsAdsRegion, WindowAndKeyChecks) {
  struct Case {
    std::string_view name;
    std::optional<std::string> start;
    std::string end;
    std::vector<std::string_view> pages;
    // Duplicates are judged on trimmed text, so " US" and "US" on two pages clash, while US and us
    // in one page do not.
    std::string_view want;  // subreason, or "" for success
  } cases[] = {
      {"empty report", "2024-05-01", "2024-05-07", {"[]"}, ""},
      {"only an end date: the row covers that day",
       std::nullopt,
       "2024-05-07",
       {R"([{"date": "2024-05-07", "region": "US"}])"},
       ""},
      {"only an end date: a week is another period",
       std::nullopt,
       "2024-05-07",
       {R"([{"date": "2024-05-01 ~ 2024-05-07", "region": "US"}])"},
       "prepare_ads_region_period_mismatch"},
      {"no window at all", std::nullopt, "", {"[]"}, "prepare_ads_region_period_missing"},
      {"row without a date",
       "2024-05-01",
       "2024-05-07",
       {R"([{"region": "US"}])"},
       "prepare_ads_region_row_date_missing"},
      {"row without a region",
       "2024-05-01",
       "2024-05-07",
       {R"([{"date": "2024-05-01 ~ 2024-05-07", "国家": " "}])"},
       "prepare_ads_region_key_missing"},
      {"same region after trimming, across pages",
       "2024-05-07",
       "2024-05-07",
       {R"([{"date": "2024-05-07", "country": " US"}])", R"([{"date": "2024-05-07", "country": "US"}])"},
       "prepare_ads_region_duplicate"},
      {"letter case tells regions apart",
       "2024-05-07",
       "2024-05-07",
       {R"([{"date": "2024-05-07", "country": "US"}, {"date": "2024-05-07", "country": "us"}])"},
       ""},
  };
  for (const Case& c : cases) {
    LocalStoreAnalyticsPayloads payloads;
    for (std::string_view page : c.pages) payloads.push_back(storetest::ParseJSON(page));
    auto got = normalizeLocalStoreAnalyticsAdRegionRowsForRequest(
        payloads, sarowsAdsRequest("ad_region_performance", c.start, c.end));
    // Refused cases stop here, as there are no rows to look at.
    if (!c.want.empty()) {
      sarowsAdsExpectRefused(got, c.want, c.name);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    const auto& rows = got->at("ad_region_performance");
    // Even an empty report must hold a coverage row, and back() below needs at least one element.
    ASSERT_FALSE(rows.empty()) << c.name;
    const SarowsAdsValue& coverage = rows.back();
    EXPECT_EQ(coverage["region"], "__coverage__") << c.name;
    // More than one row means that at least one fact stands before the coverage row.
    EXPECT_EQ(coverage["source_state"], rows.size() > 1 ? "ready" : "ready_empty") << c.name;
    // Without a start date the coverage begins on the end date itself.
    EXPECT_EQ(coverage["period_start"], c.start.value_or(c.end)) << c.name;
  }
}

}  // namespace
}  // namespace sellbox::storeengine
