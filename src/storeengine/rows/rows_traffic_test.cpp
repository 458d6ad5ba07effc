#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "storeengine/catalog/catalog_columns.hpp"
#include "storeengine/bundle/row_normalisers.hpp"
#include "storeengine/test_support.hpp"

namespace sellbox::storeengine {
namespace {

using SarowsTrafficValue = jsonstrict::Value;

// The rows of `dataset`, each checked to carry exactly the catalog columns.
std::vector<SarowsTrafficValue> sarowsTrafficRows(const LocalStoreAnalyticsRowsResult& got, std::string_view dataset) {
  std::vector<SarowsTrafficValue> rows = storetest::OnlyDatasetRows(got, dataset);
  for (const auto& row : rows) EXPECT_EQ(storetest::Keys(row), storetest::FixedColumnNames(dataset));
  return rows;
}

// `expected` names only the columns that matter to the case.
void sarowsTrafficExpectColumns(const SarowsTrafficValue& row, std::string_view expected) {
  const SarowsTrafficValue want = storetest::ParseJSON(expected);
  for (auto it = want.begin(); it != want.end(); ++it) {
    EXPECT_EQ(row.at(it.key()), it.value()) << it.key() << " in " << row.dump();
  }
}

struct SarowsTrafficPage {
  std::string path;
  std::string json;
};

// A sync request whose source paths are the pages' paths, with one file
// reference per (path, lineage) pair.
LocalStoreAnalyticsSyncRequest sarowsTrafficRequest(const std::vector<std::string>& paths,
                                                    const std::vector<std::pair<std::string, std::string>>& files,
                                                    std::string endDate = "2024-05-31") {
  LocalStoreAnalyticsSyncRequest request;
  request.Dataset = "traffic_flow_profile";
  request.EffectiveFetchWindow.StartDate = "2024-05-01";
  request.EffectiveFetchWindow.EndDate = std::move(endDate);
  request.SourcePaths = paths;
  for (const auto& [path, lineage] : files) {
    LocalStoreAnalyticsFileReference ref;
    ref.Path = path;
    if (!lineage.empty()) ref.Lineage = storetest::ParseJSON(lineage);
    request.SourceFiles.push_back(std::move(ref));
  }
  return request;
}

TEST(SarowsTrafficChannels, ReadsChannelRowsAndDropsRowsWithoutChannel) {
  const SarowsTrafficValue page = storetest::ParseJSON(R"({"data":{
      "2024-05-02":[
        {"channel":"search","detailUv":null,"uvCnt":"1,200","qkUv":3,"fbUv":"4","uvAbRate":"35%"},
        {"visitors":9}],
      "rows":[{"statDate":"2024-05-01 00:00:00","channelType":"ads","channel":"ignored","channelTypeRoot":" ",
               "channelRoot":"paid","conversionRate":0.25}]}})");
  const auto rows = sarowsTrafficRows(normalizeLocalStoreAnalyticsTrafficRows({page}), "traffic_channels");
  ASSERT_EQ(rows.size(), 2U);
  // channel_root: the first present key decides, so a blank channelTypeRoot
  // gives null and channelRoot is not consulted.
  sarowsTrafficExpectColumns(rows[0], R"({"metric_date":"2024-05-01","channel_type":"ads","channel_root":null,
      "visitors":null,"conversion_rate":0.25})");
  sarowsTrafficExpectColumns(rows[1], R"({"metric_date":"2024-05-02","channel_type":"search","channel_root":null,
      "visitors":1200,"qk_visitors":3,"inquiry_visitors":4,"conversion_rate":0.35})");
}

TEST(SarowsTrafficFlow, TakesTypeAndNameFromTheEnclosingBucket) {
  const SarowsTrafficValue page =
      storetest::ParseJSON(R"({"data":{"search_traffic":{"statDate":"2024-05-01","uvCnt":5}}})");
  const auto rows = sarowsTrafficRows(normalizeLocalStoreAnalyticsFlowRows({page}), "traffic_flow");
  ASSERT_EQ(rows.size(), 1U);
  sarowsTrafficExpectColumns(rows[0], R"({"metric_date":"2024-05-01","flow_type":"search_traffic",
      "flow_name":"search_traffic","visitors":5,"page_views":null,"conversion_rate":null})");
}

