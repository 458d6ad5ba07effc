/*
 * Checks the fixed capability list as plain data, without calling any source. One test reads the
 * list in build order, because the order itself is part of the contract; the others index it by id
 * through sacat1FixedByID. They compare shapes, keys and adapter names, then the paging records,
 * where absent fields matter as much as present ones. The last test changes one result and builds
 * again to show that calls share nothing.
 */
#include "storeengine/catalog/catalog_tables.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>

namespace sellbox::storeengine {
namespace {

// On a duplicate id, emplace keeps the first entry and the expectation records a failure without
// stopping, so the later checks still run against a complete map. Both parts are copied, so the
// map outlives the temporary list.
std::map<std::string, LocalStoreAnalyticsDatasetCapability> sacat1FixedByID() {
  std::map<std::string, LocalStoreAnalyticsDatasetCapability> out;
  for (auto& [id, c] : buildLocalStoreAnalyticsFixedCapabilities()) {
    EXPECT_TRUE(out.emplace(id, c).second) << "duplicate " << id;
  }
  return out;
}

TEST(Sacat1CatalogTables, EighteenEntriesInBuildOrder) {
  const auto entries = buildLocalStoreAnalyticsFixedCapabilities();
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.first);
  // Compares the whole sequence: a new entry must be placed in this list at the position where it
  // is built.
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "store_overview", "store_period_summary", "product_performance", "ad_performance",
                     "ad_region_performance", "account_performance", "traffic_flow", "traffic_flow_profile",
                     "traffic_to_products", "traffic_channel", "buyer_distribution", "visitor_detail",
                     "trade_orders", "trade_order_history", "communication_summary", "communication_contacts",
                     "communication_conversations", "service_diagnostics"}));
  const std::set<std::string> partial = {"traffic_flow", "traffic_flow_profile", "traffic_to_products",
                                         "traffic_channel", "buyer_distribution"};
  for (const auto& [id, c] : entries) {
    // Equality checks both directions: the five listed datasets must tolerate a partial fetch, and
    // every other one must not.
    EXPECT_EQ(c.ToleratePartial, partial.contains(id)) << id;
    EXPECT_FALSE(c.BusinessKeys.empty()) << id;
    for (const auto& a : c.Adapters) {
      // Holds for each adapter of each entry, including those that come from the shared
      // flow-profile, product and buyer-region builders.
      EXPECT_FALSE(a.Async.has_value()) << id;
      EXPECT_FALSE(a.CandidatePaths.empty()) << id;
    }
  }
}

TEST(Sacat1CatalogTables, ShapesKeysAndSources) {
  struct Case {
    const char* id;
    const char* shape;
    const char* apply;
    std::vector<std::string> keys;
    std::vector<std::string> adapters;
  };
  // Adapters are given by name and in order, so service_diagnostics fails if its three sources are
  // merely rearranged.
  const std::vector<Case> cases = {
      {"store_period_summary", "time_series", "merge_upsert",
       {"period_start", "period_end_exclusive", "statistics_type"}, {"shop_summary_period"}},
      {"product_performance", "snapshot", "replace_snapshot", {"product_key"}, {"shop_product"}},
      {"ad_performance", "time_series", "merge_upsert", {"ads_row_key"}, {"ads_report", "ads_report_sql"}},
      {"account_performance", "time_series", "merge_upsert", {"metric_date", "account_key", "source_row_key"},
       {"account_summary"}},
      {"buyer_distribution", "time_series", "merge_upsert", {"metric_date", "dimension", "region"},
       {"shop_region_comp_imps_cnt", "shop_region_shop_uv", "shop_region_total_bus_cnt"}},
      {"visitor_detail", "records", "replace_range", {"visitor_id", "metric_date"}, {"visitor_detail"}},
      {"trade_order_history", "time_series", "merge_upsert", {"order_id"}, {"trade_orders_history_offset"}},
      {"communication_conversations", "records", "merge_upsert", {"conversation_id"}, {"communication_conversations"}},
      {"service_diagnostics", "snapshot", "replace_snapshot", {"metric_name", "account_key"},
       {"shop_diagnostics", "account_diagnostics", "quality_diagnostics"}},
  };
  const auto fixed = sacat1FixedByID();
  for (const auto& c : cases) {
    // at throws on an unknown id, so a misspelt case ends the test instead of comparing against an
    // empty capability.
    const auto& cap = fixed.at(c.id);
    EXPECT_EQ(cap.DataShape, c.shape) << c.id;
    EXPECT_EQ(cap.ApplyMode, c.apply) << c.id;
    EXPECT_EQ(cap.BusinessKeys, c.keys) << c.id;
    std::vector<std::string> names;
    for (const auto& a : cap.Adapters) names.push_back(a.Name);
    EXPECT_EQ(names, c.adapters) << c.id;
  }
  // Too many adapters to write out, so the count and the first name stand in for the list.
  EXPECT_EQ(fixed.at("traffic_flow_profile").Adapters.size(), 15U);
  EXPECT_EQ(fixed.at("traffic_flow_profile").Adapters.front().Name, "shop_flow_profile_total_traffic_visitor_country");
  EXPECT_EQ(fixed.at("traffic_to_products").Adapters.size(), 5U);
  // The order of the paths is the preference, hence the exact list and not just its contents.
  EXPECT_EQ(fixed.at("store_overview").Adapters.front().CandidatePaths,
            (std::vector<std::string>{"ulvo.advisor.data-compass-shop-summary",
                                      "data.data-compass-server.data-compass-shop-summary"}));
  EXPECT_EQ(fixed.at("communication_contacts").Adapters.front().CandidatePaths,
            (std::vector<std::string>{"ulvo.qk.list-contact", "ulvo.qk.query-contact"}));
  const auto& flow = fixed.at("traffic_flow").Adapters.front();
  // Must be an assertion, since the next check dereferences the optional.
  ASSERT_TRUE(flow.StaticParams.has_value());
  EXPECT_EQ(*flow.StaticParams, (nlohmann::ordered_json{{"terminalType", "TOTAL"}}));
  EXPECT_FALSE(fixed.at("traffic_channel").Adapters.front().StaticParams.has_value());
}

