/*
 * Checks the store and product snapshot builders, the product id lookup and the two date functions
 * against replies composed in memory. Small helpers build the reply JSON in layers: a test shapes
 * the records, a helper places them where the builder looks, and the envelope marks the reply
 * successful. The store input holds string views, so reply strings live in locals or case tables
 * until the builder returns. The capture time is fixed, which makes snapshot ids and timestamps
 * exact.
 */
#include "competitoranalysis/monitor/monitor_snapshot.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "competitoranalysis/monitor/monitor.hpp"
#include "competitoranalysis/monitor/monitor_test_fixture.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::competitoranalysis {
namespace snapshot_test {

using json = nlohmann::json;

// 2026-09-14 10:05:02 in China Standard Time; T-2 is 2026-09-12.
const auto kCaptured = std::chrono::system_clock::time_point(std::chrono::seconds(1789351502));

MonitorTarget storeTarget() { return monitortest::StoreTarget("shop1"); }

MonitorTarget productTarget() { return monitortest::ProductTarget("1600123"); }

std::string envelope(const json& data) { return json{{"success", true}, {"data", data}}.dump(); }

// A supplier reply whose series hold the given days (yyyyMMdd) per metric.
std::string supplierReply(const std::vector<std::vector<std::string>>& days_per_metric,
                          std::string store_url = "https://shop1.en.veltrix.com") {
  // Pairs each entry of days_per_metric with a metric by position, so a caller may pass at most
  // four lists; passing three leaves the last field out of the row.
  const char* fields[] = {"uvDetailIndex", "abCntIndex", "prepayOrdCntIndex", "recOrdAmtIndex"};
  json row{{"companyName", "Shop One Ltd"}, {"minisiteUrl", store_url}, {"starLevel", 4}};
  for (std::size_t i = 0; i < days_per_metric.size(); ++i) {
    json series = json::array();
    // Values start at 10 for the first metric and 20 for the second, and rise by one per day, so a
    // value tells both its metric and its day: for 20260911 and 20260912 the first metric gets 10
    // and 11.
    int v = 10 * static_cast<int>(i + 1);
    for (const std::string& d : days_per_metric[i]) series.push_back({{"ds", d}, {"tagValue", v++}});
    row[fields[i]] = series;
  }
  return envelope({{"suppliers", {row}}});
}

std::string profileReply(std::string_view dimension, const json& rows) {
  return envelope(json::array({{{std::string(dimension), rows}}}));
}

// A null count leaves recordCount out of the reply; the type is json so that a test can also send
// the count as text.
std::string shopProducts(const json& records, const json& count = json()) {
  json data{{"data", records}};
  if (!count.is_null()) data["recordCount"] = count;
  return envelope(data);
}

TEST(MonitorStoreSnapshot, BusinessDateFollowsTheSharedSeriesDay) {
  const std::vector<std::string> both = {"20260911", "20260912"}, older = {"20260911"};
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> series;
    bool history;
    const char* status;
    const char* business_date;  // "" when absent
    std::size_t indices;
    const char* resolution;
  } cases[] = {
      // T-3 in all four, T-2 in only two: the shared day wins.
      {"shared_wins", {both, both, older, older}, false, "success_with_data", "2026-09-11", 4, "fallback"},
      // Only days after T-2: nothing qualifies, the lookup of T-2 finds nothing.
      {"source_ahead", {{"20260913"}, {"20260913"}, {"20260913"}, {"20260913"}}, false, "failed", "", 0,
       "unavailable"},
      {"history_day_missing", {{"20260913"}, {"20260913"}, {"20260913"}, {"20260913"}}, true,
       "supplier_ds_unavailable", "", 0, "unavailable"},
      // Three series: no shared day, the latest day of any series is used.
      {"three_series", {older, older, older}, false, "partial", "2026-09-11", 3, "fallback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreMonitorSnapshotInput in;
    const std::string supplier = supplierReply(c.series);
    const std::string top = shopProducts(json::array());
    in.supplier_reply = supplier;
    in.top5_reply = top;  // keeps the snapshot alive whatever the supplier gives
    in.target_date = "2026-09-12";
    in.product_date = "2026-09-12";
    in.history = c.history;
    // The same series that give "failed" in a normal run give "supplier_ds_unavailable" once
    // history mode asks for a past day.
    if (c.history) in.history_date = "2026-09-12";
    auto snap = BuildStoreMonitorSnapshot(storeTarget(), kCaptured, in);
    ASSERT_TRUE(snap.has_value()) << snap.error().Text();
    EXPECT_EQ((*snap)["field_status"]["business_index"], c.status);
    EXPECT_EQ((*snap)["data_dates"].value("business", ""), c.business_date);
    // stat_window is there even with no metric, latest_ds only beside at least one: 4 metrics give
    // 6 entries, 3 give 5 and none gives 1.
    EXPECT_EQ((*snap)["business_index"].size(), c.indices + 1 + (c.indices > 0 ? 1 : 0));  // + stat_window, latest_ds
    EXPECT_EQ((*snap)["date_resolution"]["business"]["status"], c.resolution);
    EXPECT_EQ((*snap)["store_meta"]["supplier_name"], "Shop One Ltd");
  }
  StoreMonitorSnapshotInput in;
  const std::string supplier = supplierReply({both, both, older, older});
  in.supplier_reply = supplier;
  in.target_date = "2026-09-12";
  auto snap = BuildStoreMonitorSnapshot(storeTarget(), kCaptured, in);
  ASSERT_TRUE(snap.has_value());
  // The first metric has 10 for 2026-09-11 and 11 for 2026-09-12; expecting 10 proves that its own
  // newer value gives way to the day all four metrics share.
  EXPECT_EQ((*snap)["business_index"]["uv_detail"], json({{"daily_value", 10}, {"data_date", "2026-09-11"}}));
  EXPECT_EQ((*snap)["date_resolution"]["business"]["lag_days"], 1);
  EXPECT_EQ((*snap)["schema_version"], "store-snapshot/v4");
  EXPECT_EQ((*snap)["snapshot_id"], "20260914T1005");
  EXPECT_EQ((*snap)["captured_at"], "2026-09-14T10:05:02+08:00");
}

// Keeps the supplier reply failing and varies the other sources to find which can carry a snapshot
// alone. A top5 reply can, and so can a profile dimension that answered with no rows; a new5 reply
// cannot, even with a record in it.
TEST(MonitorStoreSnapshot, FailsOnlyWhenNoCountedSourceAnswered) {
  const std::string failedSupplier = R"({"success": false})";
  const std::string emptyProfile = profileReply("country", json::array());
  const std::string top = shopProducts(json::array({{{"id", "1"}}}));
  const std::string newest = shopProducts(json::array({{{"id", "1"}}}));
  struct Case {
    const char* name;
    std::string top5, new5, country;
    bool ok;
  } cases[] = {
      {"nothing", "", "", "", false},
      {"newest_only", "", newest, "", false},
      {"empty_profile_dimension", "", "", emptyProfile, true},
      {"readable_top5", top, "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreMonitorSnapshotInput in;
    in.supplier_reply = failedSupplier;
    in.top5_reply = c.top5;
    in.new5_reply = c.new5;
    if (!c.country.empty()) in.profile_replies["country"] = c.country;
    auto snap = BuildStoreMonitorSnapshot(storeTarget(), kCaptured, in);
    EXPECT_EQ(snap.has_value(), c.ok);
    if (!snap) {
      EXPECT_EQ(snap.error().Text(), "all store monitor sources failed for shop1.en.veltrix.com");
    }
  }
}

TEST(MonitorStoreSnapshot, ProductsProfileAndForeignSupplier) {
  StoreMonitorSnapshotInput in;
  // A supplier row of another store is never mixed in.
  const std::string foreign = supplierReply({{"20260912"}, {"20260912"}, {"20260912"}, {"20260912"}},
                                            "https://other.en.veltrix.com");
  // recordCount arrives as the text "7.9" and comes out as the whole number 7.
  const std::string top = shopProducts(
      json::array({{{"id", "1"}, {"prodName", "A"}, {"crtOrd", 2}}, {{"id", "2"}, {"crtOrd", 9}}}), "7.9");
  const std::string newest = shopProducts(json::array({{{"productId", "5"}, {"sumProdVisitorCnt", "12"}}}));
  const std::string country = profileReply(
      "country", json::array({{{"country", "US"}, {"visitorRate", 0.25}}, {{"country", "DE"}, {"visitorRate", 0.5}}}));
  in.supplier_reply = foreign;
  in.top5_reply = top;
  in.new5_reply = newest;
  in.profile_replies["country"] = country;
  in.profile_replies["source"] = R"({"success": false})";
  auto snap = BuildStoreMonitorSnapshot(storeTarget(), kCaptured, in);
  ASSERT_TRUE(snap.has_value()) << snap.error().Text();
  const json& s = *snap;
  EXPECT_EQ(s["field_status"]["business_index"], "failed");
  EXPECT_EQ(s["store_meta"], json::object());
  // Records without detail addresses are dropped, the reply still counts.
  EXPECT_EQ(s["products"]["top5"], json::array());
  EXPECT_EQ(s["products"]["unfiltered_count"], 7);
  EXPECT_EQ(s["field_status"]["products"], "success_with_data");
  // Unlike top5, a new5 record is kept without a detail address. Its id comes from productId, its
  // visitor text "12" becomes a number, and the absent crtOrd becomes null rather than zero.
  EXPECT_EQ(s["products"]["new5"][0]["product_id"], "5");
  EXPECT_EQ(s["products"]["new5"][0]["visitor_index"], 12);
  EXPECT_TRUE(s["products"]["new5"][0]["draft_order_index"].is_null());
  EXPECT_EQ(s["products"]["new5_observed_at"], "2026-09-14T10:05:02+08:00");
  ASSERT_EQ(s["buyer_profile"]["country"].size(), 2u);
  // Rows are ordered by share, largest first, and rates become percentages: DE's 0.5 is 50 and
  // moves ahead of US at 25.
  EXPECT_EQ(s["buyer_profile"]["country"][0]["code"], "DE");
  EXPECT_DOUBLE_EQ(s["buyer_profile"]["country"][0]["share"].get<double>(), 50);
  EXPECT_EQ(s["field_status"]["buyer_profile.country"], "success_with_data");
  EXPECT_EQ(s["field_status"]["buyer_profile.source"], "failed");
  EXPECT_EQ(s["field_status"]["buyer_profile.shop_keyword"], "failed");
  EXPECT_EQ(s["field_status"]["homepage"], "not_collected");

  // History mode asks nothing of the sources that cannot look back.
  in.history = true;
  in.history_date = "2026-09-10";
  auto past = BuildStoreMonitorSnapshot(storeTarget(), kCaptured, in);
  ASSERT_TRUE(past.has_value());
  // The new5 and country replies are still in the input, so these statuses and the empty list come
  // from the history flag and not from missing data. The readable top5 reply keeps the snapshot
  // from failing.
  EXPECT_EQ((*past)["field_status"]["products.new5"], "not_backfilled");
  EXPECT_EQ((*past)["field_status"]["buyer_profile.country"], "not_backfilled");
  EXPECT_EQ((*past)["buyer_profile"]["country"], json::array());
}

// Seven products compete for five places, ranked by draft orders with ties left in reply order.
TEST(MonitorStoreSnapshot, TopProductsByDraftOrders) {
  json records = json::array();
  for (int i = 0; i < 7; ++i) {
    records.push_back({{"id", std::to_string(i)}, {"productDetailUrl", fmt::format("https://x/{}", i)}, {"crtOrd", i % 3}});
  }
  records[3]["crtOrd"] = "n/a";  // not a number: counts as 0
  StoreMonitorSnapshotInput in;
  const std::string top = shopProducts(records, 7);
  in.top5_reply = top;
  auto snap = BuildStoreMonitorSnapshot(storeTarget(), kCaptured, in);
  ASSERT_TRUE(snap.has_value());
  std::vector<std::string> ids;
  for (const json& e : (*snap)["products"]["top5"]) ids.push_back(e["product_id"]);
  // Ids 2 and 5 have two orders, 1 and 4 have one, and 0 takes the last place ahead of 3 and 6,
  // which also count as zero but come later.
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "5", "1", "4", "0"}));
  EXPECT_EQ((*snap)["products"]["top5"][0]["draft_order_index"], 2);
}

