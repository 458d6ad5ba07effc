/*
 * Tests for the extractors that turn raw marketplace JSON into ranked rows plus summary metrics.
 * Each case builds a small document with mj, calls an extractor, usually with a row limit, and
 * checks the chosen rows, the field fallbacks and the figures. Several inputs hold more rows than
 * the limit, to show that totals and averages come from the whole input while the row list is cut.
 * Results compared through mtext also pin number formatting and the set of keys. The cases share
 * no state and can run in any order.
 */
#include "app/market/market_extract.hpp"

#include <gtest/gtest.h>

#include "app/market/market_test_support.hpp"
#include "errors/test_support.hpp"

namespace sellbox::app::market {
namespace {

// Four rows compete for three places. Units of 5000, 3000 and "1,000" (a string with a comma, read
// as a number) set the order B0TOP, PARENT, B0LOW, and the uk row without units drops out.
TEST(MarketTopNTest, AmazonRowsRankedByUnits) {
  const std::string title70(70, 'T');
  const MJ value = mj(R"({"data": [
      {"id": "us/B0LOW", "attributes": {"approximate_30_day_units_sold": "1,000", "parent_asin": " "}},
      {"id": "xx/B0TOP", "attributes": {"approximate_30_day_units_sold": 5000, "approximate_30_day_revenue": 10.005,
                                        "title": ")" + title70 + R"(", "price": 12.50}},
      {"id": "B0BARE", "attributes": {"parent_asin": "PARENT", "approximate_30_day_units_sold": 3000}},
      {"id": "uk/B0UK", "attributes": {}}]})");
  auto rows = extractAmazonTopN(value, 3, "f.json");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 3u);
  const MJ& top = (*rows)[0];
  // The asin is the part of the id after the slash. The prefix "xx" selects no marketplace of its
  // own, so the address falls back to the .com site.
  EXPECT_EQ(top["asin"], "B0TOP");
  EXPECT_EQ(top["productUrl"], "https://www.amazon.com/dp/B0TOP");
  EXPECT_EQ(top["title"], title70);
  // The link text is cut to 60 characters, while the title field above keeps all 70.
  EXPECT_EQ(top["productLink"], "[" + std::string(60, 'T') + "](https://www.amazon.com/dp/B0TOP)");
  // Compared as text, so the trailing zero of 12.50 has to survive the extraction.
  EXPECT_EQ(mtext(top["price"]), "12.50");
  // Revenue is rounded to two decimals with the half going up: 10.005 becomes 10.01.
  EXPECT_DOUBLE_EQ(top["revenue"].get<double>(), 10.01);
  EXPECT_EQ(top["brand"], "-");
  EXPECT_EQ(top["thumbnail"], "-");
  // A filled parent_asin wins over the id B0BARE. The blank one on the B0LOW row is ignored, so
  // that row keeps the asin from its id.
  EXPECT_EQ((*rows)[1]["asin"], "PARENT");
  EXPECT_EQ((*rows)[1]["productUrl"], "https://www.amazon.com/dp/PARENT");
  EXPECT_EQ((*rows)[2]["asin"], "B0LOW");
  // A bare array works like one under "data", and a limit of 0 still returns the row. The "uk"
  // prefix switches the address to the .co.uk site.
  auto uk = extractAmazonTopN(mj(R"([{"id": "uk/B0UK"}])"), 0, "f");
  EXPECT_EQ((*uk)[0]["productUrl"], "https://www.amazon.co.uk/dp/B0UK");
}

