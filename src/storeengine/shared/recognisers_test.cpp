/*
 * Pins down which JSON payloads the store-analytics recognisers accept, reject or pull keys and
 * rows from. Most tests walk a table of payloads with the expected answer of one or more
 * recognisers, and print the payload when a case fails. Several tables put near-identical payloads
 * side by side, so that the one difference between them shows which rule decides. The diagnostics
 * test builds its rows through the small helpers here and compares refusals by their subreason.
 */
#include "storeengine/shared/recognisers.hpp"
#include "storeengine/test_support.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sellbox::storeengine {
namespace {

// Copies the elements out because the parsed value ends with this function. The text "[]" gives an
// empty vector, which the empty quality case in the diagnostics test depends on.
std::vector<jsonstrict::Value> sarecTestRows(std::string_view text) {
  auto value = storetest::ParseJSON(text);
  return std::vector<jsonstrict::Value>(value.begin(), value.end());
}

TEST(SareadersRecognisers, StoreSummary) {
  // uvCnt and uvCntValue together count as 1 metric, not 2, so a second spelling cannot raise the
  // count. The row also shows that being a candidate is weaker than being valid.
  auto partial = storetest::ParseJSON(R"({"uvCnt":10,"uvCntValue":12})");
  EXPECT_EQ(localStoreAnalyticsStoreOverviewMetricCount(partial), 1);
  EXPECT_TRUE(localStoreAnalyticsStoreOverviewCandidate(partial));
  EXPECT_FALSE(localStoreAnalyticsStoreOverviewRowValid(partial));
  // The thousands comma leaves the count at 0, while the plain digits "2" for fbCnt in the first
  // case below are good enough for an overview row.
  EXPECT_EQ(localStoreAnalyticsStoreOverviewMetricCount(storetest::ParseJSON(R"({"gmv":"1,200"})")), 0);

  struct Case {
    const char* json;
    bool overview;
    bool period;
  };
  // In the third case the first row would pass alone, but the second has a single metric and
  // spoils the overview for the whole payload; the period summary still holds. The last case shows
  // that one lone metric satisfies neither recogniser.
  for (
      const Case& c : std::vector<Case>{
          {R"({"STORE_DATA_OVERVIEW":[{"statDate":"2024-05-01","uvCnt":1,"fbCnt":"2"}]})", true, true},
          {R"({"data":{"uvCnt":1,"fbCnt":2}})", false, true},  // one candidate without a date
          {R"({"STORE_DATA_OVERVIEW":[{"statDate":"2024-05-01","uvCnt":1,"fbCnt":2},{"statDate":"2024-05-02","uvCnt":1}]})",
           false, true},
          {R"({"STORE_CONVERSION_RATE_ANALYSIS":[{"shopPv":1,"orders":2}]})", false, true},
          {R"({"STORE_DATA_OVERVIEW":[{"uvCnt":1}]})", false, false},
      }) {
    auto payload = storetest::ParseJSON(c.json);
    EXPECT_EQ(localStoreAnalyticsHasStoreOverviewRow(payload), c.overview) << c.json;
    EXPECT_EQ(localStoreAnalyticsHasPeriodSummaryMetrics(payload), c.period) << c.json;
  }
}

TEST(SareadersRecognisers, DatedSourceRows) {
  // The profile recogniser takes these params, and endDate dates rows that carry no date of their
  // own.
  auto params = storetest::ParseJSON(R"({"endDate":"2024-05-07"})");
  auto none = storetest::ParseJSON("{}");
  // Each payload is put to all five recognisers, so a case also proves that a row of one source is
  // not mistaken for another.
  struct Case {
    const char* json;
    bool traffic, account, flow, profile, toProduct;
  };
  // A date may come from the key above the rows instead of from a row. In the first case the blank
  // channelType gives way to channel "ads"; in the second, one row with both names empty is enough
  // to refuse traffic, although the row beside it is named. The product row in the last case
  // passes without any date.
  for (const Case& c : std::vector<Case>{
           {R"({"2024-05-01":[{"channelType":" ","channel":"ads","uvCnt":3}]})", true, false, false, false, false},
           {R"({"2024-05-01":[{"channelType":"","channel":"","uvCnt":3},{"channelType":"a","uvCnt":1}]})", false, false,
            true, false, false},
           {R"({"data":[{"statDate":"2024-05-01","fullName":"Ann","replyRate":0.5}]})", false, true, false, false,
            false},
           {R"({"data":[{"statDate":"2024-05-01","sourceType":"search","uvCnt":"4"}]})", false, false, true, false,
            false},
           {R"({"list":[{"profileName":"US","value":3}]})", false, false, false, true, false},
           {R"({"list":[{"productName":"Lamp","uvCnt":3}]})", false, false, false, false, true},
       }) {
    auto payload = storetest::ParseJSON(c.json);
    EXPECT_EQ(localStoreAnalyticsHasTrafficRows(payload), c.traffic) << c.json;
    EXPECT_EQ(localStoreAnalyticsHasAccountSummaryRows(payload), c.account) << c.json;
    EXPECT_EQ(localStoreAnalyticsHasFlowRows(payload), c.flow) << c.json;
    EXPECT_EQ(localStoreAnalyticsHasFlowProfileRows(payload, params), c.profile) << c.json;
    EXPECT_EQ(localStoreAnalyticsHasToProductRows(payload), c.toProduct) << c.json;
  }
  // Without endDate an undated profile row has no date at all.
  EXPECT_FALSE(
      localStoreAnalyticsHasFlowProfileRows(storetest::ParseJSON(R"({"list":[{"profileName":"US","value":3}]})"), none));
}

TEST(SareadersRecognisers, AccountKeysAndIdentities) {
  // The key built from a name is a prefix and 24 hex digits, not the name itself. The same key
  // must come from "ABC" under another field, so both the field used and the letter case are left
  // out of it.
  auto byName = localStoreAnalyticsCanonicalAccountKey(storetest::ParseJSON(R"({"fullName":"abc"})"));
  EXPECT_EQ(byName.key, "name:ba7816bf8f01cfea414140de");
  EXPECT_EQ(byName.source, "name_fallback");
  EXPECT_EQ(localStoreAnalyticsCanonicalAccountKey(storetest::ParseJSON(R"({"name":"ABC"})")).key, byName.key);
  // An accountId of 0 is a real id: it is neither treated as absent nor passed over for the name.
  auto byID = localStoreAnalyticsCanonicalAccountKey(storetest::ParseJSON(R"({"accountId":0,"fullName":"abc"})"));
  EXPECT_EQ(byID.key, "id:0");
  EXPECT_EQ(byID.source, "accountId");
  // With neither id nor name the key is empty, so callers can tell such a row from an identified
  // one.
  EXPECT_EQ(localStoreAnalyticsCanonicalAccountKey(storetest::ParseJSON(R"({"x":1})")).key, "");
  // Blank and empty texts are skipped here and in the next check, so the next field in line
  // supplies the answer.
  EXPECT_EQ(localStoreAnalyticsFlowType(storetest::ParseJSON(R"({"type":" ","_bucket_key":"seo"})")), "seo");
  EXPECT_EQ(localStoreAnalyticsProfileName(storetest::ParseJSON(R"({"name":"","label":"L"})")), "L");
  // A numeric id comes back as text and wins over the title.
  EXPECT_EQ(localStoreAnalyticsProductIdentity(storetest::ParseJSON(R"({"id":12,"title":"t"})")), "12");
  // Unlike the canonical key, this one is the bare field value, without an "id:" or "name:"
  // prefix.
  EXPECT_EQ(localStoreAnalyticsAccountKey(storetest::ParseJSON(R"({"userId":"u1","name":"n"})")), "u1");
}

TEST(SareadersRecognisers, VisitorAndTradeRows) {
  EXPECT_TRUE(localStoreAnalyticsVisitorRowValid(storetest::ParseJSON(R"({"visitorId":"v","statDate":"2024-05-01"})")));
  // An id of blanks counts as no id, even with a good date beside it.
  EXPECT_FALSE(localStoreAnalyticsVisitorRowValid(storetest::ParseJSON(R"({"visitorId":" ","statDate":"2024-05-01"})")));
  struct Case {
    const char* json;
    bool want;
  };
  // The third case has an unreadable createDate, and create_time still rescues the row. Ten digits
  // pass as a date but the eight digits of "20240501" do not, and a year-one time is refused
  // although it is well formed.
  for (const Case& c : std::vector<Case>{{R"({"orderId":"A1","createDate":"1714492800"})", true},
                                         {R"({"id":7,"createdAt":"2024-05-01T10:00:00Z"})", true},
                                         {R"({"order_id":"A1","createDate":"soon","create_time":"2024-05-01"})", true},
                                         {R"({"orderId":" ","createDate":"2024-05-01"})", false},
                                         {R"({"orderId":"A1","createDate":"20240501"})", false},
                                         {R"({"orderId":"A1","createDate":"0001-01-01T00:00:00Z"})", false}}) {
    EXPECT_EQ(localStoreAnalyticsTradeRowValid(storetest::ParseJSON(c.json)), c.want) << c.json;
  }
}

TEST(SareadersRecognisers, ProductRecords) {
  struct Case {
    const char* json;
    bool keyAndMetric;
  };
  // A metric of 0 counts and a null one does not. prodLevel is enough beside a subject but not
  // beside a productId, so what passes as a metric depends on the key found.
  for (const Case& c : std::vector<Case>{{R"({"productId":"p1","impressions":0})", true},
                                         {R"({"productId":"p1","healthScore":null})", false},
                                         {R"({"subject":"Lamp","prodLevel":"A"})", true},
                                         {R"({"productId":"p1","prodLevel":"A"})", false},
                                         {R"({"impressions":3})", false}}) {
    EXPECT_EQ(localStoreAnalyticsProductRecordHasKeyAndMetric(storetest::ParseJSON(c.json)), c.keyAndMetric) << c.json;
  }
  // The schema name is written in capitals with blanks around it, and the rows are spread over two
  // replies.
  auto snapshot = storetest::ParseJSON(R"({"schema":" ADVISOR_PRODUCT_SNAPSHOT_V1 ","data":[
      {"returnValue":[{"productId":"a","uvCnt":1}]},
      {"returnValue":[{"productId":"b","uvCnt":2},{"productId":"c"}]}]})");
  // Each reply's own candidates, then the rows found by name inside the whole document.
  EXPECT_EQ(localStoreAnalyticsAdvisorProductCandidateRows(snapshot).size(), 6u);
  // The three products are each found twice, which gives the 6 candidates above. Product "c" has
  // no metric and drops out both times, leaving 4; nothing is merged by productId.
  EXPECT_EQ(localStoreAnalyticsAdvisorProductRows(snapshot).size(), 4u);
  EXPECT_TRUE(localStoreAnalyticsHasAdvisorProductRows(snapshot));
  // Having some good rows is not the same as being complete: the candidate "c" without a metric
  // makes the difference.
  EXPECT_FALSE(localStoreAnalyticsAdvisorProductRowsComplete(snapshot));
  // A single object in place of a list is taken as one row.
  EXPECT_TRUE(localStoreAnalyticsAdvisorProductRowsComplete(
      storetest::ParseJSON(R"({"data":{"data":{"productId":"a","orders":1}}})")));
  // The same nesting without a key or metric must not pass as complete merely because no bad
  // product was seen.
  EXPECT_FALSE(localStoreAnalyticsAdvisorProductRowsComplete(storetest::ParseJSON(R"({"data":{"data":{"x":1}}})")));
}

