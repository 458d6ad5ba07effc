/*
 * Answers for summary and period summary rows with an internal error, reading none of the
 * arguments. The advisor row helper cannot report failure and returns an empty list, even when
 * given a filled one.
 */
#include "app/storeanalytics/row_normalisers.hpp"

#include <nlohmann/json.hpp>

namespace sellbox::app::storeanalytics {

localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsSummaryRows(const localStoreAnalyticsPayloads&) { return std::unexpected(errors::NewInternal("not built yet")); }

localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsPeriodSummaryRows(const localStoreAnalyticsPayloads&, const localStoreAnalyticsSyncRequest&) { return std::unexpected(errors::NewInternal("not built yet")); }

std::vector<jsonstrict::Value> localStoreAnalyticsLegacyPeriodAdvisorRows(const std::vector<jsonstrict::Value>&) { return {}; }

}  // namespace sellbox::app::storeanalytics
