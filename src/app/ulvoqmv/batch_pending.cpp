// Placeholder of the batch routes, pipeline state and managed outputs until
// they land (batch_state.cpp and batch_outputs.cpp replace this file): every
// entry point that could read or write a work directory fails closed.
#include <nlohmann/json.hpp>

#include "app/ulvoqmv/batch_outputs.hpp"
#include "app/ulvoqmv/batch_state.hpp"
#include "app/ulvoqmv/flow.hpp"

namespace sellbox::app::ulvoqmv {

namespace {
// Marked as not retryable because the same build would give the same answer again.
errors::Error pendingBatchUnavailable() {
  return errors::NewInternal("ulvo-qmv publishflow batch mode is not available in this build",
                             {errors::WithRetryable(false)});
}
}  // namespace

// The batch publish run calls this right after validating its work directory, so it ends here,
// before any path check, claim or remote call.
std::expected<std::vector<std::string>, errors::Error> loadBatchManifestRoutes(const Dependencies&,
                                                                               const std::string&) {
  return std::unexpected(pendingBatchUnavailable());
}
std::expected<batchSelection, errors::Error> selectBatchRoutes(const Dependencies&, const std::vector<std::string>&,
                                                              std::string_view, int, int) {
  return std::unexpected(pendingBatchUnavailable());
}
std::expected<std::map<std::string, std::int64_t>, errors::Error> parseBatchTaskMap(const Dependencies&,
                                                                                   std::string_view,
                                                                                   const std::vector<std::string>&) {
  return std::unexpected(pendingBatchUnavailable());
}
// Builds the real location although nothing is stored there: "/w" gives
// "/w/.sellbox/ulvo-qmv/pipeline_state.json". It only joins strings and touches no disk.
std::string batchStatePath(const std::string& workDir) {
  return joinFlowPath(workDir, ".sellbox/ulvo-qmv/pipeline_state.json");
}
// No claim is taken on this path, so the caller has nothing to release.
std::expected<batchStateHandle, errors::Error> acquireBatchState(const Dependencies&, const std::string&) {
  return std::unexpected(pendingBatchUnavailable());
}
// Works in full because it only copies memory. The identity fields tie a state to one profile,
// environment, scope and catalog revision; the two toolkit names are fixed, and the new state gets
// no route entries here.
batchPipelineState newBatchPipelineState(const ReceiptIdentity& identity) {
  batchPipelineState s;
  s.profile = identity.Profile;
  s.environment = identity.Environment;
  s.toolkit = "veltrix-qmv";
  s.toolkit_service = "ulvo-qmv-product-agent";
  s.scope_hash = identity.ScopeHash;
  s.catalog_revision = identity.CatalogRevision;
  return s;
}
// Must fail and not quietly succeed: callers take success to mean that the outcome of a route is
// on disk.
std::expected<void, errors::Error> checkpointBatchPipelineState(const Dependencies&, const std::string&,
                                                               batchPipelineState&) {
  return std::unexpected(pendingBatchUnavailable());
}
// Success here would tell the caller that state and manifest name the same routes, which nothing
// has compared.
std::expected<void, errors::Error> reconcileBatchRoutes(const batchPipelineState&, const std::vector<std::string>&) {
  return std::unexpected(pendingBatchUnavailable());
}
std::expected<void, errors::Error> ensureStateTaskMapMatches(const batchPipelineState&,
                                                            const std::map<std::string, std::int64_t>&) {
  return std::unexpected(pendingBatchUnavailable());
}
// Every error maps to one fixed code, so no message text reaches the state. No error gives "".
std::string safeBatchErrorCode(const errors::Error& err) { return err ? "batch_route_failed" : ""; }

// The publish run does not get as far as asking for these paths, since loading the manifest routes
// has failed before.
batchManagedOutputs batchManagedOutputPaths(const std::string&, const std::vector<std::string>&) { return {}; }
std::string batchProductPath(const std::string& workDir, std::string_view route) {
  return joinFlowPath(joinFlowPath(workDir, route), "product.json");
}
// Reports no reference for any value, even one that starts with "@".
std::string referencedJSONPath(std::string_view) { return {}; }
std::expected<void, errors::Error> validateBatchOutputPaths(Command&, const Dependencies&, const std::string&,
                                                           const std::vector<std::string>&) {
  return std::unexpected(pendingBatchUnavailable());
}
// There is no way to return an error here, so the result is an empty object and not null. The
// publish run renders a summary only once it holds a batch state, which acquireBatchState refuses.
nlohmann::ordered_json batchSummary(const batchPipelineState&, const std::vector<std::string>&, std::string_view, int,
                                    int) {
  return nlohmann::ordered_json::object();
}

}  // namespace sellbox::app::ulvoqmv