TEST(SareadersRecognisers, BuyerRegions) {
  struct Case {
    const char* row;
    const char* dimension;
    bool valid;
  };
  // The dimension decides which fields count as the value: uvCnt serves "shop_uv" but not "other",
  // where value does. An unreadable shopUv of "n/a" refuses the row even though uvCnt holds 12, so
  // a later field does not make up for a bad earlier one. A name that is an object is no region.
  for (const Case& c : std::vector<Case>{{R"({"countryName":"","country":"US","value":1})", "shop_uv", false},
                                         {R"({"countryName":"US","uvCnt":12})", "shop_uv", true},
                                         {R"({"countryName":"US","uvCnt":"12"})", "shop_uv", true},
                                         {R"({"countryName":"US","shopUv":"n/a","uvCnt":12})", "shop_uv", false},
                                         {R"({"country":"US","uvCnt":12})", "other", false},
                                         {R"({"country":"US","value":3})", "other", true},
                                         {R"({"region":"DE","clicks":3})", "comp_clk_cnt", true},
                                         {R"({"name":{"a":1},"value":3})", "other", false}}) {
    EXPECT_EQ(localStoreAnalyticsBuyerRegionRowValid(storetest::ParseJSON(c.row), c.dimension), c.valid) << c.row;
  }
  auto dated = localStoreAnalyticsScanBuyerRegionDates(
      storetest::ParseJSON(
          R"({"data":{"2024-05-02":[{"country":"US","value":1}],"2024-05-01":[{"country":"DE","value":2}]}})"),
      "x");
  // The dates come back in ascending order although the payload names the second of May first.
  EXPECT_TRUE(dated.found && dated.valid);
  EXPECT_EQ(dated.dates, (std::vector<std::string>{"2024-05-01", "2024-05-02"}));
  // A date key with an empty list separates the two flags: found reports that dated data is there,
  // valid that its rows can be used.
  auto empty = localStoreAnalyticsScanBuyerRegionDates(storetest::ParseJSON(R"({"data":{"2024-05-02":[]}})"), "x");
  EXPECT_TRUE(empty.found);
  EXPECT_FALSE(empty.valid);
  auto flat = storetest::ParseJSON(R"({"data":[{"country":"US","value":1,"statDate":"2024-05-03"}]})");
  EXPECT_TRUE(localStoreAnalyticsHasBuyerRegionRows(flat, "x"));
  // A missing dimension refuses the payload even though its row is good, and the text "<nil>"
  // counts as missing just like the empty one.
  EXPECT_FALSE(localStoreAnalyticsHasBuyerRegionRows(flat, "<nil>"));
  EXPECT_FALSE(localStoreAnalyticsHasBuyerRegionRows(flat, ""));
  EXPECT_FALSE(localStoreAnalyticsHasBuyerRegionRows(storetest::ParseJSON(R"({"data":[]})"), "x"));

  // An empty answer is recognised by null or an empty list under a successful reply, also one
  // level deeper and with success written as the text "true". An empty object does not count, nor
  // does an empty list in a failed reply.
  EXPECT_TRUE(localStoreAnalyticsBuyerRegionEmptyDimensionPayload(storetest::ParseJSON(R"({"success":true,"data":null})")));
  EXPECT_TRUE(localStoreAnalyticsBuyerRegionEmptyDimensionPayload(
      storetest::ParseJSON(R"({"success":true,"data":{"success":"true","data":[]}})")));
  EXPECT_FALSE(localStoreAnalyticsBuyerRegionEmptyDimensionPayload(storetest::ParseJSON(R"({"success":true,"data":{}})")));
  EXPECT_FALSE(localStoreAnalyticsBuyerRegionEmptyDimensionPayload(storetest::ParseJSON(R"({"success":false,"data":[]})")));
}

