/*
 * Answers requests for traffic, flow, flow profile and to-product rows. Every function returns an
 * internal error without reading its arguments, so the outcome depends on neither the payloads nor
 * the request. Nothing is shared between them, and callers take the error path.
 */
#include "app/storeanalytics/row_normalisers.hpp"

#include <nlohmann/json.hpp>

namespace sellbox::app::storeanalytics {

localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsTrafficRows(const localStoreAnalyticsPayloads&) { return std::unexpected(errors::NewInternal("not built yet")); }

localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsFlowRows(const localStoreAnalyticsPayloads&) { return std::unexpected(errors::NewInternal("not built yet")); }

localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsFlowProfileRows(const localStoreAnalyticsPayloads&, const localStoreAnalyticsSyncRequest&) { return std::unexpected(errors::NewInternal("not built yet")); }

localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsToProductRows(const localStoreAnalyticsPayloads&, const localStoreAnalyticsSyncRequest&) { return std::unexpected(errors::NewInternal("not built yet")); }

}  // namespace sellbox::app::storeanalytics
