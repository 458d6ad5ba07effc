/*
 * Pins the fixed column tables and the descriptive texts that the catalog looks up by dataset id.
 * Both lookups return a pointer that is null for an id they do not know, so the tests assert on it
 * before reading through it. The table tests go from sizes and id order down to single column
 * types, with sacat1ColType turning a failed lookup into a marker string. The text tests cover ids
 * with and without a column table, and end with the copy that annotateLocalStoreAnalyticsDataset
 * writes into the caller's strings and list.
 */
#include "storeengine/catalog/catalog_columns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace sellbox::storeengine {
namespace {

// Failures come back as strings, so a row of expected values can demand that a column is absent.
// The two markers differ on purpose of comparison: a misspelt dataset id gives "<no table>" and
// cannot pass as "<no column>".
std::string sacat1ColType(std::string_view dataset, std::string_view column) {
  const auto* table = localStoreAnalyticsFixedColumns(dataset);
  if (table == nullptr) return "<no table>";
  for (const auto& c : *table) {
    if (c.Name == column) return c.Type;
  }
  return "<no column>";
}

TEST(Sacat1CatalogColumns, FixedTablesHaveTheirSizesAndUniqueNames) {
  // A vector rather than a map, because the order of these ids is compared as well, at the end of
  // the test.
  const std::vector<std::pair<std::string, std::size_t>> sizes = {
      {"store_overview", 92},       {"store_period_summary", 38},  {"account_performance", 33},
      {"product_performance", 42},  {"ad_performance", 21},        {"ad_region_performance", 19},
      {"product_health_layers", 6}, {"traffic_flow", 12},          {"traffic_channels", 7},
      {"buyer_distribution", 14},   {"traffic_flow_profile", 10},  {"traffic_to_products", 11},
      {"visitor_detail", 19},       {"trade_orders", 20},          {"trade_order_items", 7},
      {"communication_summary", 5}, {"service_shop_metrics", 7},   {"service_account_metrics", 8},
      {"service_quality_issues", 10}, {"communication_contacts", 6}, {"communication_conversations", 13}};
  std::vector<std::string> ids;
  for (const auto& [id, n] : sizes) {
    ids.push_back(id);
    const auto* table = localStoreAnalyticsFixedColumns(id);
    ASSERT_NE(table, nullptr) << id;
    EXPECT_EQ(table->size(), n) << id;
    // A repeated column name makes insert return false, so the failure names the table and the
    // column.
    std::set<std::string> names;
    for (const auto& c : *table) {
      EXPECT_TRUE(names.insert(c.Name).second) << id << "." << c.Name;
      EXPECT_TRUE(c.Type == "text" || c.Type == "integer" || c.Type == "real" || c.Type == "json") << c.Type;
    }
  }
  // Compares ids and order together: a table that is added, dropped or moved fails here until the
  // list above is changed too.
  EXPECT_EQ(localStoreAnalyticsFixedColumnDatasetIDs(), ids);
  // Variants and the history pair borrow their base tables.
  for (const char* id : {"buyer_region_comp_clk_cnt", "trade_order_history", "traffic_channel", ""}) {
    // traffic_channel is the capability id, while the column table is filed under
    // traffic_channels, so the singular form finds nothing. The empty id is also answered with
    // null.
    EXPECT_EQ(localStoreAnalyticsFixedColumns(id), nullptr) << id;
  }
}

TEST(Sacat1CatalogColumns, ColumnOrderAndTypes) {
  const auto* overview = localStoreAnalyticsFixedColumns("store_overview");
  ASSERT_NE(overview, nullptr);
  // The two ends catch a column put before the first or after the last; the count of 92 is held by
  // the test above.
  EXPECT_EQ(overview->front().Name, "metric_date");
  EXPECT_EQ(overview->back().Name, "valid_product_count_rival_good");
  const auto* channels = localStoreAnalyticsFixedColumns("traffic_channels");
  ASSERT_NE(channels, nullptr);
  std::vector<std::string> names;
  for (const auto& c : *channels) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"metric_date", "channel_type", "channel_root", "visitors", "qk_visitors",
                                             "inquiry_visitors", "conversion_rate"}));

  struct Case {
    const char* dataset;
    const char* column;
    const char* type;
  };
  // A type belongs to the pair of dataset and column, not to the column name. For example
  // buyer_count is real in buyer_distribution but integer in traffic_flow_profile, and yes/no
  // style columns are integer in visitor_detail but text in product_performance.
  for (const Case& c : std::vector<Case>{{"visitor_detail", "is_qk_inquiry", "integer"},
                                         {"visitor_detail", "is_mailable", "integer"},
                                         {"product_performance", "is_p4p_product", "text"},
                                         {"product_performance", "is_wending", "text"},
                                         {"product_performance", "is_guanping", "<no column>"},
                                         {"buyer_distribution", "buyer_count", "real"},
                                         {"buyer_distribution", "observed_end_exclusive", "text"},
                                         {"buyer_distribution", "raw_json", "<no column>"},
                                         {"traffic_channels", "raw_json", "<no column>"},
                                         {"communication_conversations", "tags_json", "json"},
                                         {"traffic_flow_profile", "buyer_count", "integer"}}) {
    EXPECT_EQ(sacat1ColType(c.dataset, c.column), c.type) << c.dataset << "." << c.column;
  }
  // The full column list of traffic_channels above already contains channel_root, so a total of 1
  // means that no other fixed table has it.
  int withChannelRoot = 0;
  for (const auto& id : localStoreAnalyticsFixedColumnDatasetIDs()) {
    if (sacat1ColType(id, "channel_root") != "<no column>") ++withChannelRoot;
  }
  EXPECT_EQ(withChannelRoot, 1);
}