TEST(SareadersRecognisers, AdvertisingRows) {
  struct Case {
    const char* json;
    bool metrics;
    bool regionSQL;
  };
  // The first case passes with a date range and with numbers written as text. The second and third
  // differ in 点击量 alone: null lets clicks stand in, whereas "n/a" blocks it and costs the region
  // answer but not the metrics. One bad date in the fourth case refuses both rows.
  for (
      const Case& c : std::vector<Case>{
          {R"({"success":true,"data":[{"日期":"2025-03-01~2025-03-07","国家/地域":"US","点击量":"4","全站商机量":1,"全站商机转化率":"0.25"}]})",
           true, true},
          {R"({"success":true,"data":[{"日期":"2025-03-01","region":"US","点击量":null,"clicks":5,"leads":1,"leadConversionRate":0.2}]})",
           true, true},
          {R"({"success":true,"data":[{"日期":"2025-03-01","region":"US","点击量":"n/a","clicks":5,"leads":1,"leadConversionRate":0.2}]})",
           true, false},
          {R"({"success":true,"data":[{"日期":"2025-03-01","spend":1},{"日期":"bad","spend":2}]})", false, false},
          {R"({"success":true,"data":[{"日期":"2025-03-01","note":"x"}]})", false, false},
      }) {
    auto payload = storetest::ParseJSON(c.json);
    EXPECT_EQ(localStoreAnalyticsHasAdsRows(payload), c.metrics) << c.json;
    EXPECT_EQ(localStoreAnalyticsAdsRegionSQLPayloadRecognized(payload), c.regionSQL) << c.json;
  }

  // Wraps a list of tables in the two data levels of a successful reply, so the cases below differ
  // in the tables alone.
  auto report = [](const char* tables) {
    return storetest::ParseJSON(std::string(R"({"success":true,"data":{"data":)") + tables + "}}");
  };
  // Neither table has all five columns; they are recognised because the columns of both are taken
  // together. The stray 3 in the first schema is passed over.
  const char* split = R"([
      {"datasource":"region_whole_site","tableName":"REGION_WHOLE_SITE","tableMeta":{"schema":[{"name":"日期"},{"name":"国家/地域"},3]}},
      {"datasource":"region_whole_site","tableName":"REGION_WHOLE_SITE","tableMeta":{"schema":[{"name":"点击量"},{"name":"全站商机量"},{"name":"全站商机转化率"}]}}])";
  // All five columns are present in one table here, so the table name is the one thing that can
  // cause the refusal.
  const char* wrongTable = R"([
      {"datasource":"region_whole_site","tableName":"OTHER","tableMeta":{"schema":[{"name":"日期"},{"name":"国家/地域"},{"name":"点击量"},{"name":"全站商机量"},{"name":"全站商机转化率"}]}}])";
  EXPECT_TRUE(localStoreAnalyticsAdsRegionReportRecognized(report(split)));
  EXPECT_FALSE(localStoreAnalyticsAdsRegionReportRecognized(report(wrongTable)));
  EXPECT_FALSE(localStoreAnalyticsAdsRegionReportRecognized(report(R"({"a":1})")));
}