// The table varies only the price text. "5~2" shows that the bounds stay in written order,
// unsorted, and "7" fills both. A leading minus, a country prefix or a comma gives no bounds, but
// the raw text is still kept.
TEST(MonitorProductSnapshot, RecordFieldsAndPrices) {
  struct Case {
    const char* price;
    json min, max;  // null: no bounds
  } cases[] = {
      {"$1.50 - $3.20", 1.5, 3.2}, {"5~2", 5, 2}, {"-3", json(), json()},
      {"US 4", json(), json()},    {"1,200", json(), json()}, {"7", 7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.price);
    // The wanted record comes second and is named by productId, so the builder must search the
    // list and accept either id key.
    const std::string reply = shopProducts(json::array({{{"id", "999"}}, {{"productId", "1600123"},
                                                                           {"priceRange", c.price},
                                                                           {"categoryId", "0"},
                                                                           {"isReady2ship", "Y"}}}));
    auto snap = BuildProductMonitorSnapshot(productTarget(), kCaptured, reply, "", "2026-09-12", "20260910");
    ASSERT_TRUE(snap.has_value()) << snap.error().Text();
    const json& price = (*snap)["price"];
    EXPECT_EQ(price["raw"], c.price);
    // Reading a missing key through operator[] on a const json is undefined behaviour, so
    // contains() has to come first; a missing bound is then compared as null.
    EXPECT_EQ(price.contains("min_usd") ? price["min_usd"] : json(), c.min);
    EXPECT_EQ(price.contains("max_usd") ? price["max_usd"] : json(), c.max);
    EXPECT_EQ((*snap)["category"]["id"], "0");
    EXPECT_EQ((*snap)["flags"]["is_rts"], "Y");
    EXPECT_EQ((*snap)["product_url"], "https://www.veltrix.com/product/1600123.html");
    EXPECT_EQ((*snap)["field_status"]["behavior_index"], "failed");
    EXPECT_EQ((*snap)["date_resolution"]["product"]["status"], "fallback");
    EXPECT_FALSE(snap->contains("owner_domain"));
  }
}

