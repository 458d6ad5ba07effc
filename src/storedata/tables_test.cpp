/*
 * Pins the shape of the static tables the analysis brief reads: their sizes, their order at chosen
 * positions, and the naming rule that ties a table's id to its view and source dataset. Each test
 * takes a table by reference from its accessor and asserts the size before indexing. The loops
 * then apply the naming rule to every entry, so a new entry that breaks it fails here.
 */
#include "storedata/tables.hpp"

#include <gtest/gtest.h>

#include <set>

namespace sellbox::storedata {
namespace {

TEST(AbcoreTablesTest, RivalFieldLists) {
  const auto& all = analysisBriefRivalFields();
  ASSERT_EQ(all.size(), 30u);
  // The set drops repeats, so an equal count of 30 proves that no field is listed twice.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 30u);
  EXPECT_EQ(all.front(), "uvCnt");
  EXPECT_EQ(all[20], "uvAbRate");
  EXPECT_EQ(all[23], "avgReplyTime30d");
  EXPECT_EQ(all.back(), "goodProdCnt");
  const auto& sums = analysisBriefRivalSumFields();
  ASSERT_EQ(sums.size(), 20u);
  // The 20 summed fields are the leading slice of the full list, in the same order. Index 20
  // therefore starts what follows them, with uvAbRate, which is also the first averaged field.
  // Inserting a field among the first 20 means changing both lists.
  EXPECT_TRUE(std::equal(sums.begin(), sums.end(), all.begin()));
  EXPECT_EQ(sums.back(), "crtOrdCnt");
  EXPECT_EQ(analysisBriefRivalAverageFields(), (std::vector<std::string>{"uvAbRate", "seCtr", "uvPayordRate"}));
  // Built once: every read sees the same table.
  EXPECT_EQ(&analysisBriefRivalFields(), &all);
}

TEST(AbcoreTablesTest, FollowupSpecTables) {
  const auto& flows = analysisBriefFlowProfileSpecs();
  ASSERT_EQ(flows.size(), 15u);
  EXPECT_EQ(flows[3].SourceType, "search_traffic");
  EXPECT_EQ(flows[3].ProfileType, "visitor_country");
  EXPECT_EQ(flows[5].TableID, "flow_profile_search_traffic_channel_total");
  EXPECT_EQ(flows[5].View, "local_flow_profile_search_traffic_channel_total");
  EXPECT_EQ(flows.back().TableID, "flow_profile_increase_traffic_channel_total");
  for (const auto& s : flows) {
    EXPECT_EQ(s.SourceDataset, s.TableID);
    EXPECT_EQ(s.View, "local_" + s.TableID);
    // The id is built from its two types: search_traffic and channel_total give
    // flow_profile_search_traffic_channel_total.
    EXPECT_EQ(s.TableID, "flow_profile_" + s.SourceType + "_" + s.ProfileType);
  }

  const auto& products = analysisBriefToProductSpecs();
  ASSERT_EQ(products.size(), 5u);
  EXPECT_EQ(products[2].TableID, "to_product_scenario_traffic");
  for (const auto& s : products) {
    EXPECT_EQ(s.SourceDataset, s.TableID);
    EXPECT_EQ(s.View, "local_" + s.TableID);
  }

  const auto& regions = analysisBriefRegionFollowupSpecs();
  std::vector<std::string> dims;
  for (const auto& s : regions) {
    dims.push_back(s.Dimension);
    EXPECT_EQ(s.TableID, "buyer_region_" + s.Dimension);
    EXPECT_EQ(s.SourceDataset, s.TableID);
    EXPECT_EQ(s.View, "local_" + s.TableID);
  }
  // Collected in table order and compared as a vector, so reordering the regions fails as well as
  // adding or dropping one.
  EXPECT_EQ(dims, (std::vector<std::string>{"comp_clk_cnt", "comp_atm_uv", "total_imps_cnt", "total_clk_cnt",
                                            "comp_fb_uv", "comp_fb_cnt", "semi_mgt_imps_cnt"}));
  EXPECT_EQ(buildAnalysisBriefRegionFollowupSpecs().size(), regions.size());
}

TEST(AbcoreTablesTest, FollowupKeySetsAndPendingOrders) {
  EXPECT_EQ(followupLogisticsKeepFields().size(), 6u);
  EXPECT_TRUE(followupLogisticsKeepFields().contains(std::string_view("solutionName")));
  EXPECT_FALSE(followupLogisticsKeepFields().contains(std::string_view("warehouseName")));
  EXPECT_EQ(followupWeeklyDropFields(), (AnalysisBriefFieldSet{"prodImage", "sceneId", "statDate"}));
  EXPECT_EQ(followupBrandAdDropFields(), (AnalysisBriefFieldSet{"baseLocalPrice", "currency"}));
  EXPECT_EQ(followupFlowDropFields().size(), 5u);
  EXPECT_TRUE(followupAdsDropFields().contains(std::string_view("买家ID")));

  const auto& pending = analysisBriefPendingOrderStatuses();
  ASSERT_EQ(pending.size(), 3u);
  // The statuses are vectors, so their order is pinned too.
  EXPECT_EQ(pending.at("orders_wait_buyer_payment"), (std::vector<std::string>{"unpay", "relating"}));
  EXPECT_EQ(pending.at("orders_wait_seller_ship"), (std::vector<std::string>{"undeliver"}));
  EXPECT_EQ(pending.at("orders_wait_confirm_receipt"), (std::vector<std::string>{"delivered"}));
}

}  // namespace
}  // namespace sellbox::storedata
