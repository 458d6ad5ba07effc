/*
 * Holds steps used while paging through a source: request parameters are handed on as they came,
 * and a source's selection is frozen from a page it returned.
 */
#include "app/storeanalytics/page_loop.hpp"

#include <nlohmann/json.hpp>

#include "app/storeanalytics/source_request.hpp"

namespace sellbox::app::storeanalytics {

jsonstrict::Value localStoreAnalyticsEphemeralParams(const jsonstrict::Value& params) { return params; }

// Builds the selection from the page alone; the adapter argument is unnamed and has no influence.
// The command path and schema hash are taken as they stand, even when empty, so this step itself
// never returns an error.
std::expected<localStoreAnalyticsSourceSelection, errors::Error> freezeLocalStoreAnalyticsSourceSelection(
    const localStoreAnalyticsSourceAdapter&, const localStoreAnalyticsSourcePage& page) {
  return localStoreAnalyticsSourceSelection{page.CommandPath, page.SchemaHash};
}

std::expected<localStoreAnalyticsSourcePage, errors::Error> invokeLocalStoreAnalyticsAdapterPage(
    const ctx::Context&, localStoreAnalyticsSourceInvoker*, const localStoreAnalyticsSourceAdapter&,
    const jsonstrict::Value&, std::int64_t, const localStoreAnalyticsPlanDataset&, std::int64_t,
    const std::optional<localStoreAnalyticsSourceSelection>&) {
  return std::unexpected(errors::NewInternal("not built yet"));
}

std::expected<bool, errors::Error> executeLocalStoreAnalyticsAdapter(
    const ctx::Context&, localStoreAnalyticsCollectRun&, localStoreAnalyticsDatasetManifest&,
    const localStoreAnalyticsSourceAdapter&, const jsonstrict::Value&, std::set<std::string>&,
    const localStoreAnalyticsPlanDataset&, const localStoreAnalyticsPlannerDeps&, std::int64_t) {
  return std::unexpected(errors::NewInternal("not built yet"));
}

}  // namespace sellbox::app::storeanalytics
