#include "storedata/tables.hpp"

namespace sellbox::storedata {
namespace {

// The names of every list, in order.
template <std::size_t... N>
std::vector<std::string> abcoreNames(const std::array<std::string_view, N>&... lists) {
  std::vector<std::string> out;
  (out.insert(out.end(), lists.begin(), lists.end()), ...);
  return out;
}

}  // namespace

const std::vector<std::string>& analysisBriefRivalSumFields() {
  static const std::vector<std::string> fields = abcoreNames(advisorSumMetricFields);
  return fields;
}

const std::vector<std::string>& analysisBriefRivalAverageFields() {
  static const std::vector<std::string> fields = abcoreNames(advisorRateMetricFields);
  return fields;
}

const std::vector<std::string>& analysisBriefRivalFields() {
  static const std::vector<std::string> fields = abcoreNames(advisorSumMetricFields, advisorRateMetricFields,
                                                             advisorReplyMetricFields, advisorProductCountFields);
  return fields;
}

std::vector<AnalysisBriefFlowProfileSpec> buildAnalysisBriefFlowProfileSpecs() {
  std::vector<AnalysisBriefFlowProfileSpec> specs;
  for (std::string_view source : analysisBriefTrafficSourceTypes) {
    for (std::string_view profile : analysisBriefFlowProfileTypes) {
      const std::string suffix = std::string(source) + "_" + std::string(profile);
      specs.push_back({std::string(source), std::string(profile), "flow_profile_" + suffix, "flow_profile_" + suffix,
                       "local_flow_profile_" + suffix});
    }
  }
  return specs;
}

std::vector<AnalysisBriefToProductSpec> buildAnalysisBriefToProductSpecs() {
  std::vector<AnalysisBriefToProductSpec> specs;
  for (std::string_view source : analysisBriefTrafficSourceTypes) {
    const std::string s(source);
    specs.push_back({s, "to_product_" + s, "to_product_" + s, "local_to_product_" + s});
  }
  return specs;
}

std::vector<AnalysisBriefRegionFollowupSpec> buildAnalysisBriefRegionFollowupSpecs() {
  const std::set<std::string_view> base(analysisBriefBaseRegionDimensions.begin(),
                                        analysisBriefBaseRegionDimensions.end());
  std::vector<AnalysisBriefRegionFollowupSpec> specs;
  for (std::string_view dimension : analysisBriefRegionDimensions) {
    if (base.contains(dimension)) continue;
    const std::string d(dimension);
    specs.push_back({d, "buyer_region_" + d, "buyer_region_" + d, "local_buyer_region_" + d});
  }
  return specs;
}

const std::vector<AnalysisBriefFlowProfileSpec>& analysisBriefFlowProfileSpecs() {
  static const auto specs = buildAnalysisBriefFlowProfileSpecs();
  return specs;
}

const std::vector<AnalysisBriefToProductSpec>& analysisBriefToProductSpecs() {
  static const auto specs = buildAnalysisBriefToProductSpecs();
  return specs;
}

const std::vector<AnalysisBriefRegionFollowupSpec>& analysisBriefRegionFollowupSpecs() {
  static const auto specs = buildAnalysisBriefRegionFollowupSpecs();
  return specs;
}

const AnalysisBriefFieldSet& followupLogisticsKeepFields() {
  static const AnalysisBriefFieldSet fields = {"orderNumber",           "headOrderNumber", "orderStatus",
                                               "orderStatusDesc",       "destinationCountryName", "solutionName"};
  return fields;
}

const AnalysisBriefFieldSet& followupWeeklyDropFields() {
  static const AnalysisBriefFieldSet fields = {"prodImage", "sceneId", "statDate"};
  return fields;
}

const AnalysisBriefFieldSet& followupBrandAdDropFields() {
  static const AnalysisBriefFieldSet fields = {"baseLocalPrice", "currency"};
  return fields;
}

const AnalysisBriefFieldSet& followupFlowDropFields() {
  static const AnalysisBriefFieldSet fields = {"statDate", "statisticsType", "prodId", "prodImage", "compCnName"};
  return fields;
}

const AnalysisBriefFieldSet& followupAdsDropFields() {
  static const AnalysisBriefFieldSet fields = {"引流商品ID", "产生商机的商品ID", "买家ID"};
  return fields;
}

const std::map<std::string, std::vector<std::string>, std::less<>>& analysisBriefPendingOrderStatuses() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> statuses = {
      {"orders_wait_buyer_payment", {"unpay", "relating"}},
      {"orders_wait_seller_ship", {"undeliver"}},
      {"orders_wait_confirm_receipt", {"delivered"}},
  };
  return statuses;
}

}  // namespace sellbox::storedata
