#include "storeengine/catalog/capabilities.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

namespace sellbox::storeengine {
namespace {

const LocalStoreAnalyticsDatasetCapability& sacat2Cap(const std::string& id) {
  return localStoreAnalyticsDatasetCapabilities().at(id);
}

std::vector<std::string> sacat2AdapterNames(const LocalStoreAnalyticsDatasetCapability& c) {
  std::vector<std::string> out;
  for (const auto& a : c.Adapters) out.push_back(a.Name);
  return out;
}

TEST(Sacat2Capabilities, TableAndOrderHoldTheSame45Ids) {
  const auto& map = localStoreAnalyticsDatasetCapabilities();
  const auto& order = localStoreAnalyticsDatasetOrder();
  ASSERT_EQ(map.size(), 45u);
  ASSERT_EQ(order.size(), 45u);
  std::set<std::string> seen(order.begin(), order.end());
  EXPECT_EQ(seen.size(), 45u);
  for (const auto& id : order) EXPECT_TRUE(map.contains(id)) << id;

  const std::vector<std::string> head = {
      "store_overview",       "store_period_summary",   "account_performance",  "product_performance",
      "ad_performance",       "ad_region_performance",  "traffic_flow",         "traffic_channel",
      "buyer_distribution",   "traffic_flow_profile",   "traffic_to_products",  "visitor_detail",
      "trade_orders",         "communication_summary",  "service_diagnostics",  "trade_order_history",
      "communication_contacts", "communication_conversations", "buyer_region_comp_clk_cnt"};
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 19), head);
  EXPECT_EQ(order[19], "buyer_region_comp_atm_uv");
  EXPECT_EQ(order[24], "buyer_region_semi_mgt_imps_cnt");
  EXPECT_EQ(order[25], "flow_profile_total_traffic_visitor_country");
  EXPECT_EQ(order[27], "flow_profile_total_traffic_channel_total");
  EXPECT_EQ(order[28], "flow_profile_search_traffic_visitor_country");
  EXPECT_EQ(order[40], "to_product_total_traffic");
  EXPECT_EQ(order[44], "to_product_increase_traffic");
  for (const char* primary : {"comp_imps_cnt", "shop_uv", "total_bus_cnt"}) {
    EXPECT_FALSE(map.contains(std::string("buyer_region_") + primary)) << primary;
  }
}

TEST(Sacat2Capabilities, LookupTrimsButIsExact) {
  struct Case {
    const char* id;
    bool found;
  };
  for (const Case& c : {Case{"  trade_orders \t", true}, Case{"trade_orders", true}, Case{"Trade_Orders", false},
                        Case{"shop_flow", false}, Case{"", false}}) {
    const auto [cap, found] = localStoreAnalyticsCapability(c.id);
    EXPECT_EQ(found, c.found) << c.id;
    if (!found) {
      EXPECT_EQ(cap, LocalStoreAnalyticsDatasetCapability{}) << c.id;
    }
  }
  EXPECT_EQ(localStoreAnalyticsCapability(" trade_orders ").first.BusinessKeys, std::vector<std::string>{"order_id"});
}

TEST(Sacat2Capabilities, LookupReturnsAnIndependentCopy) {
  auto [cap, found] = localStoreAnalyticsCapability("traffic_flow");
  ASSERT_TRUE(found);
  ASSERT_EQ(cap.Adapters.size(), 1u);
  ASSERT_TRUE(cap.Adapters[0].StaticParams.has_value());
  (*cap.Adapters[0].StaticParams)["terminalType"] = "APP";
  cap.Adapters[0].CandidatePaths.push_back("x.y");
  cap.BusinessKeys.clear();

  const auto again = localStoreAnalyticsCapability("traffic_flow").first;
  EXPECT_EQ((*again.Adapters[0].StaticParams)["terminalType"], "TOTAL");
  EXPECT_EQ(again.Adapters[0].CandidatePaths,
            (std::vector<std::string>{"ulvo.advisor.data-compass-shop-flow",
                                      "data.data-compass-server.data-compass-shop-flow"}));
  EXPECT_EQ(again.BusinessKeys, (std::vector<std::string>{"metric_date", "flow_type"}));
  EXPECT_TRUE(again.ToleratePartial);
}

