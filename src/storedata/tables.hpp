// The constant tables of the analysis brief: the store-summary metric
// lists, the rival field lists, the follow-up dataset specs, the key sets of
// follow-up formatting and the pending-order status map.
//
// The tables behind the accessor functions are built once, on first use,
// and are read-only afterwards: callers may share them without locks.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sellbox::storedata {

// --- store-summary metric fields ------------------------------------------

// Count metrics, summed when daily records are merged.
inline constexpr std::array<std::string_view, 20> advisorSumMetricFields = {
    "uvCnt",     "pvCnt",     "totalImpsCnt", "totalClkCnt", "seImpsCnt", "seClkCnt",  "campImpsCnt",
    "campClkCnt", "p4pImpsCnt", "p4pClkCnt",   "gytImpsCnt",  "gytClkCnt", "fbCnt",     "fbUv",
    "fbQkUv",    "abCnt",     "sucOrdCnt",    "sucOrdAmt",   "sucByrCnt", "crtOrdCnt"};
// Rate metrics, averaged when daily records are merged.
inline constexpr std::array<std::string_view, 3> advisorRateMetricFields = {"uvAbRate", "seCtr", "uvPayordRate"};
// Reply metrics; the latest day's value wins when daily records are merged.
inline constexpr std::array<std::string_view, 3> advisorReplyMetricFields = {"avgReplyTime30d", "fstReplyRate30d",
                                                                             "fst5minReplyRate30d"};
inline constexpr std::array<std::string_view, 4> advisorProductCountFields = {"crtProdCnt", "validProdCnt",
                                                                              "topProdCnt", "goodProdCnt"};

// Rival field lists: each name N stands for the store's N and the peer
// values N+"RivalAvg" and N+"RivalGood".
// The 20 count metrics (peer values summed over merged days).
[[nodiscard]] const std::vector<std::string>& analysisBriefRivalSumFields();
// The 3 rate metrics (peer values averaged over the days that have them).
[[nodiscard]] const std::vector<std::string>& analysisBriefRivalAverageFields();
// All 30: count, rate, reply metrics, then product counts.
[[nodiscard]] const std::vector<std::string>& analysisBriefRivalFields();

// --- follow-up dataset specs ----------------------------------------------

inline constexpr std::array<std::string_view, 5> analysisBriefTrafficSourceTypes = {
    "total_traffic", "search_traffic", "scenario_traffic", "interaction_traffic", "increase_traffic"};
inline constexpr std::array<std::string_view, 3> analysisBriefFlowProfileTypes = {"visitor_country", "cate_total",
                                                                                  "channel_total"};
// The buyer-region dimensions the brief collects itself.
inline constexpr std::array<std::string_view, 3> analysisBriefBaseRegionDimensions = {"comp_imps_cnt", "shop_uv",
                                                                                      "total_bus_cnt"};
// Every buyer-region dimension, in the order sync requests search it.
inline constexpr std::array<std::string_view, 10> analysisBriefRegionDimensions = {
    "comp_imps_cnt", "comp_clk_cnt", "shop_uv",    "comp_atm_uv", "total_imps_cnt",
    "total_clk_cnt", "total_bus_cnt", "comp_fb_uv", "comp_fb_cnt", "semi_mgt_imps_cnt"};

// Traffic-source profiles (tool data-compass-shop-flow-profile: SourceType
// as sourceType, ProfileType as indexName).
struct AnalysisBriefFlowProfileSpec {
  std::string SourceType;
  std::string ProfileType;
  std::string SourceDataset;  // = TableID
  std::string TableID;
  std::string View;  // "local_" + TableID
};
// Traffic that reached products (tool data-compass-to-product).
struct AnalysisBriefToProductSpec {
  std::string SourceType;
  std::string SourceDataset;
  std::string TableID;
  std::string View;
};
// Buyer regions by one further dimension (tool data-compass-shop-region).
struct AnalysisBriefRegionFollowupSpec {
  std::string Dimension;
  std::string SourceDataset;
  std::string TableID;
  std::string View;
};

// New lists: 15 (sources outer, profiles inner), 5, and 7 (the region
// dimensions that are not base dimensions, in list order).
[[nodiscard]] std::vector<AnalysisBriefFlowProfileSpec> buildAnalysisBriefFlowProfileSpecs();
[[nodiscard]] std::vector<AnalysisBriefToProductSpec> buildAnalysisBriefToProductSpecs();
[[nodiscard]] std::vector<AnalysisBriefRegionFollowupSpec> buildAnalysisBriefRegionFollowupSpecs();

// The process-wide tables, each its builder's result, in table order.
[[nodiscard]] const std::vector<AnalysisBriefFlowProfileSpec>& analysisBriefFlowProfileSpecs();
[[nodiscard]] const std::vector<AnalysisBriefToProductSpec>& analysisBriefToProductSpecs();
[[nodiscard]] const std::vector<AnalysisBriefRegionFollowupSpec>& analysisBriefRegionFollowupSpecs();

// --- follow-up formatting key sets ----------------------------------------

using AnalysisBriefFieldSet = std::set<std::string, std::less<>>;
// The only fields kept of each logistics row.
[[nodiscard]] const AnalysisBriefFieldSet& followupLogisticsKeepFields();
// Removed from each row of a weekly HOT_PRODUCT_RECOMMEND answer.
[[nodiscard]] const AnalysisBriefFieldSet& followupWeeklyDropFields();
// Removed at every depth of a weekly brand-ad opportunity answer.
[[nodiscard]] const AnalysisBriefFieldSet& followupBrandAdDropFields();
// Skipped when a flow answer is compacted.
[[nodiscard]] const AnalysisBriefFieldSet& followupFlowDropFields();
// Removed from each row of an ads answer.
[[nodiscard]] const AnalysisBriefFieldSet& followupAdsDropFields();

// --- pending orders ---------------------------------------------------------

// Extra source call name -> the trade-list statuses it counts. Each becomes a
// call of ulvo.trade.list-trade-list-mcp with limit 1, start 0, statusList.
[[nodiscard]] const std::map<std::string, std::vector<std::string>, std::less<>>& analysisBriefPendingOrderStatuses();

}  // namespace sellbox::storedata
