/*
 * Answers a request for product rows with an internal error, whatever payloads and text are
 * passed.
 */
#include "app/storeanalytics/row_normalisers.hpp"

#include <nlohmann/json.hpp>

namespace sellbox::app::storeanalytics {

localStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsProductRows(const localStoreAnalyticsPayloads&, std::string_view) { return std::unexpected(errors::NewInternal("not built yet")); }

}  // namespace sellbox::app::storeanalytics
