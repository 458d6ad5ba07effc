/*
 * Checks the service normaliser, and its table converter directly, against both an aggregate built
 * by the collect code and small hand-written payloads. The first test ties the two stages
 * together, so a change in the shape of the aggregate shows up here. The rest cover metric
 * conversion, account names and keys, value fallbacks, merging, empty datasets and refusals.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "storedata/diag_aggregate.hpp"
#include "storeengine/catalog/catalog_columns.hpp"
#include "storeengine/bundle/row_normalisers.hpp"
#include "storeengine/test_support.hpp"

namespace sellbox::storeengine {
namespace {

using SarowsServiceValue = jsonstrict::Value;

// Gives nothing for a non-number, so a null column is told apart from 0.
std::optional<double> sarowsServiceNumber(const SarowsServiceValue& value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

// The service aggregate as the collect step assembles and stores it,
// read back the way preparation decodes a file (numbers exact).
SarowsServiceValue sarowsServiceAggregate() {
  // Rates go in as fractions; the aggregation turns them into display text, which is why the shop
  // checks below expect "85.00%" for 0.85.
  const auto shopRows = storetest::ParseJSON(R"({"all":[{"statsDate":"2024-05-08",
      "fiveMinReplyRate":0.85,"fiveMinReplyRate20th":0.9,"fiveMinReplyRateAvg":0.8,"replyTime":1.5}]})");
  // Both rows use login a1 and differ in _buyerType; only the figures of type 0 should reach the
  // account dataset, so 3 new buyers, not 9.
  const auto accountRows = storetest::ParseJSON(R"([
      {"_buyerType":0,"loginId":"a1","firstName":"Ann","lastName":"Lee","newBuyerNum":3,"fiveMinReplyRate":0.85,"replyTime":2,
       "buyerAb3Rate":0.25},
      {"_buyerType":1,"loginId":"a1","firstName":"Ann","newBuyerNum":9}])");
  const auto qualityRows = storetest::ParseJSON(R"([{"loginId":"a1","firstName":"Ann","lastName":"Lee","notFollow":1,"rcTooShort":2}])");
  SarowsServiceValue document = SarowsServiceValue::object();
  document["statDate"] = "2024-05-08";
  document["meta"] = storetest::ParseJSON(R"({"startDate":null,"endDate":"2024-05-08","partial":false})");
  document["shop"] = storedata::chatAnalysisAggregateShop(shopRows);
  document["account"] = storedata::chatAnalysisAggregateAcct(accountRows.get<std::vector<SarowsServiceValue>>());
  document["qualityCheck"] =
      storedata::chatAnalysisAggregateQuality(qualityRows.get<std::vector<SarowsServiceValue>>());
  return storetest::ParseJSON(jsonstrict::Encode(document));
}

TEST(SarowsService, NormalisesTheCollectAggregate) {
  auto got = normalizeLocalStoreAnalyticsServiceRows({sarowsServiceAggregate()});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->size(), 3U);
  for (const auto& [dataset, rows] : *got) {
    ASSERT_FALSE(rows.empty()) << dataset;
    // Dataset names double as catalog names, so one loop checks the columns of all three.
    for (const auto& row : rows) EXPECT_EQ(storetest::Keys(row), storetest::FixedColumnNames(dataset)) << dataset;
  }

  const auto& shop = got->at("service_shop_metrics");
  // Three metrics come out although the input held figures for two; buyerAb3Rate is present
  // without data.
  ASSERT_EQ(shop.size(), 3U);
  EXPECT_EQ(shop[0]["metric_name"], "buyerAb3Rate");
  EXPECT_EQ(shop[1]["metric_name"], "fiveMinReplyRate");
  EXPECT_EQ(shop[2]["metric_name"], "replyTime");
  EXPECT_EQ(shop[1]["snapshot_date"], "2024-05-08");
  EXPECT_EQ(shop[1]["metric_value"], "85.00%");
  EXPECT_EQ(sarowsServiceNumber(shop[1]["metric_numeric"]), 85.0);  // the display text, not divided
  EXPECT_EQ(shop[1]["industry_top"], "90.00%");
  EXPECT_EQ(shop[1]["industry_average"], "80.00%");
  EXPECT_TRUE(shop[1]["rating"].is_string());
  EXPECT_EQ(sarowsServiceNumber(shop[2]["metric_numeric"]), 1.5);
  EXPECT_TRUE(shop[0]["metric_numeric"].is_null());  // a figure without data

  const auto& accounts = got->at("service_account_metrics");
  ASSERT_EQ(accounts.size(), 1U);  // the buyer-type-1 table is not this dataset
  const auto& account = accounts[0];
  EXPECT_EQ(account["account_key"], "a1");
  EXPECT_EQ(account["account_name"], "Ann Lee");
  EXPECT_EQ(sarowsServiceNumber(account["new_buyer_num"]), 3.0);
  // The same 0.85 that the shop table reports as 85.0 stays a fraction in the account table.
  EXPECT_DOUBLE_EQ(*sarowsServiceNumber(account["five_minute_reply_rate"]), 0.85);
  EXPECT_EQ(sarowsServiceNumber(account["reply_minutes"]), 2.0);
  EXPECT_DOUBLE_EQ(*sarowsServiceNumber(account["deep_conversation_rate"]), 0.25);
  // An object here, unlike the product dataset, where raw_json is encoded text.
  ASSERT_TRUE(account["raw_json"].is_object());
  EXPECT_EQ(account["raw_json"]["loginId"], "a1");

  const auto& quality = got->at("service_quality_issues");
  ASSERT_EQ(quality.size(), 1U);
  // The input row has neither totalRecords nor onlyHi; the aggregation supplies the 1 and the 0.
  EXPECT_EQ(sarowsServiceNumber(quality[0]["total_records"]), 1.0);
  EXPECT_EQ(sarowsServiceNumber(quality[0]["not_follow"]), 1.0);
  EXPECT_EQ(sarowsServiceNumber(quality[0]["only_hi"]), 0.0);
  EXPECT_EQ(sarowsServiceNumber(quality[0]["reply_too_short"]), 2.0);
  EXPECT_TRUE(quality[0]["raw_json"].is_object());
}

TEST(SarowsService, ShopMetricConversions) {
  struct Case {
    std::string_view metric;  // the member value under table_1_1
    SarowsServiceValue value;
    std::optional<double> numeric;
    SarowsServiceValue average;
    SarowsServiceValue rating;
  };
  // "-" is kept as text but has no number, and 12.50 keeps its trailing zero as text while the
  // number is 12.5. An empty industryAvg blocks industryAverage, a null one does not. The bare 7
  // is a metric that is not a record, so only date and name remain.
  const Case cases[] = {
      {R"({"value":"85.3%","industryAvg":"70%","rating":"ok"})", "85.3%", 85.3, "70%", "ok"},
      {R"({"value":"-"})", "-", std::nullopt, nullptr, nullptr},
      {R"({"value":12.50,"industryAvg":null,"industryAverage":" 9 "})", "12.50", 12.5, "9", nullptr},
      {R"({"value":"  ","industryAvg":"","industryAverage":"9"})", nullptr, std::nullopt, nullptr, nullptr},
      {"7", nullptr, std::nullopt, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SarowsServiceValue payload = storetest::ParseJSON(R"({"statDate":"2024-05-08","shop":{"table_1_1":{}}})");
    payload["shop"]["table_1_1"]["m"] = storetest::ParseJSON(c.metric);
    auto got = normalizeLocalStoreAnalyticsServiceRows({payload});
    ASSERT_TRUE(got.has_value()) << c.metric << ": " << got.error().Text();
    const auto& rows = got->at("service_shop_metrics");
    ASSERT_EQ(rows.size(), 1U) << c.metric;
    const auto& row = rows[0];
    EXPECT_EQ(row["snapshot_date"], "2024-05-08") << c.metric;
    EXPECT_EQ(row["metric_name"], "m") << c.metric;
    EXPECT_EQ(row["metric_value"], c.value) << c.metric;
    // Compares two optionals, so a null column matches a case without a number.
    EXPECT_EQ(sarowsServiceNumber(row["metric_numeric"]), c.numeric) << c.metric;
    EXPECT_TRUE(row["industry_top"].is_null()) << c.metric;
    EXPECT_EQ(row["industry_average"], c.average) << c.metric;
    EXPECT_EQ(row["rating"], c.rating) << c.metric;
  }
}

// The name tries name, loginId, accountName, while the key tries loginId, accountId, zelId, so the
// two can come from different members. The first and last cases reach the same name by different
// routes and therefore the same hashed key.
TEST(SarowsService, AccountNamesAndKeys) {
  struct Case {
    std::string_view item;
    std::string_view name;
    std::string_view key;
  };
  // Each item is the third of the list, after a record and a scalar.
  const Case cases[] = {
      {R"({"newBuyerNum":1})", "account-3", "name-0c59f0a527c8"},
      {R"({"name":"","loginId":"x","newBuyerNum":1})", "account-3", "x"},
      {R"({"loginId":" x1 ","accountName":"Bob"})", "x1", "x1"},
      {R"({"accountName":"Bob","accountId":77})", "Bob", "77"},
      {R"({"name":"Ann","accountId":null,"zelId":"z9"})", "Ann", "z9"},
      {R"({"name":"account-3","loginId":""})", "account-3", "name-0c59f0a527c8"},
  };
  for (const Case& c : cases) {
    // The scalar gives no row but still takes position 2, which is why the nameless item under
    // test is account-3, not account-2.
    SarowsServiceValue table = storetest::ParseJSON(R"([{"loginId":"first"},"scalar"])");
    table.push_back(storetest::ParseJSON(c.item));
    // Names, keys and raw_json must not depend on which column set is chosen.
    for (bool quality : {false, true}) {
      const auto rows = localStoreAnalyticsBundleServiceTable(table, "2024-05-08", quality);
      ASSERT_EQ(rows.size(), 2U) << c.item;
      EXPECT_EQ(rows[1]["account_name"], c.name) << c.item;
      EXPECT_EQ(rows[1]["account_key"], c.key) << c.item;
      EXPECT_EQ(rows[1]["raw_json"], storetest::ParseJSON(c.item)) << c.item;
      EXPECT_EQ(storetest::Keys(rows[1]),
                storetest::FixedColumnNames(quality ? "service_quality_issues" : "service_account_metrics"));
    }
  }
  // The last text is a JSON string that merely contains brackets, not a list.
  for (std::string_view notList : {"null", R"({"loginId":"a"})", R"("[]")"}) {
    EXPECT_TRUE(localStoreAnalyticsBundleServiceTable(storetest::ParseJSON(notList), "2024-05-08", false).empty())
        << notList;
  }
}

TEST(SarowsService, AccountAndQualityValues) {
  const auto accounts = localStoreAnalyticsBundleServiceTable(
      storetest::ParseJSON(R"([{"loginId":"a","newBuyerNum":"4","fiveMinReplyRate":85,"replyTime":30,
                            "buyerAb3Rate":0.4}])"),
      "2024-05-08", false);
  ASSERT_EQ(accounts.size(), 1U);
  EXPECT_EQ(sarowsServiceNumber(accounts[0]["new_buyer_num"]), 4.0);
  // 85 is taken as a percentage and 0.4 as a fraction already, so both columns end up on the same
  // scale.
  EXPECT_DOUBLE_EQ(*sarowsServiceNumber(accounts[0]["five_minute_reply_rate"]), 0.85);
  EXPECT_EQ(sarowsServiceNumber(accounts[0]["reply_minutes"]), 30.0);  // as the source gives it
  EXPECT_DOUBLE_EQ(*sarowsServiceNumber(accounts[0]["deep_conversation_rate"]), 0.4);

  const auto quality = localStoreAnalyticsBundleServiceTable(
      storetest::ParseJSON(R"([{"loginId":"a","totalRecords":5,"rcTooShort":null,"replyTooShort":2},
                            {"loginId":"b","rcTooShort":"n/a","replyTooShort":3,"replyOver12h":1}])"),
      "2024-05-08", true);
  ASSERT_EQ(quality.size(), 2U);
  EXPECT_EQ(sarowsServiceNumber(quality[0]["total_records"]), 5.0);
  // rcTooShort is null here, so replyTooShort supplies the 2.
  EXPECT_EQ(sarowsServiceNumber(quality[0]["reply_too_short"]), 2.0);
  // An absent figure stays null and is not reported as 0.
  EXPECT_TRUE(quality[0]["not_follow"].is_null());
  // The first present key decides, even when it holds no number.
  EXPECT_TRUE(quality[1]["reply_too_short"].is_null());
  EXPECT_EQ(sarowsServiceNumber(quality[1]["reply_over_12h"]), 1.0);
}

TEST(SarowsService, MergesAccountsAndFindsNestedRecords) {
  // The date comes from queryDate, the last accepted name, and must sit at the top level; the
  // tables lie under data, and quality_check is the second accepted spelling.
  const auto payload = storetest::ParseJSON(R"({"queryDate":"2024-05-08","data":{
      "account":{"table_2_1":[
        {"loginId":"b","name":"Bea","newBuyerNum":1,"replyTime":2},
        {"loginId":"a","name":"Ann","newBuyerNum":1,"replyTime":5},
        {"loginId":"a","name":"Ann","newBuyerNum":7,"replyTime":null}]},
      "quality_check":{"table_2_2":[{"loginId":"a","onlyHi":1}]}}})");
  auto got = normalizeLocalStoreAnalyticsServiceRows({payload});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // No shop record gives an empty dataset, not an error.
  EXPECT_TRUE(got->at("service_shop_metrics").empty());
  const auto& accounts = got->at("service_account_metrics");
  ASSERT_EQ(accounts.size(), 2U);
  EXPECT_EQ(accounts[0]["account_key"], "a");  // in key order
  EXPECT_EQ(sarowsServiceNumber(accounts[0]["new_buyer_num"]), 7.0);
  EXPECT_EQ(sarowsServiceNumber(accounts[0]["reply_minutes"]), 5.0);  // a later null keeps the value
  // raw_json follows the later item, just as new_buyer_num does.
  EXPECT_EQ(accounts[0]["raw_json"]["newBuyerNum"], 7);
  EXPECT_EQ(accounts[1]["account_key"], "b");
  ASSERT_EQ(got->at("service_quality_issues").size(), 1U);
  EXPECT_EQ(got->at("service_quality_issues")[0]["snapshot_date"], "2024-05-08");
}

TEST(SarowsService, MissingOrMisshapenTablesGiveEmptyDatasets) {
  // The second payload gives each table a wrong type: a list for the shop, a record for the
  // accounts, a string for quality.
  for (std::string_view text : {
           R"({"statDate":"2024-05-08"})",
           R"({"statDate":"2024-05-08","shop":{"table_1_1":[1]},"account":{"table_2_1":{"loginId":"a"}},
               "qualityCheck":{"table_2_2":"none"}})",
       }) {
    auto got = normalizeLocalStoreAnalyticsServiceRows({storetest::ParseJSON(text)});
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().Text();
    // All three names must be present even without rows, so a lookup by dataset name still
    // succeeds.
    ASSERT_EQ(got->size(), 3U);
    for (const auto& [dataset, rows] : *got) EXPECT_TRUE(rows.empty()) << dataset << " in " << text;
  }
}

TEST(SarowsService, Refusals) {
  // Unlike the product normaliser, which accepts an empty list of payloads, this one needs an
  // aggregate to take its date from.
  EXPECT_EQ(storetest::Why(normalizeLocalStoreAnalyticsServiceRows({}).error()),
            "prepare_service_artifact_missing");
  EXPECT_EQ(normalizeLocalStoreAnalyticsServiceRows({}).error().Text(), "service aggregate is missing");
  struct Case {
    std::string_view payload;
    std::string_view subreason;
  };
  // A date with a time, an impossible day, a compact form that hides the good queryDate behind it,
  // a date nested under data and a payload that is a list are all refused for the date. The last
  // case has a good date and fails later, when the blank metric name turns out to be an empty key.
  const Case cases[] = {
      {R"({"statDate":"2024-05-08 00:00:00"})", "prepare_service_snapshot_date_invalid"},
      {R"({"statDate":"2024-02-30"})", "prepare_service_snapshot_date_invalid"},
      {R"({"statDate":null,"statsDate":"20240508","queryDate":"2024-05-08"})", "prepare_service_snapshot_date_invalid"},
      {R"({"data":{"statDate":"2024-05-08"}})", "prepare_service_snapshot_date_invalid"},
      {R"([{"statDate":"2024-05-08"}])", "prepare_service_snapshot_date_invalid"},
      {R"({"statDate":"2024-05-08","shop":{"table_1_1":{" ":{"value":"1"}}}})", "prepare_business_key_missing"},
  };
  for (const Case& c : cases) {
    auto got = normalizeLocalStoreAnalyticsServiceRows({storetest::ParseJSON(c.payload)});
    ASSERT_FALSE(got.has_value()) << c.payload;
    EXPECT_EQ(storetest::Why(got.error()), c.subreason) << c.payload;
  }
  auto bad = normalizeLocalStoreAnalyticsServiceRows({storetest::ParseJSON(R"({"statDate":"x"})")});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "service snapshot date is missing or invalid");

  // Only the first payload is read.
  auto first = normalizeLocalStoreAnalyticsServiceRows(
      {storetest::ParseJSON(R"({"statsDate":"2024-05-08"})"), storetest::ParseJSON("[]")});
  // The second payload has no date and would be refused if it were read.
  EXPECT_TRUE(first.has_value());
}

}  // namespace
}  // namespace sellbox::storeengine