// A known shape holding zero rows gives no_data, while a shape the extractor can't place gives
// invalid_input_file, so a caller can tell an empty answer from the wrong input.
TEST(MarketTopNTest, EmptyResultsTellNoDataFromAWrongFile) {
  const std::vector<std::tuple<std::string, std::string, std::string>> amazon = {
      {R"({"data": []})", "no_data", "no Amazon product rows found in in.json"},
      {R"([])", "no_data", ""},
      {R"({"data": {"result": "{\"data\": []}"}})", "no_data", ""},
      {R"({"rows": [1]})", "invalid_input_file", "unrecognized input shape in in.json"},
  };
  for (const auto& [text, reason, prefix] : amazon) {
    const MJ value = mj(text);
    // The third input carries its payload as JSON text inside "result". Unwrapping comes first, so
    // that the extractor meets the inner empty "data" list and reports no_data.
    auto rows = extractAmazonTopN(unwrapAmazonNestedEnvelope(value), 15, "in.json");
    ASSERT_FALSE(rows) << text;
    EXPECT_EQ(errors::ReasonOf(rows.error()), reason) << text;
    // An empty prefix means that just the reason is checked for that input. Otherwise the message
    // has to start with the prefix, and whatever follows it is left open.
    if (!prefix.empty()) {
      EXPECT_EQ(rows.error().Text().rfind(prefix, 0), 0u) << rows.error().Text();
    }
  }
  // The last input has a "results" list, but its entry holds nothing except a name, which isn't
  // enough to count as a batch.
  for (const auto& [text, reason] : std::vector<std::pair<std::string, std::string>>{
           {R"({"data": []})", "no_data"}, {"[]", "no_data"}, {R"({"x": 1})", "invalid_input_file"},
           {R"({"results": [{"name": "q"}]})", "invalid_input_file"}}) {
    auto rows = extractVeltrixTopN(mj(text), 15, "in.json");
    ASSERT_FALSE(rows) << text;
    EXPECT_EQ(errors::ReasonOf(rows.error()), reason) << text;
  }
}

// A batch holds one result per named query. Successful queries land in "queries" and unsuccessful
// ones in "failed", so one bad query doesn't turn the whole call into an error.
TEST(MarketTopNTest, VeltrixBatchKeepsQueriesAndFailures) {
  const MJ batch = mj(R"({"results": [
      {"name": "a", "success": true, "output": {"data": [{"prodName": "P", "recOrdAmtIndex": 3}]}},
      {"name": "b", "success": false},
      {"name": "c", "success": false}],
    "failed": [{"name": "b", "reason": "first"}, {"name": "b", "reason": "quota"}, {"name": "c", "reason": " "}]})");
  auto out = extractVeltrixTopN(batch, 15, "b.json");
  ASSERT_TRUE(out);
  // Each product carries the name of its query, which keeps rows traceable once queries are mixed.
  EXPECT_EQ((*out)["queries"][0]["products"][0]["query"], "a");
  // Query b is listed twice and comes out once with the later reason, "quota". The blank reason of
  // c is replaced by the default text.
  EXPECT_EQ(mtext((*out)["failed"]), R"([{"name":"b","reason":"quota"},{"name":"c","reason":"batch step failed"}])");
  // A result marked unsuccessful is reported even though the "failed" list is empty, and "queries"
  // is then an empty array, not an error.
  auto clean = extractVeltrixTopN(mj(R"({"results": [{"name": "a", "success": false}], "failed": []})"), 15, "");
  EXPECT_EQ(mtext((*clean)["queries"]), "[]");
  EXPECT_EQ(mtext((*clean)["failed"]), R"([{"name":"a","reason":"batch step failed"}])");
  // With no failures the "failed" key is left out altogether. A successful query with an empty
  // output is not a failure.
  auto ok = extractVeltrixTopN(mj(R"({"results": [{"name": "a", "success": true, "output": []}]})"), 15, "");
  EXPECT_FALSE(ok->contains("failed"));
}

// Twenty items go in and five come out, so a metric computed from the cut list would show 5 where
// 20 is expected.
TEST(MarketTopNTest, TopNMetricsCoverEveryItem) {
  MJ items = MJ::array();
  for (int i = 0; i < 20; ++i) {
    // The index runs from 0 to 19 in ascending order, so the ranking has to reverse the input. i %
    // 4 yields the four suppliers S0 to S3.
    items.push_back(mj(R"({"prodName": ")" + std::string(70, 'p') + R"(", "recOrdAmtIndex": )" + std::to_string(i) +
                       R"(, "supplierCnName": "S)" + std::to_string(i % 4) + R"(", "price": "12.5~18"})"));
  }
  const MJ out = extractTopN(MJ{{"data", items}}, 5);
  ASSERT_EQ(out["products"].size(), 5u);
  EXPECT_DOUBLE_EQ(out["products"][0]["gmvIdx"].get<double>(), 19);
  // The "~" of a price range is written as "-" in the output.
  EXPECT_EQ(out["products"][0]["price"], "12.5-18");
  EXPECT_EQ(out["products"][0]["productLink"], std::string(50, 'p'));  // no address: the cut title
  EXPECT_EQ(out["metrics"]["total_products"], 20);
  EXPECT_EQ(out["metrics"]["supplier_count"], 4);
  // The average takes the middle of the range: (12.5 + 18) / 2 = 15.25.
  EXPECT_EQ(mtext(out["price_band"]), R"({"avg":15.25,"max":18.0,"min":12.5,"range":"12.5-18.0"})");
  // The top five hold 19 + 18 + 17 + 16 + 15 = 85 of 190, which is 0.447 and rounds to 0.45.
  EXPECT_DOUBLE_EQ(out["metrics"]["top5_gmv_concentration"].get<double>(), 0.45);
}