TEST(Sacat1CatalogColumns, DatasetTextsByIdAndFamily) {
  struct Case {
    const char* id;
    std::size_t limitations;
    const char* first;
  };
  // Each row gives the number of limitations and the exact first one. The first position matters
  // because markers such as "experimental" and "extended_local_source" are expected at the head of
  // the list.
  for (const Case& c : std::vector<Case>{
           {"store_overview", 4, "search_exposures 是搜索曝光，search_clicks 才是搜索点击"},
           {"product_performance", 6, "experimental"},
           {"traffic_channels", 2, "渠道名称来自上游，不应推断为付费或自然流量"},
           {"service_shop_metrics", 2, "experimental"},
           {"service_quality_issues", 2, "experimental"},
           {"ad_region_performance", 4, "extended_local_source"},
           {"buyer_region_comp_atm_uv", 4, "extended_local_source"},
           {"flow_profile_total_traffic_cate_total", 3, "extended_local_source"},
           {"to_product_search_traffic", 3, "extended_local_source"},
           {"trade_order_history", 4, "extended_local_source"},
           {"communication_conversations", 3, "extended_local_source"}}) {
    const auto* texts = localStoreAnalyticsDatasetTextsFor(c.id);
    ASSERT_NE(texts, nullptr) << c.id;
    EXPECT_EQ(texts->Limitations.size(), c.limitations) << c.id;
    EXPECT_EQ(texts->Limitations.front(), c.first) << c.id;
  }
  for (const char* id : {"store_overview", "buyer_distribution", "store_period_summary", "communication_summary",
                         "visitor_detail", "traffic_channels"}) {
    const auto& lims = localStoreAnalyticsDatasetTextsFor(id)->Limitations;
    // Searches the whole list, so the marker may not hide behind the first entry for these
    // datasets.
    EXPECT_EQ(std::find(lims.begin(), lims.end(), "experimental"), lims.end()) << id;
  }
  // Every catalog dataset with a column table has texts.
  for (const auto& id : localStoreAnalyticsFixedColumnDatasetIDs()) {
    EXPECT_NE(localStoreAnalyticsDatasetTextsFor(id), nullptr) << id;
  }
  // Pairs share their texts.
  EXPECT_EQ(localStoreAnalyticsDatasetTextsFor("trade_orders"), localStoreAnalyticsDatasetTextsFor("trade_order_items"));
  // These compare pointers, not contents: both ids of a pair must lead to the same stored object,
  // and two equal copies would fail.
  EXPECT_EQ(localStoreAnalyticsDatasetTextsFor("trade_order_history"),
            localStoreAnalyticsDatasetTextsFor("trade_order_history_items"));
  EXPECT_NE(localStoreAnalyticsDatasetTextsFor("trade_orders"), localStoreAnalyticsDatasetTextsFor("trade_order_history"));
  EXPECT_EQ(localStoreAnalyticsDatasetTextsFor("traffic_to_products")->Description,
            "访问店铺后的买家去向商品快照，保留商品标题、图片、类目和可识别效果指标。");
  // buyer_region_x has no fixed column table, yet the text lookup answers for it, so having texts
  // does not prove that a dataset has a table.
  EXPECT_EQ(localStoreAnalyticsDatasetTextsFor("buyer_region_x")->DateSemantics,
            "fact 行的 metric_date 是业务分区日；coverage 行保存本维度的实际可观测窗口。");
}

TEST(Sacat1CatalogColumns, AnnotateDatasetFillsOrLeavesUnchanged) {
  // The outputs start with recognisable values, so a failed lookup that cleared or partly
  // overwrote them would show.
  std::string description = "old";
  std::string dates = "old dates";
  std::vector<std::string> limitations = {"keep"};
  EXPECT_FALSE(annotateLocalStoreAnalyticsDataset("no_such_dataset", description, dates, limitations));
  EXPECT_EQ(description, "old");
  EXPECT_EQ(dates, "old dates");
  EXPECT_EQ(limitations, std::vector<std::string>{"keep"});

  // The same variables are used again, still holding the old values. The list must be replaced and
  // not appended to: with "keep" left in place it would have 4 entries instead of 3.
  ASSERT_TRUE(annotateLocalStoreAnalyticsDataset("communication_summary", description, dates, limitations));
  EXPECT_EQ(description, "最近会话列表的隐私安全汇总，仅保留会话数和未读数。");
  EXPECT_EQ(dates, "snapshot_date 是查询观测日。");
  ASSERT_EQ(limitations.size(), 3U);
  EXPECT_EQ(limitations.back(), "source_limit 固定记录源查询上限");
  // The caller owns its copy.
  limitations.clear();
  // Clearing the caller's list must leave the stored one at 3 entries, which would fail if the two
  // shared storage.
  EXPECT_EQ(localStoreAnalyticsDatasetTextsFor("communication_summary")->Limitations.size(), 3U);
}

}  // namespace
}  // namespace sellbox::storeengine
