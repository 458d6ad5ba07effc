#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "storeengine/bundle/row_normalisers.hpp"
#include "storeengine/test_support.hpp"

namespace sellbox::storeengine {
namespace {

using SadispatchValue = jsonstrict::Value;
using Strings = std::vector<std::string>;

// One trade order with one item, and one dated buyer-region page.
const char* kSadispatchTradePage =
    R"({"data":{"tradeList":[{"orderId":"A","createDate":"2024-05-01",)"
    R"("subjectMatter":{"details":[{"name":"Bolt","productId":"P1","quantity":"2","unitPrice":1.5}]}}]}})";
const char* kSadispatchRegionPage =
    R"({"success": true, "data": {"2024-05-01": [{"countryName": "US", "countryUv": 5, "value": 5}]}})";

LocalStoreAnalyticsSyncRequest sadispatchRequest(std::string dataset) {
  LocalStoreAnalyticsSyncRequest r;
  r.Dataset = std::move(dataset);
  r.EffectiveFetchWindow.StartDate = "2024-05-01";
  r.EffectiveFetchWindow.EndDate = "2024-05-07";
  r.AdvisorRegionDimensions = {"shop_uv"};
  return r;
}

Strings sadispatchKeys(const LocalStoreAnalyticsNormalizedRows& rows) {
  Strings keys;
  for (const auto& [id, list] : rows) keys.push_back(id);
  return keys;
}

// Both outcomes as comparable text: the rows per dataset, or the error.
std::string sadispatchOutcome(const LocalStoreAnalyticsRowsResult& result) {
  if (!result) return "error: " + result.error().Text();
  SadispatchValue out = SadispatchValue::object();
  for (const auto& [id, rows] : *result) out[id] = SadispatchValue(rows);
  return out.dump();
}

TEST(SarowDispatch, UnsupportedIdsAreRefused) {
  // A base region dimension has no follow-up table; catalog ids that are not
  // source datasets, other letter cases and near-miss prefixes are unknown.
  for (const char* id : {"buyer_region_", "buyer_region_nope", "buyer_region_shop_uv", "flow_profile_total_traffic",
                         "to_product_", "traffic_channels", "Store_Overview", "trade_order_items", "", "x\"y"}) {
    SCOPED_TRACE(id);
    auto got = normalizeLocalStoreAnalyticsBundleRows({storetest::ParseJSON(kSadispatchTradePage)}, sadispatchRequest(id));
    ASSERT_FALSE(got.has_value());
    const errors::Structured* s = got.error().Find();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Reason, "invalid_parameter_value");
    EXPECT_EQ(s->Subreason, "prepare_dataset_unsupported");
    EXPECT_EQ(errors::ExitCode(got.error()), 30);
  }
  auto quoted = normalizeLocalStoreAnalyticsBundleRows({}, sadispatchRequest("x\"y"));
  ASSERT_FALSE(quoted.has_value());
  EXPECT_EQ(quoted.error().Text(), R"(unsupported prepare dataset "x\"y")");
}

TEST(SarowDispatch, EachIdReachesItsNormaliserWithItsInputs) {
  using Direct = std::function<LocalStoreAnalyticsRowsResult(const LocalStoreAnalyticsPayloads&,
                                                             const LocalStoreAnalyticsSyncRequest&)>;
  const auto noRequest = [](auto f) {
    return [f](const LocalStoreAnalyticsPayloads& p, const LocalStoreAnalyticsSyncRequest&) { return f(p); };
  };
  const std::map<std::string, Direct> cases = {
      {"communication_contacts", normalizeLocalStoreAnalyticsContactRows},
      {"communication_conversations", normalizeLocalStoreAnalyticsConversationRows},
      {"trade_orders", noRequest(normalizeLocalStoreAnalyticsTradeRows)},
      {"traffic_flow", noRequest(normalizeLocalStoreAnalyticsFlowRows)},
      {"ad_performance", normalizeLocalStoreAnalyticsAdsRowsForRequest},
      {"store_overview", noRequest(normalizeLocalStoreAnalyticsSummaryRows)},
      {"visitor_detail", noRequest(normalizeLocalStoreAnalyticsVisitorRows)},
      {"traffic_channel", noRequest(normalizeLocalStoreAnalyticsTrafficRows)},
      {"buyer_distribution", normalizeLocalStoreAnalyticsBuyerRows},
      {"service_diagnostics", noRequest(normalizeLocalStoreAnalyticsServiceRows)},
      {"traffic_to_products", normalizeLocalStoreAnalyticsToProductRows},
      {"account_performance", normalizeLocalStoreAnalyticsAccountRowsForRequest},
      {"product_performance",
       [](const LocalStoreAnalyticsPayloads& p, const LocalStoreAnalyticsSyncRequest& r) {
         return normalizeLocalStoreAnalyticsProductRows(p, r.EffectiveFetchWindow.EndDate);
       }},
      {"store_period_summary", normalizeLocalStoreAnalyticsPeriodSummaryRows},
      {"traffic_flow_profile", normalizeLocalStoreAnalyticsFlowProfileRows},
      {"ad_region_performance", normalizeLocalStoreAnalyticsAdRegionRowsForRequest},
      {"communication_summary", normalizeLocalStoreAnalyticsCommunicationSummaryRows},
  };
  const LocalStoreAnalyticsPayloads payloads = {storetest::ParseJSON(kSadispatchTradePage),
                                                storetest::ParseJSON(kSadispatchRegionPage)};
  for (const auto& [id, direct] : cases) {
    SCOPED_TRACE(id);
    const LocalStoreAnalyticsSyncRequest request = sadispatchRequest(id);
    // Rows and errors alike come back exactly as the normaliser gave them.
    EXPECT_EQ(sadispatchOutcome(normalizeLocalStoreAnalyticsBundleRows(payloads, request)),
              sadispatchOutcome(direct(payloads, request)));
  }
}

TEST(SarowDispatch, HistoryOrdersAndItemsMoveUnderTheHistoryIds) {
  const LocalStoreAnalyticsPayloads payloads = {storetest::ParseJSON(kSadispatchTradePage)};
  auto current = normalizeLocalStoreAnalyticsBundleRows(payloads, sadispatchRequest("trade_orders"));
  ASSERT_TRUE(current.has_value()) << current.error().Text();
  EXPECT_EQ(sadispatchKeys(*current), (Strings{"trade_order_items", "trade_orders"}));
  ASSERT_EQ(current->at("trade_orders").size(), 1U);
  ASSERT_EQ(current->at("trade_order_items").size(), 1U);

  auto history = normalizeLocalStoreAnalyticsBundleRows(payloads, sadispatchRequest("trade_order_history"));
  ASSERT_TRUE(history.has_value()) << history.error().Text();
  EXPECT_EQ(sadispatchKeys(*history), (Strings{"trade_order_history", "trade_order_history_items"}));
  EXPECT_EQ(history->at("trade_order_history"), current->at("trade_orders"));
  EXPECT_EQ(history->at("trade_order_history_items"), current->at("trade_order_items"));
}

TEST(SarowDispatch, FollowUpTablesTakeTheirBaseNormaliserUnderTheirOwnId) {
  const LocalStoreAnalyticsPayloads payloads = {storetest::ParseJSON(kSadispatchRegionPage)};
  // The request names other dimensions: the follow-up table narrows them to its own.
  LocalStoreAnalyticsSyncRequest region = sadispatchRequest("buyer_region_comp_clk_cnt");
  region.AdvisorRegionDimensions = {"shop_uv", "comp_imps_cnt"};
  auto got = normalizeLocalStoreAnalyticsBundleRows(payloads, region);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(sadispatchKeys(*got), (Strings{"buyer_region_comp_clk_cnt"}));
  LocalStoreAnalyticsSyncRequest narrowed = region;
  narrowed.AdvisorRegionDimensions = {"comp_clk_cnt"};
  auto direct = normalizeLocalStoreAnalyticsBuyerRows(payloads, narrowed);
  ASSERT_TRUE(direct.has_value()) << direct.error().Text();
  const auto& rows = got->at("buyer_region_comp_clk_cnt");
  EXPECT_EQ(rows, direct->at("buyer_distribution"));
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) EXPECT_EQ(row["dimension"], "comp_clk_cnt") << row.dump();

  struct Case {
    const char* id;
    const char* base;
    std::function<LocalStoreAnalyticsRowsResult(const LocalStoreAnalyticsPayloads&,
                                                const LocalStoreAnalyticsSyncRequest&)>
        normaliser;
  } cases[] = {
      {"flow_profile_search_traffic_cate_total", "traffic_flow_profile", normalizeLocalStoreAnalyticsFlowProfileRows},
      {"to_product_increase_traffic", "traffic_to_products", normalizeLocalStoreAnalyticsToProductRows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const LocalStoreAnalyticsSyncRequest request = sadispatchRequest(c.id);
    auto routed = normalizeLocalStoreAnalyticsBundleRows(payloads, request);
    auto base = c.normaliser(payloads, request);
    ASSERT_EQ(routed.has_value(), base.has_value());
    if (!routed) {
      EXPECT_EQ(routed.error().Text(), base.error().Text());
      continue;
    }
    EXPECT_EQ(sadispatchKeys(*routed), (Strings{c.id}));
    const auto found = base->find(c.base);
    EXPECT_EQ(routed->at(c.id), found == base->end() ? std::vector<SadispatchValue>{} : found->second);
  }
}

}  // namespace
}  // namespace sellbox::storeengine