// Two sources are merged by prodId. Product 1 is in both and the second source wins, with name
// "new" and index 5 in place of "old" and 9. The row with a blank id is dropped.
TEST(MarketExtractTest, SupplyMergesDistinctProducts) {
  const MJ first = mj(R"({"data": [{"prodId": "1", "prodName": "old", "recOrdAmtIndex": 9, "minOrdQty": 0},
                                   {"prodId": " ", "prodName": "blank"},
                                   {"prodId": "3", "recOrdAmtIndex": 1, "supplierCnName": "B", "price": "4"}]})");
  const MJ second = mj(R"([{"prodId": "1", "prodName": "new", "recOrdAmtIndex": 5, "supplierCnName": "A",
                            "minOrdQty": 10, "price": "2-6"},
                           {"prodId": "2", "recOrdAmtIndex": 7, "minOrdQty": 3}])");
  const MJ out = extractSupply(first, second, 2);
  ASSERT_EQ(out["products"].size(), 2u);
  // After the merge the indexes are 7, 5 and 1. Had the first source won, product 1 would lead
  // with 9.
  EXPECT_DOUBLE_EQ(out["products"][0]["gmvIdx"].get<double>(), 7);
  EXPECT_EQ(out["products"][1]["prodName"], "new");
  const MJ& m = out["supply_metrics"];
  // Counts all three merged products, although the limit keeps two.
  EXPECT_EQ(m["total_products"], 3);
  EXPECT_EQ(m["supplier_count"], 2);
  // Product 3 has no minimum order and stays out of the average instead of pulling it down as 0.
  EXPECT_DOUBLE_EQ(m["avg_moq"].get<double>(), 7);  // (3 + 10) / 2 rounded
  EXPECT_EQ(m["price_range"], "2.0-6.0");
  // The spread relates the width of the range to the middle price: (6 - 2) / 4 = 1.
  EXPECT_DOUBLE_EQ(m["price_spread"].get<double>(), 1);
}

// Scene b would lead with a supplyNeedsRate of 9, but its busProdRate of 0 removes it. Of the
// remaining two, c with 3 ranks above a with 1.
TEST(MarketExtractTest, BlueOceanScenesFilterAndCount) {
  const MJ value = mj(R"({"data": {"list": [
      {"sceneName": "a", "busProdRate": 0.1, "needsIndex": 10, "supplyNeedsRate": 1, "busProdRateQoq": 0.2},
      {"sceneName": "b", "busProdRate": 0, "needsIndex": 10, "supplyNeedsRate": 9},
      {"sceneName": "c", "busProdRate": "0.2", "needsIndex": 5, "supplyNeedsRate": 3, "busProdRateQoq": "0.1",
       "supplyNeedsRateDayValue": "text", "needsIndexDayValue": [1, 2]},
      "junk"]}})");
  const MJ out = extractBlueOceanOpportunity(value, 1);
  ASSERT_EQ(out["opportunities"].size(), 1u);
  const MJ& row = out["opportunities"][0];
  EXPECT_EQ(row["sceneName"], "c");
  // Fields absent from the scene are still present as null, which gives each row a fixed set of
  // keys; the size check below relies on this.
  EXPECT_TRUE(row["top3HotKw"].is_null());
  // Text that isn't a number becomes null in a day value, while an array passes through unchanged.
  EXPECT_TRUE(row["supplyNeedsRateDayValue"].is_null());
  EXPECT_EQ(mtext(row["needsIndexDayValue"]), "[1,2]");
  EXPECT_EQ(row.size(), 20u);
  // total_scenes counts the raw entries, "junk" included. valid_scenes counts those left after the
  // filter, and both of them rise, c through its string "0.1".
  EXPECT_EQ(mtext(out["summary"]), R"({"rising_scenes":2,"top_count":1,"total_scenes":4,"valid_scenes":2})");
}