TEST(Sacat2Capabilities, TradeOrdersAndHistoryDifferOnlyInFirstPageOnly) {
  const auto& orders = sacat2Cap("trade_orders").Adapters;
  const auto& history = sacat2Cap("trade_order_history").Adapters;
  ASSERT_EQ(orders.size(), 1u);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(orders[0].CandidatePaths, history[0].CandidatePaths);
  ASSERT_TRUE(orders[0].Pagination && history[0].Pagination);
  EXPECT_TRUE(orders[0].Pagination->FirstPageOnly);
  EXPECT_FALSE(history[0].Pagination->FirstPageOnly);
  auto p = *orders[0].Pagination;
  p.FirstPageOnly = false;
  EXPECT_EQ(p, *history[0].Pagination);
  EXPECT_EQ(localStoreAnalyticsPaginationJSON(*orders[0].Pagination).dump(),
            R"({"kind":"offset","items_paths":["data.tradeList","tradeList"],"first_page_only":true,)"
            R"("offset_param":"start","page_size_param":"limit","has_more_paths":["data.hasMore","hasMore"],)"
            R"("next_paths":["data.nextStart","nextStart","data.nextOffset","nextOffset"],)"
            R"("total_paths":["data.totalCount","totalCount"],"default_page_size":20})");
  // Only trade_orders pages first-page-only.
  for (const auto& [id, cap] : localStoreAnalyticsDatasetCapabilities()) {
    for (const auto& a : cap.Adapters) {
      if (a.Pagination && id != "trade_orders") {
        EXPECT_FALSE(a.Pagination->FirstPageOnly) << id;
      }
    }
  }
}

TEST(Sacat2Capabilities, AdvertisingDatasetsCallTheDependencyFirst) {
  for (const char* id : {"ad_performance", "ad_region_performance"}) {
    const auto& c = sacat2Cap(id);
    ASSERT_EQ(c.Adapters.size(), 2u) << id;
    EXPECT_EQ(c.Adapters[0].Name, "ads_report");
    EXPECT_EQ(c.Adapters[0].Role, "dependency");
    EXPECT_FALSE(c.Adapters[0].Pagination);
    EXPECT_EQ(c.Adapters[1].Name, "ads_report_sql");
    EXPECT_EQ(c.Adapters[1].Role, "primary");
    ASSERT_TRUE(c.Adapters[1].Pagination);
    EXPECT_EQ(*c.Adapters[1].Pagination, localStoreAnalyticsAdsReportSQLPagination());
  }
  EXPECT_EQ(localStoreAnalyticsPaginationJSON(localStoreAnalyticsAdsReportSQLPagination()).dump(),
            R"({"kind":"page","items_paths":["data.data","data.rows","data.records","rows","records","items",)"
            R"("result.rows"],"page_param":"pageIndex","page_size_param":"pageSize","has_more_paths":)"
            R"(["data.page.hasMore","page.hasMore","data.hasMore","hasMore"],"next_paths":)"
            R"(["data.page.nextPage","page.nextPage","data.nextPage","nextPage"],"default_page_size":100})");
}

