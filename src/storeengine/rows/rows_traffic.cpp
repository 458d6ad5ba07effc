#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "storeengine/shared/ads_report_rows.hpp"
#include "storeengine/shared/recognisers.hpp"
#include "storeengine/shared/row_finders.hpp"
#include "storeengine/bundle/row_normalisers.hpp"
#include "storeengine/collect/watermarks.hpp"
#include "compat/lexical.hpp"
#include "output/files.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::storeengine {
namespace {

using SatrafficValue = jsonstrict::Value;
using SatrafficKeys = std::vector<std::string_view>;

constexpr std::string_view kSatrafficDefaultSourceType = "total_traffic";

SatrafficValue satrafficText(const SatrafficValue& row, const SatrafficKeys& keys) {
  return localStoreAnalyticsTextColumn(localStoreAnalyticsFirstPresent(row, keys));
}

std::string satrafficPlainText(const SatrafficValue& row, const SatrafficKeys& keys) {
  return localStoreAnalyticsBundleText(localStoreAnalyticsFirstPresent(row, keys));
}

SatrafficValue satrafficNumber(const SatrafficValue& row, const SatrafficKeys& keys) {
  return localStoreAnalyticsBundleNumber(localStoreAnalyticsFirstPresent(row, keys));
}

SatrafficValue satrafficRate(const SatrafficValue& row, const SatrafficKeys& keys) {
  return localStoreAnalyticsRateColumn(localStoreAnalyticsFirstPresent(row, keys));
}

// The source row as the finder returned it; an unencodable row leaves "".
std::string satrafficRawJSON(const SatrafficValue& row) {
  auto text = localStoreAnalyticsCompactJSON(row);
  return text ? std::move(*text) : std::string();
}

// The lineage record of every page: that of the last source file whose path
// is the page's source path; an empty record when there is none.
std::vector<SatrafficValue> satrafficPageLineages(const LocalStoreAnalyticsSyncRequest& request,
                                                  std::size_t pageCount) {
  std::vector<SatrafficValue> lineages(pageCount, SatrafficValue::object());
  for (std::size_t j = 0; j < pageCount && j < request.SourcePaths.size(); ++j) {
    for (const LocalStoreAnalyticsFileReference& file : request.SourceFiles) {
      if (file.Path != request.SourcePaths[j]) continue;
      lineages[j] = file.Lineage.is_object() ? file.Lineage : SatrafficValue::object();
    }
  }
  return lineages;
}

// The row's own source type, else the one its page was fetched with, else
// the whole-store traffic.
std::string satrafficSourceType(const SatrafficValue& row, const std::string& lineageSourceType) {
  std::string sourceType = satrafficPlainText(row, {"sourceType", "trafficType"});
  if (sourceType.empty()) sourceType = lineageSourceType;
  if (sourceType.empty()) sourceType = kSatrafficDefaultSourceType;
  return sourceType;
}

// The internal key of a product known only by its name; names that differ
// only in letter case share it.
std::string satrafficTitleKey(std::string_view name) {
  return "title-" + strutil::SHA256Hex(compat::unicodeLower(name)).substr(0, 16);
}

LocalStoreAnalyticsRowsResult satrafficMerged(std::string dataset, const std::vector<SatrafficValue>& rows,
                                              const std::vector<std::string>& keys) {
  auto merged = mergeLocalStoreAnalyticsRowsByBusinessKeys(rows, keys);
  if (!merged) return std::unexpected(merged.error());
  LocalStoreAnalyticsNormalizedRows out;
  out.emplace(std::move(dataset), std::move(*merged));
  return out;
}

}  // namespace

LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsTrafficRows(const LocalStoreAnalyticsPayloads& payloads) {
  std::vector<SatrafficValue> rows;
  for (const SatrafficValue& page : payloads) {
    for (const SatrafficValue& source : localStoreAnalyticsTrafficDatedRows(page).rows) {
      std::string channelType = satrafficPlainText(source, {"channelType", "channel_name", "channel"});
      if (channelType.empty()) continue;
      auto date = localStoreAnalyticsRecordDate(source);
      if (!date) continue;
      SatrafficValue row = SatrafficValue::object();
      row["metric_date"] = std::move(*date);
      row["channel_type"] = std::move(channelType);
      row["channel_root"] = satrafficText(source, {"channelTypeRoot", "channelRoot"});
      row["visitors"] = satrafficNumber(source, {"detailUv", "uvCnt", "visitors"});
      row["qk_visitors"] = satrafficNumber(source, {"qkUv", "qkVisitors"});
      row["inquiry_visitors"] = satrafficNumber(source, {"fbUv", "inquiryVisitors"});
      row["conversion_rate"] = satrafficRate(source, {"uvAbRate", "conversionRate"});
      rows.push_back(std::move(row));
    }
  }
  return satrafficMerged("traffic_channels", rows, {"metric_date", "channel_type"});
}

LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsFlowRows(const LocalStoreAnalyticsPayloads& payloads) {
  std::vector<SatrafficValue> rows;
  for (const SatrafficValue& page : payloads) {
    for (const SatrafficValue& source : localStoreAnalyticsGenericDatedLeafRows(page, "")) {
      auto date = localStoreAnalyticsRecordDate(source);
      if (!date) continue;
      std::string flowType = localStoreAnalyticsFlowType(source);
      if (flowType.empty()) continue;
      SatrafficValue row = SatrafficValue::object();
      row["metric_date"] = std::move(*date);
      row["flow_type"] = std::move(flowType);
      row["flow_name"] = satrafficText(source, {"flowName", "sourceName", "channelName", "name", "_bucket_key"});
      row["visitors"] = satrafficNumber(source, {"detailUv", "uvCnt", "visitorCnt", "visitors"});
      row["page_views"] = satrafficNumber(source, {"pvCnt", "pageViews"});
      row["search_impressions"] = satrafficNumber(source, {"searchImps", "seImpsCnt", "impsCnt", "impressions"});
      row["search_clicks"] = satrafficNumber(source, {"searchClicks", "seClkCnt", "clicks"});
      row["qk_visitors"] = satrafficNumber(source, {"qkUv", "qkVisitors", "wqxFbUv"});
      row["inquiry_visitors"] = satrafficNumber(source, {"fbUv", "inquiryVisitors", "mcFbUv"});
      row["business_leads"] = satrafficNumber(source, {"abCnt", "businessLeads"});
      row["conversion_rate"] = satrafficRate(source, {"uvAbRate", "conversionRate", "trafficConversionRate"});
      row["raw_json"] = satrafficRawJSON(source);
      rows.push_back(std::move(row));
    }
  }
  return satrafficMerged("traffic_flow", rows, {"metric_date", "flow_type"});
}

LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsFlowProfileRows(
    const LocalStoreAnalyticsPayloads& payloads, const LocalStoreAnalyticsSyncRequest& request) {
  const std::vector<SatrafficValue> lineages = satrafficPageLineages(request, payloads.size());
  std::vector<SatrafficValue> rows;
  for (std::size_t j = 0; j < payloads.size(); ++j) {
    const SatrafficValue& lineage = lineages[j];
    std::string defaultDate = localStoreAnalyticsRegionLineageEndDate(lineage);
    if (defaultDate.empty()) defaultDate = request.EffectiveFetchWindow.EndDate;
    const std::string lineageSourceType = localStoreAnalyticsLineageText(&lineage, "sourceType");
    const std::string lineageProfileType = localStoreAnalyticsLineageText(&lineage, "indexName");
    for (const SatrafficValue& source : localStoreAnalyticsGenericDatedLeafRows(payloads[j], defaultDate)) {
      auto date = localStoreAnalyticsRecordDate(source);
      if (!date) continue;
      // A bucket the row was found under names its profile before the page's
      // request does.
      std::string profileType = satrafficPlainText(source, {"indexName", "profileType", "_bucket_key"});
      if (profileType.empty()) profileType = lineageProfileType;
      if (profileType.empty()) continue;
      std::string profileName = localStoreAnalyticsProfileName(source);
      if (profileName.empty()) continue;
      SatrafficValue row = SatrafficValue::object();
      row["metric_date"] = std::move(*date);
      row["source_type"] = satrafficSourceType(source, lineageSourceType);
      row["profile_type"] = std::move(profileType);
      row["profile_name"] = std::move(profileName);
      row["profile_value"] =
          satrafficNumber(source, {"value", "profileValue", "uvCnt", "visitorCnt", "buyerCnt", "cnt", "count"});
      row["visitors"] = satrafficNumber(source, {"uvCnt", "visitorCnt", "visitors"});
      row["buyer_count"] = satrafficNumber(source, {"buyerCnt", "buyer_count", "buyerCount"});
      row["ratio"] = satrafficRate(source, {"rate", "ratio", "percent", "profileRate", "uvRate", "countryUvRate"});
      row["rank_no"] = satrafficNumber(source, {"rank", "rankNo", "ranking"});
      row["raw_json"] = satrafficRawJSON(source);
      rows.push_back(std::move(row));
    }
  }
  return satrafficMerged("traffic_flow_profile", rows, {"metric_date", "source_type", "profile_type", "profile_name"});
}

LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsToProductRows(const LocalStoreAnalyticsPayloads& payloads,
                                                                        const LocalStoreAnalyticsSyncRequest& request) {
  const std::string& endDate = request.EffectiveFetchWindow.EndDate;
  const std::vector<SatrafficValue> lineages = satrafficPageLineages(request, payloads.size());
  std::vector<SatrafficValue> rows;
  for (std::size_t j = 0; j < payloads.size(); ++j) {
    const std::string lineageSourceType = localStoreAnalyticsLineageText(&lineages[j], "sourceType");
    for (const SatrafficValue& source : localStoreAnalyticsGenericDatedLeafRows(payloads[j], endDate)) {
      std::string productID = satrafficPlainText(source, {"productId", "productID", "prodId", "product_id", "id"});
      std::string productName = satrafficPlainText(source, {"productName", "prodName", "subject", "title", "name"});
      std::string productKey = !productID.empty()     ? productID
                               : !productName.empty() ? satrafficTitleKey(productName)
                                                      : std::string();
      if (productKey.empty()) continue;
      SatrafficValue row = SatrafficValue::object();
      row["metric_date"] = localStoreAnalyticsRecordDate(source).value_or(endDate);
      row["source_type"] = satrafficSourceType(source, lineageSourceType);
      row["product_key"] = std::move(productKey);
      row["product_id"] = productID.empty() ? SatrafficValue() : SatrafficValue(std::move(productID));
      row["product_name"] = productName.empty() ? SatrafficValue() : SatrafficValue(std::move(productName));
      row["image_url"] =
          satrafficText(source, {"imageUrl", "image_url", "mainImage", "mainImageUrl", "picUrl", "pictureUrl"});
      row["category"] = satrafficText(source, {"category", "categoryName", "productCategory", "cateName"});
      row["visitors"] = satrafficNumber(source, {"uvCnt", "visitorCnt", "visitors", "detailUv"});
      row["clicks"] = satrafficNumber(source, {"clicks", "clickCnt", "seClkCnt"});
      row["rank_no"] = satrafficNumber(source, {"rank", "rankNo", "ranking"});
      row["raw_json"] = satrafficRawJSON(source);
      rows.push_back(std::move(row));
    }
  }
  return satrafficMerged("traffic_to_products", rows, {"metric_date", "source_type", "product_key"});
}

}  // namespace sellbox::storeengine