// The rows spell their fields differently, some of them nested under "attributes", and come out in
// input order, not sorted by units.
TEST(MarketExtractTest, DemandRowsAndMedian) {
  const MJ value = mj(R"([
      {"attributes": {"title": "A", "unitsSold": 5, "price": "10", "url": "u"}},
      {"attributes": {}, "name": "B", "sales": "1", "platform": "eBay"},
      {"prodName": "C", "monthlySales": 3, "price": "1~2"},
      {"title": " ", "soldCount": 2, "star": 4.5}])");
  const MJ amazon = extractDemand(value, "amazon", 0);
  ASSERT_EQ(amazon["products"].size(), 4u);
  EXPECT_EQ(amazon["products"][0]["productLink"], "[A](u)");
  // A row's own platform wins. The others take theirs from the argument, "amazon" written as
  // "Amazon".
  EXPECT_EQ(amazon["products"][1]["platform"], "eBay");
  EXPECT_EQ(amazon["products"][2]["platform"], "Amazon");
  EXPECT_EQ(amazon["products"][2]["price"], "1-2");
  EXPECT_EQ(amazon["products"][3]["title"], "-");
  EXPECT_EQ(mtext(amazon["products"][3]["rating"]), "4.5");
  // The units sort to 1, 2, 3, 5. With an even count the result is 3, not the 2.5 between the
  // middle values.
  EXPECT_DOUBLE_EQ(amazon["demand_metrics"]["median_units"].get<double>(), 3);
  // The ends come from the "1~2" range and the price of 10. Row B has no price and doesn't lower
  // the minimum to 0.
  EXPECT_EQ(amazon["demand_metrics"]["price_range"], "1.0-10.0");
  const MJ global = extractDemand(value, "global", 2);
  EXPECT_EQ(global["products"].size(), 2u);
  // The total is taken before the limit of 2 is applied.
  EXPECT_EQ(global["demand_metrics"]["total"], 4);
  EXPECT_EQ(extractDemand(mj("[]"), "global", 0)["demand_metrics"]["median_units"], 0.0);
}

// The kind follows from the fields in the rows: countryCode gives "country", cateId gives
// "category", and an empty object gives "unknown".
TEST(MarketExtractTest, MarketKindsAndSummary) {
  const MJ countries = extractMarket(mj(R"([{"countryCode": "US", "abCntIndex": 1},
                                                   {"abCnt": 5, "share": 0.3}])"),
                                           0);
  EXPECT_EQ(countries["kind"], "country");
  // abCntIndex and abCnt feed the same output field, and the second row leads with 5 against 1.
  EXPECT_DOUBLE_EQ(countries["rows"][0]["abCntIdx"].get<double>(), 5);
  EXPECT_TRUE(countries["rows"][0].contains("demandShare"));
  EXPECT_FALSE(countries["summary"].contains("avg_price"));
  const MJ cats = extractMarket(mj(R"({"data": [{"cateId": 1, "avgPrice": "0", "priceRange": "1~2"},
                                                      {"cateId": 2, "avgPrice": 4, "inquiryIndex": 3},
                                                      {"cateId": 3, "avgPrice": 7}]})"),
                                      2);
  EXPECT_EQ(cats["kind"], "category");
  EXPECT_EQ(cats["rows"].size(), 2u);
  // Category 2 leads through its inquiryIndex of 3. The other two have none and keep their input
  // order, so the limit of 2 drops category 3.
  EXPECT_EQ(cats["rows"][0]["cateId"], 2);
  // A price of 0 counts as missing, so the row shows its range instead.
  EXPECT_EQ(cats["rows"][1]["price"], "1-2");
  // The average is (4 + 7) / 2 = 5.5: the zero price is left out, and category 3 counts although
  // its row was cut.
  EXPECT_EQ(mtext(cats["summary"]),
            R"({"avg_price":5.5,"price_range":"4.0-7.0","top5_demand_concentration":1.0,"total":3})");
  EXPECT_EQ(mtext(extractMarket(mj("{}"), 5)), R"({"kind":"unknown","rows":[],"summary":{"total":0}})");
}