TEST(SarowsTrafficFlow, DatesRowsFromDateMembersAndDropsUndatedRows) {
  const SarowsTrafficValue page = storetest::ParseJSON(R"({"data":{
      "2024-05-01":[{"sourceType":"scenario_traffic","pvCnt":"7","seClkCnt":2,"mcFbUv":1,"abCnt":3,
                     "trafficConversionRate":12.5,"note":"<b>&"}],
      "rows":[{"sourceType":"increase_traffic","uvCnt":8}]}})");
  const auto rows = sarowsTrafficRows(normalizeLocalStoreAnalyticsFlowRows({page}), "traffic_flow");
  ASSERT_EQ(rows.size(), 1U);
  sarowsTrafficExpectColumns(rows[0], R"({"metric_date":"2024-05-01","flow_type":"scenario_traffic",
      "flow_name":null,"page_views":7,"search_clicks":2,"inquiry_visitors":1,"business_leads":3,
      "conversion_rate":0.125})");
  // The raw row is the finder's copy, added statDate included, compact with
  // sorted members and HTML characters escaped.
  EXPECT_EQ(rows[0].at("raw_json"),
            R"({"abCnt":3,"mcFbUv":1,"note":"\u003cb\u003e\u0026","pvCnt":"7","seClkCnt":2,)"
            R"("sourceType":"scenario_traffic","statDate":"2024-05-01","trafficConversionRate":12.5})");
}

TEST(SarowsTrafficFlow, FoldsRowsOfOneDayAndTypeAcrossPages) {
  const SarowsTrafficValue first =
      storetest::ParseJSON(R"({"rows":[{"statDate":"2024-05-02","flowType":"search_traffic","uvCnt":5,"pvCnt":9}]})");
  const SarowsTrafficValue second = storetest::ParseJSON(R"({"rows":[
      {"statDate":"2024-05-02","flowType":"search_traffic","uvCnt":6,"pvCnt":null},
      {"statDate":"2024-05-01","flowType":"search_traffic","uvCnt":1}]})");
  const auto rows = sarowsTrafficRows(normalizeLocalStoreAnalyticsFlowRows({first, second}), "traffic_flow");
  ASSERT_EQ(rows.size(), 2U);
  sarowsTrafficExpectColumns(rows[0], R"({"metric_date":"2024-05-01","visitors":1})");
  sarowsTrafficExpectColumns(rows[1], R"({"metric_date":"2024-05-02","visitors":6,"page_views":9})");
}

TEST(SarowsTrafficFlowProfile, ResolvesSourceAndProfileTypeFromRowBucketAndLineage) {
  const std::string countries = R"({"data":[{"countryName":"US","value":10,"countryUvRate":"40%","rank":1}]})";
  const std::string full = R"({"sourceType":"search_traffic","indexName":"visitor_country","endDate":"2024-05-07"})";
  struct Case {
    const char* name;
    std::string page;
    std::string lineage;              // "" = a reference without lineage
    std::optional<std::string> want;  // the row's columns; nullopt = no row
  };
  const Case cases[] = {
      {"lineage names source, profile and date", countries, full,
       R"({"metric_date":"2024-05-07","source_type":"search_traffic","profile_type":"visitor_country",
           "profile_name":"US","profile_value":10,"visitors":null,"ratio":0.4,"rank_no":1})"},
      {"parameters recorded under params", countries,
       R"({"params":{"sourceType":"scenario_traffic","indexName":"cate_total","endDate":"2024-05-09"}})",
       R"({"metric_date":"2024-05-09","source_type":"scenario_traffic","profile_type":"cate_total"})"},
      {"no source type anywhere", countries, R"({"indexName":"visitor_country"})",
       R"({"metric_date":"2024-05-31","source_type":"total_traffic","profile_type":"visitor_country"})"},
      {"no profile type anywhere", countries, R"({"sourceType":"search_traffic"})", std::nullopt},
      {"bucket before lineage", R"({"data":{"countryList":[{"countryName":"DE","value":3}]}})", full,
       R"({"source_type":"search_traffic","profile_type":"countryList","profile_name":"DE"})"},
      {"empty row source type falls back", R"({"data":[{"sourceType":"","trafficType":"x","countryName":"FR"}]})", full,
       R"({"source_type":"search_traffic","profile_name":"FR"})"},
      {"row's own type and date win",
       R"({"data":[{"statDate":"2024-05-03","trafficType":"increase_traffic","profileType":"channel_total",
                    "channelName":"email","buyerCnt":"2","uvCnt":4}]})",
       full,
       R"({"metric_date":"2024-05-03","source_type":"increase_traffic","profile_type":"channel_total",
           "profile_name":"email","profile_value":4,"visitors":4,"buyer_count":2})"},
      {"no lineage at all", countries, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = sarowsTrafficRequest({"raw/p1.json"}, {{"raw/p1.json", c.lineage}});
    const auto rows = sarowsTrafficRows(
        normalizeLocalStoreAnalyticsFlowProfileRows({storetest::ParseJSON(c.page)}, request), "traffic_flow_profile");
    if (!c.want) {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 1U);
    sarowsTrafficExpectColumns(rows[0], *c.want);
  }
}

