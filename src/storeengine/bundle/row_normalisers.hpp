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

using localStoreAnalyticsPayloads = std::vector<jsonstrict::Value>;
using localStoreAnalyticsRowsResult = std::expected<localStoreAnalyticsNormalizedRows, errors::Error>;

// --- store summary and period summary (rows_summary.cpp) ---
[[nodiscard]] localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsSummaryRows(
    const localStoreAnalyticsPayloads& payloads);
[[nodiscard]] localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsPeriodSummaryRows(
    const localStoreAnalyticsPayloads& payloads, const localStoreAnalyticsSyncRequest& request);
[[nodiscard]] std::vector<jsonstrict::Value> localStoreAnalyticsLegacyPeriodAdvisorRows(
    const std::vector<jsonstrict::Value>& sourceRows);

// --- account, visitor and communication (rows_account.cpp) ---
[[nodiscard]] localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsAccountRowsForRequest(
    const localStoreAnalyticsPayloads& payloads, const localStoreAnalyticsSyncRequest& request);
[[nodiscard]] localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsVisitorRows(
    const localStoreAnalyticsPayloads& payloads);
[[nodiscard]] localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsContactRows(
    const localStoreAnalyticsPayloads& payloads, const localStoreAnalyticsSyncRequest& request);
[[nodiscard]] localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsConversationRows(
    const localStoreAnalyticsPayloads& payloads, const localStoreAnalyticsSyncRequest& request);
[[nodiscard]] localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsCommunicationSummaryRows(
    const localStoreAnalyticsPayloads& payloads, const localStoreAnalyticsSyncRequest& request);
// The conversation rows of one reply (possibly empty).
[[nodiscard]] std::vector<jsonstrict::Value> localStoreAnalyticsConversationRows(const jsonstrict::Value& reply);

// --- service diagnostics (rows_service.cpp) ---
[[nodiscard]] localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsServiceRows(
    const localStoreAnalyticsPayloads& payloads);
[[nodiscard]] std::vector<jsonstrict::Value> localStoreAnalyticsBundleServiceTable(const jsonstrict::Value& table,
                                                                                  std::string_view snapshotDate,
                                                                                  bool quality);

// --- products (rows_product.cpp) ---
[[nodiscard]] localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsProductRows(
    const localStoreAnalyticsPayloads& payloads, std::string_view metricDate);

// --- advertising and ad regions (rows_ads.cpp) ---
[[nodiscard]] localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsAdsRowsForRequest(
    const localStoreAnalyticsPayloads& payloads, const localStoreAnalyticsSyncRequest& request);
[[nodiscard]] localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsAdRegionRowsForRequest(
    const localStoreAnalyticsPayloads& payloads, const localStoreAnalyticsSyncRequest& request);

// --- traffic, flow, flow profile and to-product (rows_traffic.cpp) ---
[[nodiscard]] localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsTrafficRows(
    const localStoreAnalyticsPayloads& payloads);
[[nodiscard]] localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsFlowRows(
    const localStoreAnalyticsPayloads& payloads);
[[nodiscard]] localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsFlowProfileRows(
    const localStoreAnalyticsPayloads& payloads, const localStoreAnalyticsSyncRequest& request);
[[nodiscard]] localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsToProductRows(
    const localStoreAnalyticsPayloads& payloads, const localStoreAnalyticsSyncRequest& request);

// --- buyer regions (rows_buyer.cpp) ---
[[nodiscard]] localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsBuyerRows(
    const localStoreAnalyticsPayloads& payloads, const localStoreAnalyticsSyncRequest& request);
// 32 hex digits.
[[nodiscard]] std::string localStoreAnalyticsBuyerRowKey(const std::vector<std::string>& parts);
[[nodiscard]] std::vector<jsonstrict::Value> localStoreAnalyticsBuyerRegionRows(const jsonstrict::Value& page,
                                                                               std::string_view dimension,
                                                                               std::string_view defaultDate);

// --- trade orders (rows_trade.cpp) ---
[[nodiscard]] localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsTradeRows(
    const localStoreAnalyticsPayloads& payloads);

// --- dispatch (row_dispatch.cpp) ---
[[nodiscard]] localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsBundleRows(
    const localStoreAnalyticsPayloads& payloads, const localStoreAnalyticsSyncRequest& request);

}  // namespace sellbox::storeengine