// The ratio is supplyIndex over needsIndex when both are given, here 50 / 200 = 0.25, and
// busProdRate otherwise. Lower ratios come first.
TEST(MarketExtractTest, OpportunityRatiosSortAscending) {
  const MJ out = extractOpportunity(mj(R"([
      {"cateLeafCnDesc": "x", "needsIndex": 200, "supplyIndex": 50},
      {"cateLeafCnDesc": "none"},
      {"cateLeafCnDesc": "y", "busProdRate": "0.5", "hotKws": "a|b"},
      {"cateDesc": "d", "busProdRate": 0.1, "keywords": [{"keyword": "k"}, 3]}])"),
                                         2);
  ASSERT_EQ(out["opportunities"].size(), 2u);
  // The row without figures sorts as 0, ahead of 0.1, so it takes one of the two places.
  EXPECT_EQ(out["opportunities"][0]["cateLeafCnDesc"], "none");
  EXPECT_EQ(out["opportunities"][0]["cateLeafDesc"], "-");
  EXPECT_EQ(out["opportunities"][1]["cateLeafDesc"], "d");
  // Keywords may be objects or plain values; both end up as text.
  EXPECT_EQ(mtext(out["opportunities"][1]["hotKeywords"]), R"(["k","3"])");
  EXPECT_EQ(out["summary"]["top_blue_ocean"].size(), 2u);
  // The row without figures is left out of the average: (0.25 + 0.5 + 0.1) / 3 = 0.2833.
  EXPECT_DOUBLE_EQ(out["summary"]["avg_supply_demand_ratio"].get<double>(), 0.2833);
  const MJ all = extractOpportunity(mj(R"([{"needsIndex": 200, "supplyIndex": 50}])"), 0);
  EXPECT_DOUBLE_EQ(all["opportunities"][0]["supplyDemandRatio"].get<double>(), 0.25);
}

// The pairs sit on the edges of the bands: exactly 20 is not yet the top band, -4 still counts as
// flat, and -5 already as a decline.
TEST(MarketExtractTest, DetailRowsJudgeGrowth) {
  const std::vector<std::pair<double, std::string>> judged = {
      {21, "高速增长"}, {20, "稳定增长"}, {5.5, "稳定增长"}, {1, "缓慢增长"}, {0, "持平"}, {-4, "持平"}, {-5, "下滑"}};
  for (const auto& [yoy, label] : judged) {
    const MJ out = extractDetail(MJ{{"abCnt", 1}, {"abCntYoy", yoy}}, 10);
    EXPECT_EQ(out["growth_judgment"], label) << yoy;
  }
  // A flat object is treated as a single row. A rank is given as text, with an empty string when
  // absent, whereas a missing name leaves its key out.
  const MJ flat = extractDetail(mj(R"({"abCnt": "1,200", "sdRateCrank": 3, "cateId": 7})"), 10);
  ASSERT_EQ(flat["rows"].size(), 1u);
  EXPECT_EQ(flat["rows"][0]["sdRateCrank"], "3");
  EXPECT_EQ(flat["rows"][0]["abCntCrank"], "");
  EXPECT_EQ(flat["rows"][0]["categoryId"], "7");
  EXPECT_FALSE(flat["rows"][0].contains("name"));
  EXPECT_DOUBLE_EQ(flat["abCnt"].get<double>(), 1200);
  for (const char* empty : {"{}", "[]"}) {
    const MJ out = extractDetail(mj(empty), 10);
    EXPECT_EQ(mtext(out), R"({"kind":"market-detail","rows":null})") << empty;
  }
  // A negative limit keeps all rows. Empty objects inside a list count as rows, although a lone
  // empty object gives null.
  EXPECT_EQ(extractDetail(mj("[{}, {}, {}]"), -1)["rows"].size(), 3u);
  EXPECT_EQ(extractDetail(mj("[{}, {}, {}]"), 2)["rows"].size(), 2u);
  // A point without a period is dropped, and when none is left "points" is null, not an empty
  // array.
  const MJ trend = extractTrend(mj(R"([{"ds": "2024-01", "yoy": 3}, {"x": 1}])"));
  EXPECT_EQ(mtext(trend["points"]), R"([{"abCnt":0.0,"abCntYoy":3.0,"period":"2024-01"}])");
  EXPECT_TRUE(extractTrend(mj(R"([{"x": 1}])"))["points"].is_null());
}