TEST(SarowsTrafficFlowProfile, MatchesEachPageWithTheLastReferenceOfItsPath) {
  const SarowsTrafficValue page = storetest::ParseJSON(R"({"data":[{"countryName":"US","value":1}]})");
  // Page 0: two references to its path, the later one counts. Page 1: no
  // reference. Page 2: beyond the source paths.
  const auto request = sarowsTrafficRequest(
      {"raw/a.json", "raw/b.json"},
      {{"raw/a.json", R"({"sourceType":"old","indexName":"old"})"},
       {"raw/a.json", R"({"sourceType":"search_traffic","indexName":"visitor_country","endDate":"2024-05-05"})"},
       {"raw/c.json", R"({"sourceType":"other","indexName":"cate_total"})"}});
  const auto rows = sarowsTrafficRows(normalizeLocalStoreAnalyticsFlowProfileRows({page, page, page}, request),
                                      "traffic_flow_profile");
  ASSERT_EQ(rows.size(), 1U);
  sarowsTrafficExpectColumns(rows[0], R"({"metric_date":"2024-05-05","source_type":"search_traffic",
      "profile_type":"visitor_country","profile_name":"US"})");
}

TEST(SarowsTrafficToProduct, KeysProductsByIdElseByTitle) {
  const SarowsTrafficValue page = storetest::ParseJSON(R"({"data":{"list":[
      {"productID":" 77 ","title":"Blue Widget","picUrl":"https://img/1.jpg","cateName":"Tools","uvCnt":3,"rank":2},
      {"title":"Blue Widget","clickCnt":"5","statDate":"2024-05-10"},
      {"title":"blue widget","clicks":1,"statDate":"2024-05-10"},
      {"sourceType":"scenario_traffic","uvCnt":4}]}})");
  const auto request = sarowsTrafficRequest({"raw/p.json"}, {{"raw/p.json", R"({"sourceType":"search_traffic"})"}});
  const auto rows =
      sarowsTrafficRows(normalizeLocalStoreAnalyticsToProductRows({page}, request), "traffic_to_products");
  ASSERT_EQ(rows.size(), 2U);
  // The title key ignores letter case, so the two named rows fold into one.
  sarowsTrafficExpectColumns(rows[0], R"({"metric_date":"2024-05-10","source_type":"search_traffic",
      "product_key":"title-5bed009cc2743471","product_id":null,"product_name":"blue widget","clicks":1})");
  sarowsTrafficExpectColumns(rows[1], R"({"metric_date":"2024-05-31","source_type":"search_traffic",
      "product_key":"77","product_id":"77","product_name":"Blue Widget","image_url":"https://img/1.jpg",
      "category":"Tools","visitors":3,"clicks":null,"rank_no":2})");
}

TEST(SarowsTrafficToProduct, ResolvesSourceTypeFromRowThenLineageThenDefault) {
  const SarowsTrafficValue page =
      storetest::ParseJSON(R"({"data":[{"productId":"1"},{"productId":"2","trafficType":"increase_traffic"}]})");
  const auto withLineage =
      sarowsTrafficRequest({"raw/p.json"}, {{"raw/p.json", R"({"params":{"sourceType":"scenario_traffic"}})"}});
  const auto withoutLineage = sarowsTrafficRequest({"raw/p.json"}, {});
  auto rows = sarowsTrafficRows(normalizeLocalStoreAnalyticsToProductRows({page}, withLineage), "traffic_to_products");
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0].at("source_type"), "increase_traffic");
  EXPECT_EQ(rows[1].at("source_type"), "scenario_traffic");
  rows = sarowsTrafficRows(normalizeLocalStoreAnalyticsToProductRows({page}, withoutLineage), "traffic_to_products");
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0].at("source_type"), "increase_traffic");
  EXPECT_EQ(rows[1].at("source_type"), "total_traffic");
}

}  // namespace
}  // namespace sellbox::storeengine
