/*
 * Gives fixed answers to questions about checkpoint artifacts, their bindings, continuations and
 * parameters, without reading its arguments. The validators and the variant count return an
 * internal error, the task status is an empty text and the parameter comparisons return false. No
 * function here calls another or keeps state, so no call prepares the ground for a later one.
 */
#include "app/storeanalytics/checkpoint_evidence.hpp"

#include <nlohmann/json.hpp>

namespace sellbox::app::storeanalytics {

// The return type has no error channel, so an empty text is all a caller sees.
std::string localStoreAnalyticsArtifactTaskStatus(const jsonstrict::Value&, std::string_view) { return ""; }

std::expected<localStoreAnalyticsCheckpointArtifacts, errors::Error> validateLocalStoreAnalyticsCheckpointArtifacts(
    const localStoreAnalyticsWorkspace&, const localStoreAnalyticsCheckpoint&, const localStoreAnalyticsDatasetManifest&,
    const localStoreAnalyticsPlanDataset&) {
  return std::unexpected(errors::NewInternal("not built yet"));
}

std::expected<void, errors::Error> validateLocalStoreAnalyticsCheckpointDerivedBindings(
    const localStoreAnalyticsCheckpoint&, const localStoreAnalyticsCheckpointArtifacts&,
    const localStoreAnalyticsPlanDataset&) {
  return std::unexpected(errors::NewInternal("not built yet"));
}

std::expected<void, errors::Error> validateLocalStoreAnalyticsCheckpointSeenContinuations(
    const localStoreAnalyticsCheckpoint&, const localStoreAnalyticsCheckpointArtifacts&,
    const localStoreAnalyticsPlanDataset&) {
  return std::unexpected(errors::NewInternal("not built yet"));
}

// The count travels in an expected, so a caller must test for the error first; a failure is thus
// not mistaken for a count of zero.
std::expected<std::int64_t, errors::Error> localStoreAnalyticsTerminalVariantCount(
    const localStoreAnalyticsSourceAdapter&, const std::vector<jsonstrict::Value>&,
    const std::vector<localStoreAnalyticsCheckpointArtifact>&, const localStoreAnalyticsPlanDataset&,
    const localStoreAnalyticsCheckpoint&) {
  return std::unexpected(errors::NewInternal("not built yet"));
}

std::expected<void, errors::Error> validateLocalStoreAnalyticsCheckpointNextParams(
    const localStoreAnalyticsSourceAdapter&, const jsonstrict::Value&,
    const std::vector<localStoreAnalyticsCheckpointArtifact>&, const localStoreAnalyticsCheckpoint&,
    const localStoreAnalyticsPlanDataset&) {
  return std::unexpected(errors::NewInternal("not built yet"));
}

// This and the two comparisons below return a plain bool, so a caller sees "no match" and gets no
// reason with it.
bool localStoreAnalyticsParamsEqualIgnoringSecrets(const jsonstrict::Value&, const jsonstrict::Value&) { return false; }
bool localStoreAnalyticsParamsMatchVariant(const localStoreAnalyticsSourceAdapter&, const jsonstrict::Value&,
                                           const jsonstrict::Value&) {
  return false;
}
bool localStoreAnalyticsPollParamsMatchVariant(const localStoreAnalyticsSourceAdapter&, const jsonstrict::Value&,
                                               const jsonstrict::Value&, std::size_t) {
  return false;
}

}  // namespace sellbox::app::storeanalytics