TEST(MonitorProductSnapshot, NumbersStayAsReceived) {
  MonitorTarget t = productTarget();
  t.OwnerDomainID = "seller9";
  // Written as raw text because building it through json would turn 0.10 into 0.1;
  // 12345678901234567890 would also lose digits if held as a double.
  const std::string exact =
      R"({"success": true, "data": {"data": [{"id": "1600123", "categoryId": 127, "sumProdFbRate": 0.10,
          "totalImpsCnt": 12345678901234567890, "totalClkCnt": "42", "crtOrd": 3}]}})";
  auto snap = BuildProductMonitorSnapshot(t, kCaptured, exact, "", "2026-09-12", "2026-09-12");
  ASSERT_TRUE(snap.has_value()) << snap.error().Text();
  // Compared as encoded text, since a numeric comparison could not tell 0.10 from 0.1. The click
  // count arrived as "42" and leaves as a number.
  const std::string text = jsonstrict::Encode((*snap)["behavior_index"]);
  EXPECT_EQ(text, R"({"click":42,"draft_order":3,"exposure":12345678901234567890,"inquiry_rate":0.10})");
  EXPECT_EQ((*snap)["category"]["id"], 127);
  EXPECT_EQ((*snap)["field_status"]["behavior_index"], "partial");
  EXPECT_EQ((*snap)["owner_domain"], "seller9.en.veltrix.com");
}

