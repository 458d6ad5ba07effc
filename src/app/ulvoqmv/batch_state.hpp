// The routes of a split work directory and the pipeline state that records
// each route's fetch and publish progress across invocations, with its
// claim, its binding to the account scope and catalog, and its checkpoints.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/ulvoqmv/publishflow.hpp"
#include "errors/error.hpp"

namespace sellbox::app::ulvoqmv {

// One route's entry; the last four fields are left out of the file when
// empty.
struct BatchRouteState {
  std::string name;
  std::int64_t taskId = 0;
  std::string status;  // "pending", "done" or "error"
  std::string result_sha256;
  std::string error_code;
  std::string publish_status;  // "", "blocked", "partial", "ambiguous", "succeeded", "business_failed"
  std::string publish_result_sha256;
  bool operator==(const BatchRouteState&) const = default;
};

struct BatchPipelineState {
  int version = 1;
  std::string profile;
  std::string environment;
  std::string toolkit;
  std::string toolkit_service;
  std::string scope_hash;
  std::string catalog_revision;
  std::string updated_at;
  std::map<std::string, BatchRouteState> routes;
};

// The selected routes and the number of batches.
struct batchSelection {
  std::vector<std::string> routes;
  int batchTotal = 0;
};

// What acquireBatchState hands back while the claim is held. `release(keep)`
// removes the claim (keep false) or leaves it in place (keep true).
struct BatchStateHandle {
  std::string path;
  bool exists = false;
  BatchPipelineState state;
  std::function<std::expected<void, errors::Error>(bool keep)> release;
};

// The routes of <work_dir>/split_manifest.json, in manifest order.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> loadBatchManifestRoutes(
    const Dependencies& deps, const std::string& workDir);

// The routes chosen by --dirs (comma list or @file) or by the batch window.
[[nodiscard]] std::expected<batchSelection, errors::Error> selectBatchRoutes(const Dependencies& deps,
                                                                            const std::vector<std::string>& routes,
                                                                            std::string_view dirs, int batchIndex,
                                                                            int batchSize);

// --task-map @path: route name to task id, covering exactly the routes.
[[nodiscard]] std::expected<std::map<std::string, std::int64_t>, errors::Error> parseBatchTaskMap(
    const Dependencies& deps, std::string_view value, const std::vector<std::string>& routes);

// <work_dir>/.sellbox/ulvo-qmv/pipeline_state.json
[[nodiscard]] std::string batchStatePath(const std::string& workDir);

// Validates the state path, takes its claim ("another QMV batch invocation
// owns this pipeline" when held) and loads the state; a load failure
// releases the claim.
[[nodiscard]] std::expected<BatchStateHandle, errors::Error> acquireBatchState(const Dependencies& deps,
                                                                              const std::string& workDir);

// A fresh state bound to the identity: version 1, toolkit and service set,
// no routes, no time stamp.
[[nodiscard]] BatchPipelineState newBatchPipelineState(const ReceiptIdentity& identity);

// Stamps updated_at with the flow's clock and writes the whole state with the
// ReceiptWriter ("cannot persist QMV batch state" on failure).
[[nodiscard]] std::expected<void, errors::Error> checkpointBatchPipelineState(const Dependencies& deps,
                                                                             const std::string& path,
                                                                             BatchPipelineState& state);

[[nodiscard]] std::expected<void, errors::Error> reconcileBatchRoutes(const BatchPipelineState& state,
                                                                     const std::vector<std::string>& routes);
[[nodiscard]] std::expected<void, errors::Error> ensureStateTaskMapMatches(
    const BatchPipelineState& state, const std::map<std::string, std::int64_t>& taskMap);

// The subreason (else reason) of a structured error, "batch_route_failed"
// otherwise; "" for no error.
[[nodiscard]] std::string safeBatchErrorCode(const errors::Error& err);

}  // namespace sellbox::app::ulvoqmv
