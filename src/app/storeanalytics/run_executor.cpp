/*
 * Answers the calls for running a collection, finding its identity and comparing identities. Each
 * returns an internal error at once, and none calls another or touches the context, run or
 * dependencies it is given.
 */
#include "app/storeanalytics/run_executor.hpp"

#include <nlohmann/json.hpp>

namespace sellbox::app::storeanalytics {

// The run is passed by mutable reference but comes back unchanged, so nothing has to be undone
// after the error.
std::expected<void, errors::Error> executeLocalStoreAnalyticsRun(const ctx::Context&, localStoreAnalyticsCollectRun&,
                                                                 const localStoreAnalyticsPlannerDeps&) {
  return std::unexpected(errors::NewInternal("not built yet"));
}

std::expected<std::string, errors::Error> ensureLocalStoreAnalyticsIdentity(const ctx::Context&,
                                                                           localStoreAnalyticsCollectRun&,
                                                                           const localStoreAnalyticsPlannerDeps&) {
  return std::unexpected(errors::NewInternal("not built yet"));
}

// The invoker pointer is never dereferenced, so a null one gives the same error.
std::expected<localStoreAnalyticsCurrentIdentity, errors::Error> currentLocalStoreAnalyticsSourceIdentity(
    const ctx::Context&, localStoreAnalyticsSourceInvoker*, const localStoreAnalyticsSourceAdapter&,
    const std::optional<localStoreAnalyticsSourceSelection>&) {
  return std::unexpected(errors::NewInternal("not built yet"));
}

std::expected<void, errors::Error> compareLocalStoreAnalyticsBaseZelID(const localStoreAnalyticsWorkspace&,
                                                                       const std::string&,
                                                                       const localStoreAnalyticsExecutionPlan&) {
  return std::unexpected(errors::NewInternal("not built yet"));
}

}  // namespace sellbox::app::storeanalytics
