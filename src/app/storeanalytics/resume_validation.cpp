/*
 * Gives fixed answers to questions about saved checkpoints, without reading any argument: the
 * bindings check succeeds, the task check fails with an internal error, and no error counts as
 * resumable.
 */
#include "app/storeanalytics/resume_validation.hpp"

#include <nlohmann/json.hpp>

namespace sellbox::app::storeanalytics {

std::expected<void, errors::Error> validateLocalStoreAnalyticsCheckpointBindings(const localStoreAnalyticsWorkspace&,
                                                                                 const localStoreAnalyticsManifest&,
                                                                                 const localStoreAnalyticsExecutionPlan&) {
  return {};  // stub: accepts every checkpoint until the proof is built
}

std::expected<void, errors::Error> validateLocalStoreAnalyticsCheckpointTask(
    const localStoreAnalyticsSourceAdapter&, const localStoreAnalyticsCheckpoint&,
    const std::vector<localStoreAnalyticsCheckpointArtifact>&) {
  // The failure is a returned value, so a caller has to test the result before going on.
  return std::unexpected(errors::NewInternal("not built yet"));
}

// False for every error, whatever its reason or kind.
bool isLocalStoreAnalyticsResumablePending(const errors::Error&) { return false; }

}  // namespace sellbox::app::storeanalytics