TEST(MarketExtractTest, SellerStatisticsAndSummary) {
  const MJ out = extractSeller(mj(R"({
      "star3CompCntRatio": 35, "star0_comp_cnt_ratio": 0.35,
      "fbCompCntRatio": {"lessThan500": 0.1}, "lessThan500": 0.9, "fb1CompCntRatio": 1,
      "leaf1": 0.2, "leafCate2": 0.2, "leaf_cate_3": 0.2, "rtsProdCntRatio": 0.5,
      "list": [{"compName": "A", "starLevel": 3, "compId": 9}, {"name": "B"}, {}]})"),
                                     2);
  // 35 and 0.35 both print as 35.0%, so shares may arrive as percentages or fractions. A plain 1
  // is read as a fraction and gives 100.0% below.
  EXPECT_EQ(out["star_distribution"]["star3"], "35.0%");
  EXPECT_EQ(out["star_distribution"]["star0"], "35.0%");
  // The nested lessThan500 of 0.1 wins over the flat one of 0.9.
  EXPECT_EQ(out["inquiry_tiers"]["lessThan500"], "10.0%");
  EXPECT_EQ(out["inquiry_tiers"]["from500ToLessThan1000"], "100.0%");
  EXPECT_EQ(out["inquiry_tiers"]["atLeast2000"], "0.0%");
  // Three spellings of the leaf shares are recognised and added: 0.2 + 0.2 + 0.2 = 0.6.
  EXPECT_DOUBLE_EQ(out["leaf_concentration"].get<double>(), 0.6);
  EXPECT_EQ(mtext(out["summary"]),
            R"({"category_concentration":"medium","competition_pattern":"concentrated","supply_chain_maturity":"medium"})");
  ASSERT_EQ(out["sellers"].size(), 2u);
  EXPECT_EQ(out["sellers"][0]["id"], "9");
  EXPECT_FALSE(out["sellers"][1].contains("id"));
  // Without a "list" the object itself is taken as one seller, with an empty name.
  const MJ flat = extractSeller(mj(R"({"star1CompCntRatio": 0.2})"), 20);
  ASSERT_EQ(flat["sellers"].size(), 1u);
  EXPECT_EQ(flat["sellers"][0]["name"], "");
}

// Detection depends on the wrapper, the keys and their order. cateEnName means crowd under "data",
// even when null or in a later row, but not in a bare array. An earlier APP key outranks it.
TEST(MarketExtractTest, BuyerDetectionAndBlocks) {
  const std::vector<std::pair<std::string, std::string>> detected = {
      {R"({"data": [{"cateEnName": null}]})", "crowd"},
      {R"({"data": [{"indxKey": "pc"}]})", "profile"},
      {R"({"data": [{"x": 1}, {"cateEnName": "a"}]})", "crowd"},
      {R"({"data": [{"indxKey": "APP"}, {"cateEnName": "a"}]})", "channel"},
      {R"([{"cateEnName": "a"}])", "profile"},
      {R"({"indx_key": "WAP"})", "channel"}};
  for (const auto& [text, type] : detected) EXPECT_EQ(detectBuyerType(mj(text)), type) << text;

  const MJ channels = extractBuyerChannel(
      mj(R"([{"indxKey": "A", "indxVal": 1}, {"indxKey": "B", "indxVal": 2}, {"indxKey": "C", "indxVal": 2},
             {"indxKey": "D", "indxVal": 5}, {"indxKey": "E", "indxVal": 0}, {"indxKey": "F", "indxVal": 0}])"),
      3);
  ASSERT_EQ(channels["channels"].size(), 3u);
  // The share is 1 / 10: the divisor sums all six values, including the rows cut by the limit.
  EXPECT_DOUBLE_EQ(channels["channels"][0]["share"].get<double>(), 0.1);
  // The dominant channel is sought among the three kept rows, so D with 5 doesn't count. B and C
  // tie at 2 and the earlier one wins.
  EXPECT_EQ(channels["dominant_channel"], "B");
  EXPECT_EQ(extractBuyerChannel(mj(R"([{"indxKey": "A"}])"), 0)["dominant_channel"], "");

  const MJ profile = extractBuyerProfile(mj(R"({"totalBuyers": 0, "qualityBuyers": 5})"), 20);
  // Zero total buyers gives a ratio of 0 instead of a division by zero.
  EXPECT_DOUBLE_EQ(profile["quality_ratio"].get<double>(), 0);
  ASSERT_EQ(profile["segments"].size(), 1u);
  EXPECT_EQ(profile["segments"][0]["name"], "");
  // For empty input top_segments is an empty array while segments is null, so readers have to
  // handle both forms.
  EXPECT_EQ(mtext(extractBuyerProfile(mj("[]"), 20)["top_segments"]), "[]");
  EXPECT_TRUE(extractBuyerProfile(mj("[]"), 20)["segments"].is_null());

  const MJ crowd = extractBuyerCrowd(mj(R"([{"name": "a", "dim": "age"}, {"name": "b", "dimension": "age"},
                                                  {"name": "c"}])"),
                                           0);
  // "dim" and "dimension" are read alike, and a repeated value is listed once.
  EXPECT_EQ(mtext(crowd["dimensions"]), R"(["age"])");
  EXPECT_FALSE(crowd["crowds"][2].contains("dimension"));
}

}  // namespace
}  // namespace sellbox::app::market
