/*
 * Answers requests for account, visitor, contact, conversation and communication summary rows.
 * Each normaliser returns an internal error without looking at the payloads or the request, so
 * control goes straight back to the caller's error path. No state is kept between calls, and they
 * may be made in any order.
 */
#include "app/storeanalytics/row_normalisers.hpp"

#include <nlohmann/json.hpp>

namespace sellbox::app::storeanalytics {

localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsAccountRowsForRequest(const localStoreAnalyticsPayloads&, const localStoreAnalyticsSyncRequest&) { return std::unexpected(errors::NewInternal("not built yet")); }

localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsVisitorRows(const localStoreAnalyticsPayloads&) { return std::unexpected(errors::NewInternal("not built yet")); }

localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsContactRows(const localStoreAnalyticsPayloads&, const localStoreAnalyticsSyncRequest&) { return std::unexpected(errors::NewInternal("not built yet")); }

localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsConversationRows(const localStoreAnalyticsPayloads&, const localStoreAnalyticsSyncRequest&) { return std::unexpected(errors::NewInternal("not built yet")); }

localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsCommunicationSummaryRows(const localStoreAnalyticsPayloads&, const localStoreAnalyticsSyncRequest&) { return std::unexpected(errors::NewInternal("not built yet")); }

// Unlike the normalisers this has no error channel: the result is an empty list whatever value is
// passed.
std::vector<jsonstrict::Value> localStoreAnalyticsConversationRows(const jsonstrict::Value&) { return {}; }

}  // namespace sellbox::app::storeanalytics