// Both ends are included: 2 to 7 gives six rows. The literal already holds the leading zero of the
// day, so the days must lie between 1 and 9.
std::string sarecTestShopRows(int fromDay, int toDay) {
  std::string out = "[";
  for (int d = fromDay; d <= toDay; ++d) {
    if (d != fromDay) out += ",";
    out += R"({"statDate":"2024-05-0)" + std::to_string(d) + R"(","replyRate":1})";
  }
  return out + "]";
}

// Turns a result into text the case table can compare: empty for success, otherwise the subreason.
// The "?" stands for an error without details and matches no expected value, so such an error
// fails the test instead of dereferencing null.
std::string sarecTestRefusal(const std::expected<void, errors::Error>& result) {
  if (result) return "";
  return result.error().Self() != nullptr ? result.error().Self()->Subreason : "?";
}

TEST(SareadersRecognisers, Diagnostics) {
  auto shop = sarecTestRows(sarecTestShopRows(2, 7));
  EXPECT_TRUE(localStoreAnalyticsHasDiagnosticRows("shop_diagnostics", shop));
  EXPECT_FALSE(localStoreAnalyticsHasDiagnosticRows("account_diagnostics", shop));  // no loginId
  EXPECT_FALSE(localStoreAnalyticsHasDiagnosticRows("shop_diagnostics", {}));
  // A null onlyHi does not disqualify the row.
  EXPECT_TRUE(localStoreAnalyticsHasDiagnosticRows(
      "quality_diagnostics", sarecTestRows(R"([{"statDate":"2024-05-08","loginId":"a","onlyHi":null}])")));

  // Quality checks may rightly find nothing, so an empty list or a null dataList is valid for
  // them. The shop adapter refuses the same payload, and an empty object is no empty list for
  // either field.
  auto emptyCheck = storetest::ParseJSON(R"({"success":"true","data":[]})");
  EXPECT_TRUE(localStoreAnalyticsDiagnosticPayloadValid("quality_diagnostics", emptyCheck, {}));
  EXPECT_TRUE(localStoreAnalyticsDiagnosticPayloadValid("quality_diagnostics",
                                                        storetest::ParseJSON(R"({"success":true,"dataList":null})"), {}));
  EXPECT_FALSE(localStoreAnalyticsDiagnosticPayloadValid("shop_diagnostics", emptyCheck, {}));
  EXPECT_FALSE(localStoreAnalyticsDiagnosticPayloadValid("quality_diagnostics",
                                                         storetest::ParseJSON(R"({"success":true,"data":{}})"), {}));

  struct Case {
    const char* adapter;
    std::string rows;
    const char* query;
    const char* subreason;  // "" when accepted
  };
  // For the query day 8 the shop rows must start on day 2, six days earlier, and may end on day 7
  // or 8: starting on 3 or reaching 9 is refused. Account rows need the query day itself. Quality
  // rows may be absent, but days 3 and 7 are refused although both lie between 2 and 8. Blanks
  // around the query are trimmed, while "2024-5-8" counts as no date.
  for (const Case& c : std::vector<Case>{
           {"shop_diagnostics", sarecTestShopRows(2, 7), "2024-05-08", ""},
           {"shop_diagnostics", sarecTestShopRows(2, 8), " 2024-05-08 ", ""},
           {"shop_diagnostics", sarecTestShopRows(3, 8), "2024-05-08", "diagnostic_response_date_mismatch"},
           {"shop_diagnostics", sarecTestShopRows(2, 9), "2024-05-08", "diagnostic_response_date_mismatch"},
           {"shop_diagnostics", sarecTestShopRows(2, 7), "2024-5-8", "diagnostic_query_date_missing"},
           {"account_diagnostics", R"([{"statDate":"2024-05-08"}])", "2024-05-08", ""},
           {"account_diagnostics", R"([{"statDate":"2024-05-07"}])", "2024-05-08", "diagnostic_response_date_mismatch"},
           {"quality_diagnostics", "[]", "2024-05-08", ""},
           {"quality_diagnostics", R"([{"statDate":"2024-05-03"},{"statDate":"2024-05-07"}])", "2024-05-08",
            "diagnostic_response_date_mismatch"},
           {"quality_diagnostics", R"([{"statDate":"2024-05-02"},{"statDate":"2024-05-08"}])", "2024-05-08", ""},
           {"quality_diagnostics", R"([{"statDate":"2024-05-01"},{"statDate":"2024-05-08"}])", "2024-05-08",
            "diagnostic_response_date_mismatch"},
       }) {
    // The rows carry little more than statDate, and the account rows lack a loginId, so this check
    // looks at dates and leaves the other fields to the recognisers above.
    auto result = validateLocalStoreAnalyticsDiagnosticResponseDates(c.adapter, sarecTestRows(c.rows), c.query);
    EXPECT_EQ(sarecTestRefusal(result), c.subreason) << c.adapter << " " << c.rows << " " << c.query;
  }
}

}  // namespace
}  // namespace sellbox::storeengine
