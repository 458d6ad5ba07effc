/*
 * Answers for buyer rows: the normaliser returns an internal error, while the row key and region
 * row helpers return an empty text and an empty list for every input.
 */
#include "app/storeanalytics/row_normalisers.hpp"

#include <nlohmann/json.hpp>

namespace sellbox::app::storeanalytics {

localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsBuyerRows(const localStoreAnalyticsPayloads&, const localStoreAnalyticsSyncRequest&) { return std::unexpected(errors::NewInternal("not built yet")); }

std::string localStoreAnalyticsBuyerRowKey(const std::vector<std::string>&) { return ""; }

std::vector<jsonstrict::Value> localStoreAnalyticsBuyerRegionRows(const jsonstrict::Value&, std::string_view, std::string_view) { return {}; }

}  // namespace sellbox::app::storeanalytics
