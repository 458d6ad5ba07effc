/*
 * Answers requests for ads rows and ad region rows with an internal error, reading neither the
 * payloads nor the request; callers must test the result before using rows.
 */
#include "app/storeanalytics/row_normalisers.hpp"

#include <nlohmann/json.hpp>

namespace sellbox::app::storeanalytics {

localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsAdsRowsForRequest(const localStoreAnalyticsPayloads&, const localStoreAnalyticsSyncRequest&) { return std::unexpected(errors::NewInternal("not built yet")); }

localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsAdRegionRowsForRequest(const localStoreAnalyticsPayloads&, const localStoreAnalyticsSyncRequest&) { return std::unexpected(errors::NewInternal("not built yet")); }

}  // namespace sellbox::app::storeanalytics