// One foreign record is reported with its own id, several only as lacking the target. With no
// reply the collector's error is passed on, and with neither the reply counts as empty. The last
// payload is a bare list in place of the usual object.
TEST(MonitorProductSnapshot, IdentityAndReplyErrors) {
  const std::string one = shopProducts(json::array({{{"id", "777"}}}));
  const std::string two = shopProducts(json::array({{{"id", "777"}}, {{"id", "778"}}}));
  struct Case {
    std::string reply, collection_error, message;
  } cases[] = {
      {one, "", "shop_product response identity 777 does not match target 1600123"},
      {two, "", "target product 1600123 is missing from shop_product response"},
      {"", "timeout", "product monitor collection failed: timeout"},
      {"", "", "product monitor response is empty"},
      {R"({"success": false})", "", "tool response success=false"},
      {envelope(json::array()), "", "shop_product response payload is invalid"},
  };
  for (const Case& c : cases) {
    auto snap = BuildProductMonitorSnapshot(productTarget(), kCaptured, c.reply, c.collection_error, "", "");
    ASSERT_FALSE(snap.has_value()) << c.message;
    EXPECT_EQ(snap.error().Text(), c.message);
  }
  // The id asked for is trimmed first. An empty reply answers false; an error would not compare
  // equal to either bool.
  EXPECT_EQ(ShopProductResponseContainsProductID(two, " 778 "), true);
  EXPECT_EQ(ShopProductResponseContainsProductID(two, "779"), false);
  EXPECT_EQ(ShopProductResponseContainsProductID("", "779"), false);
}

TEST(MonitorDates, NormaliseAndResolve) {
  EXPECT_EQ(monitorNormalizeDataDate(" 20260912 "), "2026-09-12");
  // The bad forms are a one-digit month, slashes, a time part, a 30 February that has the right
  // shape but is no calendar date, and empty text.
  for (const char* bad : {"2026-9-12", "2026/09/12", "2026-09-12T00:00:00", "20260230", ""}) {
    EXPECT_EQ(monitorNormalizeDataDate(bad), "") << bad;
  }
  struct Case {
    const char *expected, *actual;
    json want;
  } cases[] = {
      {"2026-09-12", "20260910",
       {{"expected_date", "2026-09-12"}, {"actual_date", "2026-09-10"}, {"status", "fallback"}, {"lag_days", 2}}},
      {"2026-09-12", "2026-09-13",
       {{"expected_date", "2026-09-12"}, {"actual_date", "2026-09-13"}, {"status", "source_newer"}, {"lead_days", 1}}},
      {"", "2026-09-13", {{"expected_date", ""}, {"actual_date", "2026-09-13"}, {"status", "exact"}}},
      {"2026-09-12", "", {{"expected_date", "2026-09-12"}, {"actual_date", ""}, {"status", "unavailable"}}},
  };
  // Lag and lead are whole days between the normalised dates: the 12th against the 10th is a lag
  // of 2. With no expected date, an actual date counts as "exact" and carries no day count.
  for (const Case& c : cases) EXPECT_EQ(monitorDateResolution(c.expected, c.actual), c.want);
}

}  // namespace snapshot_test
}  // namespace sellbox::competitoranalysis
