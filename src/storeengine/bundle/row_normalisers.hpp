// The row normalisers: pure functions from the decoded raw pages of one
// sync request (in the order of its source paths, numbers exact) to the
// canonical rows of the catalog datasets they feed, and the dispatch that
// picks one by the request's dataset. Normalisers keep rows whatever their
// dates; the bundle builder filters to the window and merges by keys.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "storeengine/bundle/bundle_values.hpp"
#include "storeengine/sources/raw_pages.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storeengine {

using LocalStoreAnalyticsPayloads = std::vector<jsonstrict::Value>;
using LocalStoreAnalyticsRowsResult = std::expected<LocalStoreAnalyticsNormalizedRows, errors::Error>;

// --- store summary and period summary (rows_summary.cpp) ---
[[nodiscard]] LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsSummaryRows(
    const LocalStoreAnalyticsPayloads& payloads);
[[nodiscard]] LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsPeriodSummaryRows(
    const LocalStoreAnalyticsPayloads& payloads, const LocalStoreAnalyticsSyncRequest& request);
[[nodiscard]] std::vector<jsonstrict::Value> localStoreAnalyticsLegacyPeriodAdvisorRows(
    const std::vector<jsonstrict::Value>& sourceRows);

// --- account, visitor and communication (rows_account.cpp) ---
[[nodiscard]] LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsAccountRowsForRequest(
    const LocalStoreAnalyticsPayloads& payloads, const LocalStoreAnalyticsSyncRequest& request);
[[nodiscard]] LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsVisitorRows(
    const LocalStoreAnalyticsPayloads& payloads);
[[nodiscard]] LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsContactRows(
    const LocalStoreAnalyticsPayloads& payloads, const LocalStoreAnalyticsSyncRequest& request);
[[nodiscard]] LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsConversationRows(
    const LocalStoreAnalyticsPayloads& payloads, const LocalStoreAnalyticsSyncRequest& request);
[[nodiscard]] LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsCommunicationSummaryRows(
    const LocalStoreAnalyticsPayloads& payloads, const LocalStoreAnalyticsSyncRequest& request);
// The conversation rows of one reply (possibly empty).
[[nodiscard]] std::vector<jsonstrict::Value> localStoreAnalyticsConversationRows(const jsonstrict::Value& reply);

// --- service diagnostics (rows_service.cpp) ---
[[nodiscard]] LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsServiceRows(
    const LocalStoreAnalyticsPayloads& payloads);
[[nodiscard]] std::vector<jsonstrict::Value> localStoreAnalyticsBundleServiceTable(const jsonstrict::Value& table,
                                                                                  std::string_view snapshotDate,
                                                                                  bool quality);

// --- products (rows_product.cpp) ---
[[nodiscard]] LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsProductRows(
    const LocalStoreAnalyticsPayloads& payloads, std::string_view metricDate);

// --- advertising and ad regions (rows_ads.cpp) ---
[[nodiscard]] LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsAdsRowsForRequest(
    const LocalStoreAnalyticsPayloads& payloads, const LocalStoreAnalyticsSyncRequest& request);
[[nodiscard]] LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsAdRegionRowsForRequest(
    const LocalStoreAnalyticsPayloads& payloads, const LocalStoreAnalyticsSyncRequest& request);

// --- traffic, flow, flow profile and to-product (rows_traffic.cpp) ---
[[nodiscard]] LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsTrafficRows(
    const LocalStoreAnalyticsPayloads& payloads);
[[nodiscard]] LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsFlowRows(
    const LocalStoreAnalyticsPayloads& payloads);
[[nodiscard]] LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsFlowProfileRows(
    const LocalStoreAnalyticsPayloads& payloads, const LocalStoreAnalyticsSyncRequest& request);
[[nodiscard]] LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsToProductRows(
    const LocalStoreAnalyticsPayloads& payloads, const LocalStoreAnalyticsSyncRequest& request);

// --- buyer regions (rows_buyer.cpp) ---
[[nodiscard]] LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsBuyerRows(
    const LocalStoreAnalyticsPayloads& payloads, const LocalStoreAnalyticsSyncRequest& request);
// 32 hex digits.
[[nodiscard]] std::string localStoreAnalyticsBuyerRowKey(const std::vector<std::string>& parts);
[[nodiscard]] std::vector<jsonstrict::Value> localStoreAnalyticsBuyerRegionRows(const jsonstrict::Value& page,
                                                                               std::string_view dimension,
                                                                               std::string_view defaultDate);

// --- trade orders (rows_trade.cpp) ---
[[nodiscard]] LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsTradeRows(
    const LocalStoreAnalyticsPayloads& payloads);

// --- dispatch (row_dispatch.cpp) ---
[[nodiscard]] LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsBundleRows(
    const LocalStoreAnalyticsPayloads& payloads, const LocalStoreAnalyticsSyncRequest& request);

}  // namespace sellbox::storeengine
