/*
 * Answers for service rows: the normaliser returns an internal error, while the table helper
 * returns an empty list for every input.
 */
#include "app/storeanalytics/row_normalisers.hpp"

#include <nlohmann/json.hpp>

namespace sellbox::app::storeanalytics {

localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsServiceRows(const localStoreAnalyticsPayloads&) { return std::unexpected(errors::NewInternal("not built yet")); }

std::vector<jsonstrict::Value> localStoreAnalyticsBundleServiceTable(const jsonstrict::Value&, std::string_view, bool) { return {}; }

}  // namespace sellbox::app::storeanalytics