TEST(Sacat1CatalogTables, PagingRecords) {
  const auto fixed = sacat1FixedByID();
  // The return type is plain auto, so the optional is copied. That lets the test below edit a
  // record without touching the map.
  const auto paging = [&fixed](const std::string& id, std::size_t adapter) {
    return fixed.at(id).Adapters.at(adapter).Pagination;
  };
  // The two trade lists page alike; only the snapshot stops after page one.
  auto orders = paging("trade_orders", 0);
  auto history = paging("trade_order_history", 0);
  ASSERT_TRUE(orders && history);
  EXPECT_TRUE(orders->FirstPageOnly);
  EXPECT_FALSE(history->FirstPageOnly);
  // Removes the one permitted difference, then compares whole records. A field that changes in
  // just one of the trade lists, even one not named in this test, makes the comparison fail.
  orders->FirstPageOnly = false;
  EXPECT_EQ(*orders, *history);
  EXPECT_EQ(history->Kind, "offset");
  EXPECT_EQ(history->OffsetParam, "start");
  EXPECT_EQ(history->PageSizeParam, "limit");
  EXPECT_EQ(history->NextPaths,
            (std::vector<std::string>{"data.nextStart", "nextStart", "data.nextOffset", "nextOffset"}));

  const auto product = paging("product_performance", 0);
  const auto visitor = paging("visitor_detail", 0);
  ASSERT_TRUE(product && visitor);
  EXPECT_EQ(product->PageParam, "pageNo");
  // The two page parameters differ only in the case of the last letter, which makes them easy to
  // merge by mistake; the exact strings prevent that.
  EXPECT_EQ(visitor->PageParam, "pageNO");
  EXPECT_EQ(product->DefaultPageSize, 20);
  EXPECT_EQ(visitor->DefaultPageSize, 10);
  EXPECT_EQ(visitor->TotalPaths, (std::vector<std::string>{"data.data.total", "data.total", "total"}));
  // Empty has-more paths are intended for products, which depend on a total.
  EXPECT_TRUE(product->HasMorePaths.empty());

  const auto conversations = paging("communication_conversations", 0);
  ASSERT_TRUE(conversations);
  EXPECT_EQ(conversations->Kind, "cursor");
  EXPECT_EQ(conversations->CursorParam, "limitTimeStamp");
  EXPECT_EQ(conversations->PageSizeParam, "count");
  // The reverse of the product record: conversations have no total and depend on the has-more flag
  // and the next timestamp.
  EXPECT_TRUE(conversations->TotalPaths.empty());

  // Advertising: the dependency call comes first, unpaged, on the same tool.
  for (const char* id : {"ad_performance", "ad_region_performance"}) {
    const auto& ads = fixed.at(id).Adapters;
    ASSERT_EQ(ads.size(), 2U);
    EXPECT_EQ(ads[0].Role, "dependency");
    EXPECT_EQ(ads[1].Role, "primary");
    // Equal path lists confirm that both calls go to one tool, so the role and the paging have to
    // carry the difference.
    EXPECT_EQ(ads[0].CandidatePaths, ads[1].CandidatePaths);
    EXPECT_FALSE(ads[0].Pagination.has_value());
    ASSERT_TRUE(ads[1].Pagination.has_value());
    EXPECT_EQ(*ads[1].Pagination, localStoreAnalyticsAdsReportSQLPagination());
  }
  for (const char* id : {"store_overview", "account_performance", "traffic_flow", "buyer_distribution",
                         "communication_summary", "service_diagnostics"}) {
    // Looks at each adapter and not just the first, so paging added to only the third diagnostics
    // source would be noticed.
    for (const auto& a : fixed.at(id).Adapters) EXPECT_FALSE(a.Pagination.has_value()) << id;
  }
}

TEST(Sacat1CatalogTables, EachCallBuildsFreshRecords) {
  auto first = buildLocalStoreAnalyticsFixedCapabilities();
  // If the builder handed out shared storage, the second call would show the extra key or the
  // missing adapters.
  first.front().second.BusinessKeys.push_back("changed");
  first.front().second.Adapters.clear();
  const auto second = buildLocalStoreAnalyticsFixedCapabilities();
  EXPECT_EQ(second.front().second.BusinessKeys, std::vector<std::string>{"metric_date"});
  EXPECT_EQ(second.front().second.Adapters.size(), 1U);
}

}  // namespace
}  // namespace sellbox::storeengine
