/*
 * Feeds hand-written JSON pages through the product normaliser and checks the finished datasets:
 * column names and conversions, product keys, merging across pages, stage averages, repeat
 * handling, and empty or undated input. Most runs go through a helper that reports a refusal and
 * falls back to an empty result; the refusal check calls the normaliser itself.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "storeengine/catalog/catalog_columns.hpp"
#include "storeengine/bundle/row_normalisers.hpp"
#include "storeengine/test_support.hpp"

namespace sellbox::storeengine {
namespace {

using SarowsProductValue = jsonstrict::Value;

// One shop-product reply holding the given rows.
SarowsProductValue sarowsProductPage(std::string_view rows) {
  // The rows text is pasted in unchanged, so it must be a complete JSON value, normally an array
  // with its brackets.
  return storetest::ParseJSON(std::string(R"({"success":true,"data":{"data":)") + std::string(rows) + "}}");
}

// Keeps null apart from 0: a column without a number gives nothing, which does not compare equal
// to an expected figure.
std::optional<double> sarowsProductNumber(const SarowsProductValue& value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

LocalStoreAnalyticsNormalizedRows sarowsProductRun(const LocalStoreAnalyticsPayloads& pages,
                                                   std::string_view metricDate = "2024-05-08") {
  auto got = normalizeLocalStoreAnalyticsProductRows(pages, metricDate);
  // The streamed text is evaluated only when the check fails, so error() is not called on a good
  // result.
  EXPECT_TRUE(got.has_value()) << got.error().Text();
  return got ? *got : LocalStoreAnalyticsNormalizedRows{};
}

TEST(SarowsProduct, BuildsCatalogColumnsWithConversions) {
  // The odd values each exercise a rule: a null category gives way to categoryName, blanks around
  // the name go, and statDate differs from the metric date to show that it is not used.
  const auto source = storetest::ParseJSON(R"({"productId":"P1","productName":" Blue Lamp ","category":null,
      "categoryName":"Lamps","prodLevel3":"L3","imageUrl":"https://img/p1.jpg","keywords":"lamp",
      "sellingPoints":"","statDate":"2024-01-01","seImpsCnt":"n/a","sumProdShowNum":10,"seClkCnt":"1,234",
      "sumProdClickRate":35,"uvCnt":7,"sumProdFbRate":"12.5%","abCnt30d":2,"sumProdVisitorCntCoc":-0.5,
      "sucOrdAmt":{"value":"$99.5"},"p4pCost":"3.25","isP4pProd":true,"isWending":0,"healthScore":"88.5",
      "adCurrency":"USD","note":"<b>"})");
  const auto rows = sarowsProductRun({sarowsProductPage("[" + jsonstrict::Encode(source) + "]")});
  ASSERT_EQ(rows.at("product_performance").size(), 1U);
  const auto& row = rows.at("product_performance")[0];
  // Compares all names at once, so a column added to or dropped from the table alone fails here.
  EXPECT_EQ(storetest::Keys(row), storetest::FixedColumnNames("product_performance"));

  // Non-text sources are written as text: true gives "true" and 0 gives "0", not null. An empty
  // sellingPoints and an absent isShowcase both give null.
  const std::pair<std::string_view, SarowsProductValue> texts[] = {
      {"product_key", "P1"},        {"product_id", "P1"},           {"identifier_kind", "product_id"},
      {"product_name", "Blue Lamp"}, {"category", "Lamps"},          {"product_stage", "L3"},
      {"image_url", "https://img/p1.jpg"}, {"keywords", "lamp"},     {"selling_points", nullptr},
      {"metric_date", "2024-05-08"}, {"ad_currency", "USD"},         {"is_p4p_product", "true"},
      {"is_wending", "0"},          {"is_showcase", nullptr},
  };
  for (const auto& [column, want] : texts) EXPECT_EQ(row[std::string(column)], want) << column;

  // seImpsCnt is "n/a", so impressions is empty although sumProdShowNum holds 10. Rates show both
  // scalings, 35 to 0.35 and "12.5%" to 0.125, and a negative fraction left alone.
  const std::pair<std::string_view, std::optional<double>> numbers[] = {
      {"impressions", std::nullopt},  // the first present key decides
      {"clicks", 1234},
      {"click_through_rate", 0.35},
      {"visitors", 7},
      {"inquiries", std::nullopt},
      {"inquiry_conversion_rate", 0.125},
      {"business_leads_30d", 2},
      {"visitor_change_rate", -0.5},
      {"gmv_usd", 99.5},
      {"p4p_spend_amount", 3.25},
      {"health_score", 88.5},
      {"gyt_leads", std::nullopt},
  };
  for (const auto& [column, want] : numbers) {
    const auto got = sarowsProductNumber(row[std::string(column)]);
    ASSERT_EQ(got.has_value(), want.has_value()) << column;
    if (want) {
      EXPECT_DOUBLE_EQ(*got, *want) << column;
    }
  }

  ASSERT_TRUE(row["raw_json"].is_string());
  const std::string& raw = row["raw_json"].get_ref<const std::string&>();
  // abCnt30d comes first in the encoded text although productId opened the source, so the source's
  // member order is not kept.
  EXPECT_EQ(raw.rfind(R"({"abCnt30d":2,)", 0), 0U) << raw;
  // Angle brackets are written as escapes, and the decoding below shows that the text still reads
  // back to the source values.
  EXPECT_NE(raw.find(R"("note":"\u003cb\u003e")"), std::string::npos) << raw;
  const auto decoded = storetest::ParseJSON(raw);
  // The whole listing must survive, including members such as statDate that no column reads.
  EXPECT_EQ(decoded.size(), source.size());
  for (auto it = source.begin(); it != source.end(); ++it) EXPECT_EQ(decoded[it.key()], it.value()) << it.key();
}

TEST(SarowsProduct, ProductIdentity) {
  struct Case {
    std::string_view row;
    SarowsProductValue key;  // null: no product row
    SarowsProductValue id;
    SarowsProductValue name;
  };
  // uvCnt appears in each case because a listing with nothing but an id is not taken as a product
  // row, as the last test shows. The Cyrillic subject covers lower-casing beyond ASCII, while its
  // name column keeps the capitals.
  const Case cases[] = {
      {R"({"productId":" 42 ","name":"x","uvCnt":1})", "42", "42", "x"},
      {R"({"prodId":null,"productCode":7,"uvCnt":1})", "7", "7", nullptr},
      {R"({"productId":"","productName":"Blue Lamp","uvCnt":1})", "title-c490ff76a356de00", nullptr, "Blue Lamp"},
      {R"({"subject":"ЛАМПА","uvCnt":1})", "title-d3fde316ec430bee", nullptr, "ЛАМПА"},
      // The first present id is empty, so the later productCode is not read.
      {R"({"productId":"","productCode":"P9","uvCnt":1})", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const auto rows = sarowsProductRun({sarowsProductPage(std::string("[") + std::string(c.row) + "]")});
    const auto& performance = rows.at("product_performance");
    if (c.key.is_null()) {
      EXPECT_TRUE(performance.empty()) << c.row;
      continue;
    }
    ASSERT_EQ(performance.size(), 1U) << c.row;
    EXPECT_EQ(performance[0]["product_key"], c.key) << c.row;
    EXPECT_EQ(performance[0]["product_id"], c.id) << c.row;
    EXPECT_EQ(performance[0]["identifier_kind"], c.id.is_null() ? "title_fallback" : "product_id") << c.row;
    EXPECT_EQ(performance[0]["product_name"], c.name) << c.row;
  }
}

TEST(SarowsProduct, LaterListingsFillAndOverwrite) {
  // P1 meets a second listing by id, Blue Lamp by a name in other case, and the second Desk has
  // only a name while the first had an id.
  const auto rows = sarowsProductRun({
      sarowsProductPage(R"([{"productId":"P1","productName":"Lamp","uvCnt":5,"fbCnt":2,"keywords":"old"},
                           {"productName":"Blue Lamp","uvCnt":1},
                           {"productId":"P2","productName":"Desk","uvCnt":1}])"),
      sarowsProductPage(R"([{"productId":"P1","uvCnt":9,"fbCnt":null,"keywords":""},
                           {"productName":"BLUE LAMP","seClkCnt":3},
                           {"productName":"Desk","uvCnt":2}])"),
  });
  const auto& performance = rows.at("product_performance");
  // Rows come in key order: P1, P2, then the two title keys, where 49be sorts before c490.
  ASSERT_EQ(performance.size(), 4U);
  EXPECT_EQ(performance[0]["product_key"], "P1");
  EXPECT_EQ(performance[0]["product_name"], "Lamp");
  // The new visitor count replaces 5 with 9, while the null fbCnt, the empty keywords and the
  // absent name leave the older 2, "old" and "Lamp" in place.
  EXPECT_EQ(sarowsProductNumber(performance[0]["visitors"]), 9.0);
  EXPECT_EQ(sarowsProductNumber(performance[0]["inquiries"]), 2.0);
  EXPECT_EQ(performance[0]["keywords"], "old");
  EXPECT_EQ(performance[1]["product_key"], "P2");
  // A name-only Desk is not P2; names that differ in case are one product.
  EXPECT_EQ(performance[2]["product_key"], "title-49be417ad74080a0");
  EXPECT_EQ(performance[2]["identifier_kind"], "title_fallback");
  EXPECT_EQ(sarowsProductNumber(performance[2]["visitors"]), 2.0);
  EXPECT_EQ(performance[3]["product_key"], "title-c490ff76a356de00");
  // The key is shared, but the displayed spelling is that of the later listing.
  EXPECT_EQ(performance[3]["product_name"], "BLUE LAMP");
  EXPECT_EQ(sarowsProductNumber(performance[3]["visitors"]), 1.0);
  EXPECT_EQ(sarowsProductNumber(performance[3]["clicks"]), 3.0);
  // No listing had a stage, so the dataset is absent, not empty.
  EXPECT_EQ(rows.count("product_health_layers"), 0U);
}

TEST(SarowsProduct, HealthLayersByStage) {
  // L3 gathers three listings over both pages: visitors 10 + 0 + 5 make an average of 5, and leads
  // 4 + 0 + 0 make 4 / 3. L1 has one of the four listings, hence the ratio 0.25.
  const auto rows = sarowsProductRun({
      sarowsProductPage(R"([{"productId":"P1","prodLevel3":"L3","uvCnt":10,"abCnt30d":4},
                           {"productName":"c","prodLevel3":"L3"}])"),
      sarowsProductPage(R"([{"productId":"","productCode":"P9","prodLevel":"L3","uvCnt":5,"abCnt30d":"n/a"},
                           {"productId":"P4","stageCode":"L1","sumProdVisitorCnt":8,"businessLeads30d":3}])"),
  });
  EXPECT_EQ(rows.at("product_performance").size(), 3U);  // the row without an identity only counts
  const auto& layers = rows.at("product_health_layers");
  ASSERT_EQ(layers.size(), 2U);
  struct Want {
    std::string_view stage;
    double count, ratio, visitors, leads;
  };
  // L1 is expected first although L3 is read first, since stages come out sorted.
  const Want wants[] = {{"L1", 1, 0.25, 8, 3}, {"L3", 3, 0.75, 5, 4.0 / 3}};
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const auto& layer = layers[i];
    EXPECT_EQ(storetest::Keys(layer), storetest::FixedColumnNames("product_health_layers"));
    EXPECT_EQ(layer["metric_date"], "2024-05-08");
    EXPECT_EQ(layer["stage_code"], wants[i].stage);
    // The count must be a JSON integer; the comparison after it reads a double and would not
    // notice.
    EXPECT_TRUE(layer["product_count"].is_number_integer());
    EXPECT_EQ(sarowsProductNumber(layer["product_count"]), wants[i].count);
    EXPECT_DOUBLE_EQ(*sarowsProductNumber(layer["product_count_ratio"]), wants[i].ratio);
    EXPECT_DOUBLE_EQ(*sarowsProductNumber(layer["avg_visitors_snapshot"]), wants[i].visitors);
    EXPECT_DOUBLE_EQ(*sarowsProductNumber(layer["avg_business_leads_30d"]), wants[i].leads);
  }
}

TEST(SarowsProduct, ListingsCountOncePerListing) {
  // Two listings of one product on two pages count twice; one row reached
  // through two containers of the same page (a named list that is also at
  // a fixed path) counts once.
  const auto twoPages = sarowsProductRun({
      sarowsProductPage(R"([{"productId":"P1","prodLevel3":"L1","uvCnt":2}])"),
      sarowsProductPage(R"([{"productId":"P1","prodLevel3":"L1","uvCnt":4}])"),
  });
  // Both listings count, yet the product keeps only the later visitor count of 4.
  EXPECT_EQ(sarowsProductNumber(twoPages.at("product_health_layers")[0]["product_count"]), 2.0);
  EXPECT_EQ(sarowsProductNumber(twoPages.at("product_performance")[0]["visitors"]), 4.0);

  const auto twoContainers = sarowsProductRun(
      {storetest::ParseJSON(R"({"data":{"returnValue":[{"productId":"P1","prodLevel3":"L1","uvCnt":2}]}})")});
  EXPECT_EQ(sarowsProductNumber(twoContainers.at("product_health_layers")[0]["product_count"]), 1.0);

  // The snapshot document the collect step writes holds every page.
  const auto snapshot = sarowsProductRun({storetest::ParseJSON(R"({"schema":"advisor_product_snapshot_v1",
      "metricDate":"2024-05-08","meta":{"source":"data-compass-shop-product","raw_sources":[]},
      "data":[{"data":{"dataList":[{"productId":"P1","prodLevel3":"L1","uvCnt":2}]}},
              {"data":{"dataList":[{"productId":"P2","prodLevel3":"L1","uvCnt":6}]}}]})")});
  // A single payload may hold several pages, and the rows of both inner lists are found.
  ASSERT_EQ(snapshot.at("product_performance").size(), 2U);
  const auto& layer = snapshot.at("product_health_layers")[0];
  EXPECT_EQ(sarowsProductNumber(layer["product_count"]), 2.0);
  EXPECT_DOUBLE_EQ(*sarowsProductNumber(layer["avg_visitors_snapshot"]), 4.0);
}

TEST(SarowsProduct, PagesWithoutProductsAndEmptyDates) {
  // An empty list, a bare string and a listing with only an id each give no product and no error.
  const auto empty = sarowsProductRun({sarowsProductPage("[]"), storetest::ParseJSON(R"("text")"),
                                       sarowsProductPage(R"([{"productId":"P1"}])")});
  ASSERT_EQ(empty.size(), 1U);
  EXPECT_TRUE(empty.at("product_performance").empty());
  EXPECT_TRUE(sarowsProductRun({}).at("product_performance").empty());

  // Without a stage an empty metric date is carried as given.
  const auto undated = sarowsProductRun({sarowsProductPage(R"([{"productId":"P1","uvCnt":1}])")}, "");
  EXPECT_EQ(undated.at("product_performance")[0]["metric_date"], "");

  // The stage creates a layer row, whose metric_date is part of its business key, so the empty
  // date is now refused.
  auto staged = normalizeLocalStoreAnalyticsProductRows(
      {sarowsProductPage(R"([{"productId":"P1","prodLevel3":"L1","uvCnt":1}])")}, "");
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(storetest::Why(staged.error()), "prepare_business_key_missing");
  EXPECT_NE(staged.error().Text().find(R"(normalized row 0 is missing business key "metric_date")"),
            std::string::npos)
      << staged.error().Text();
}

}  // namespace
}  // namespace sellbox::storeengine