TEST(Sacat2Capabilities, VariantFamiliesAndTheirAdapters) {
  const auto flow = localStoreAnalyticsFlowProfileAdapters();
  ASSERT_EQ(flow.size(), 15u);
  EXPECT_EQ(flow[0].Name, "shop_flow_profile_total_traffic_visitor_country");
  EXPECT_EQ(flow[14].Name, "shop_flow_profile_increase_traffic_channel_total");
  EXPECT_EQ(localStoreAnalyticsSourceAdapterJSON(flow[1]).dump(),
            R"({"name":"shop_flow_profile_total_traffic_cate_total","role":"primary","candidate_paths":)"
            R"(["ulvo.advisor.data-compass-shop-flow-profile","data.data-compass-server.data-compass-shop-flow-profile"],)"
            R"("static_params":{"sourceType":"total_traffic","indexName":"cate_total","terminalType":"TOTAL"}})");
  EXPECT_EQ(sacat2AdapterNames(sacat2Cap("buyer_distribution")),
            (std::vector<std::string>{"shop_region_comp_imps_cnt", "shop_region_shop_uv", "shop_region_total_bus_cnt"}));
  EXPECT_EQ(localStoreAnalyticsToProductAdapters()[4].Name, "to_product_increase_traffic");

  struct Case {
    const char* id;
    const char* adapter;
    const char* shape;
    const char* params;
  };
  for (const Case& c : {
           Case{"buyer_region_comp_clk_cnt", "shop_region_comp_clk_cnt", "time_series",
                R"({"dimensionType":"comp_clk_cnt","terminalType":"TOTAL"})"},
           Case{"flow_profile_search_traffic_channel_total", "shop_flow_profile_search_traffic_channel_total",
                "snapshot", R"({"sourceType":"search_traffic","indexName":"channel_total","terminalType":"TOTAL"})"},
           Case{"to_product_scenario_traffic", "to_product_scenario_traffic", "snapshot",
                R"({"sourceType":"scenario_traffic","terminalType":"TOTAL"})"},
       }) {
    const auto& cap = sacat2Cap(c.id);
    ASSERT_EQ(cap.Adapters.size(), 1u) << c.id;
    const auto& a = cap.Adapters[0];
    EXPECT_EQ(a.Name, c.adapter);
    EXPECT_EQ(a.Role, "primary");
    EXPECT_EQ(cap.DataShape, c.shape);
    EXPECT_TRUE(cap.ToleratePartial);
    EXPECT_FALSE(a.Pagination || a.Async);
    ASSERT_TRUE(a.StaticParams.has_value());
    EXPECT_EQ(a.StaticParams->dump(), c.params) << c.id;
  }
}

TEST(Sacat2Capabilities, CloneIsDeepAndKeepsAbsentPartsAbsent) {
  EXPECT_TRUE(cloneLocalStoreAnalyticsAdapters({}).empty());
  LocalStoreAnalyticsSourceAdapter bare;
  bare.Name = "x";
  bare.Role = "primary";
  bare.CandidatePaths = {"a.b"};
  LocalStoreAnalyticsSourceAdapter full = bare;
  full.StaticParams = jsonstrict::Value{{"k", "v"}};
  full.Pagination = localStoreAnalyticsAdsReportSQLPagination();
  full.Async = LocalStoreAnalyticsAsyncAdapter{{"data.taskId"}, {"data.status"}, {"OK"}, {"FAIL"}, {"RUN"}, "", false};

  const auto clones = cloneLocalStoreAnalyticsAdapters({bare, full});
  ASSERT_EQ(clones.size(), 2u);
  EXPECT_EQ(localStoreAnalyticsSourceAdapterJSON(clones[0]).dump(),
            R"({"name":"x","role":"primary","candidate_paths":["a.b"]})");
  EXPECT_EQ(clones[1], full);
  EXPECT_EQ(localStoreAnalyticsAsyncJSON(*clones[1].Async).dump(),
            R"({"task_id_paths":["data.taskId"],"status_paths":["data.status"],"success":["OK"],)"
            R"("failed":["FAIL"],"running":["RUN"]})");
  auto changed = clones[1];
  (*changed.StaticParams)["k"] = "w";
  EXPECT_EQ((*clones[1].StaticParams)["k"], "v");
  EXPECT_EQ((*full.StaticParams)["k"], "v");
}

}  // namespace
}  // namespace sellbox::storeengine
