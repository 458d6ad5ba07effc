#include <fmt/format.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "storedata/tables.hpp"
#include "storeengine/plans/requirement.hpp"
#include "storeengine/bundle/row_normalisers.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

using SadispatchPayloads = LocalStoreAnalyticsPayloads;
using SadispatchRequest = LocalStoreAnalyticsSyncRequest;
using SadispatchNormaliser =
    std::function<LocalStoreAnalyticsRowsResult(const SadispatchPayloads&, const SadispatchRequest&)>;

// The rows a normaliser returned under `from`, moved under `to` (an empty
// list when it returned none, so the target dataset still counts as seen).
LocalStoreAnalyticsNormalizedRows sadispatchRename(LocalStoreAnalyticsNormalizedRows rows,
                                                   const std::vector<std::pair<std::string_view, std::string>>& moves) {
  LocalStoreAnalyticsNormalizedRows out;
  for (const auto& [from, to] : moves) {
    auto found = rows.find(std::string(from));
    out[to] = found == rows.end() ? std::vector<jsonstrict::Value>{} : std::move(found->second);
  }
  return out;
}

LocalStoreAnalyticsRowsResult sadispatchRenamed(LocalStoreAnalyticsRowsResult result,
                                                const std::vector<std::pair<std::string_view, std::string>>& moves) {
  if (!result) return result;
  return sadispatchRename(std::move(*result), moves);
}

// A normaliser that reads the pages alone, whatever the request.
template <LocalStoreAnalyticsRowsResult (*normalise)(const SadispatchPayloads&)>
LocalStoreAnalyticsRowsResult sadispatchPagesOnly(const SadispatchPayloads& payloads, const SadispatchRequest&) {
  return normalise(payloads);
}

// The datasets whose normaliser is chosen by exact id, each returning its
// datasets as they come.
const std::map<std::string, SadispatchNormaliser, std::less<>>& sadispatchFixed() {
  static const std::map<std::string, SadispatchNormaliser, std::less<>> table = [] {
    std::map<std::string, SadispatchNormaliser, std::less<>> t;
    t["communication_contacts"] = normalizeLocalStoreAnalyticsContactRows;
    t["communication_conversations"] = normalizeLocalStoreAnalyticsConversationRows;
    t["trade_orders"] = sadispatchPagesOnly<normalizeLocalStoreAnalyticsTradeRows>;
    t["traffic_flow"] = sadispatchPagesOnly<normalizeLocalStoreAnalyticsFlowRows>;
    t["ad_performance"] = normalizeLocalStoreAnalyticsAdsRowsForRequest;
    t["store_overview"] = sadispatchPagesOnly<normalizeLocalStoreAnalyticsSummaryRows>;
    t["visitor_detail"] = sadispatchPagesOnly<normalizeLocalStoreAnalyticsVisitorRows>;
    t["traffic_channel"] = sadispatchPagesOnly<normalizeLocalStoreAnalyticsTrafficRows>;
    t["buyer_distribution"] = normalizeLocalStoreAnalyticsBuyerRows;
    t["service_diagnostics"] = sadispatchPagesOnly<normalizeLocalStoreAnalyticsServiceRows>;
    t["traffic_to_products"] = normalizeLocalStoreAnalyticsToProductRows;
    t["account_performance"] = normalizeLocalStoreAnalyticsAccountRowsForRequest;
    t["product_performance"] = [](const SadispatchPayloads& p, const SadispatchRequest& r) {
      return normalizeLocalStoreAnalyticsProductRows(p, r.EffectiveFetchWindow.EndDate);
    };
    t["store_period_summary"] = normalizeLocalStoreAnalyticsPeriodSummaryRows;
    t["traffic_flow_profile"] = normalizeLocalStoreAnalyticsFlowProfileRows;
    t["ad_region_performance"] = normalizeLocalStoreAnalyticsAdRegionRowsForRequest;
    t["communication_summary"] = normalizeLocalStoreAnalyticsCommunicationSummaryRows;
    return t;
  }();
  return table;
}

}  // namespace

LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsBundleRows(const LocalStoreAnalyticsPayloads& payloads,
                                                                     const LocalStoreAnalyticsSyncRequest& request) {
  const std::string& dataset = request.Dataset;
  // Follow-up tables first: each is its own source dataset, filled by the
  // normaliser of its base table.
  for (const auto& spec : storedata::analysisBriefRegionFollowupSpecs()) {
    if (dataset != spec.SourceDataset) continue;
    SadispatchRequest narrowed = request;
    narrowed.AdvisorRegionDimensions = {spec.Dimension};
    return sadispatchRenamed(normalizeLocalStoreAnalyticsBuyerRows(payloads, narrowed),
                             {{"buyer_distribution", spec.TableID}});
  }
  for (const auto& spec : storedata::analysisBriefFlowProfileSpecs()) {
    if (dataset != spec.SourceDataset) continue;
    return sadispatchRenamed(normalizeLocalStoreAnalyticsFlowProfileRows(payloads, request),
                             {{"traffic_flow_profile", spec.TableID}});
  }
  for (const auto& spec : storedata::analysisBriefToProductSpecs()) {
    if (dataset != spec.SourceDataset) continue;
    return sadispatchRenamed(normalizeLocalStoreAnalyticsToProductRows(payloads, request),
                             {{"traffic_to_products", spec.TableID}});
  }
  if (dataset == "trade_order_history") {
    return sadispatchRenamed(
        normalizeLocalStoreAnalyticsTradeRows(payloads),
        {{"trade_orders", "trade_order_history"}, {"trade_order_items", "trade_order_history_items"}});
  }
  const auto& fixed = sadispatchFixed();
  if (auto found = fixed.find(dataset); found != fixed.end()) return found->second(payloads, request);
  return std::unexpected(invalidLocalStoreAnalyticsRequirement(
      fmt::format("unsupported prepare dataset {}", strutil::Quote(dataset)), "prepare_dataset_unsupported"));
}

}  // namespace sellbox::storeengine
