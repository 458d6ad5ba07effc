// What the batch stages share: the parent work directory of a split
// material, its routes (one product directory each) from
// split_manifest.json, the choice of one batch of them, the state file
// publishflow_batch_state.json with per-route progress, the route runner
// and the batch payload every batch stage prints.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"
#include "ir/json_value.hpp"
#include "objectstore/lock.hpp"

namespace sellbox::execpipeline {

inline constexpr std::string_view kSplitManifestFile = "split_manifest.json";
inline constexpr std::string_view kBatchStateFile = "publishflow_batch_state.json";
// The cross-process lock of the state file, <work_dir>/<name>.lock.
inline constexpr std::string_view kBatchStateLockName = "publishflow_batch_state";
// The time one route's task may take.
inline constexpr std::chrono::seconds kBatchRouteDeadline{300};
// The subreason of a batch stage in which no route was made.
inline constexpr std::string_view kAllRoutesFailed = "all_routes_failed";

// The absolute parent work directory from the parameter work_dir, or the
// error whose text a stage shows.
[[nodiscard]] std::expected<std::string, errors::Error> resolveBatchWorkDir(const FlowState& state);

// The route names of the work directory's split_manifest.json.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> loadBatchDirs(const std::string& workDir);

// Route names (the last path element of each non-blank value) in order;
// fails when two values give one name or none gives any.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> NormalizeProductBatchRoutes(
    const std::vector<std::string>& dirs);

struct BatchSelection {
  std::vector<std::string> Routes;
  std::int64_t BatchTotal = 0;
};

// The routes of batch `batchIndex` (1-based) of `batchSize`, or, with a
// non-empty `dirs`, exactly those routes in their order; the index and size
// are checked either way.
[[nodiscard]] std::expected<BatchSelection, errors::Error> SelectProductBatchRoutes(
    const std::vector<std::string>& routes, const std::vector<std::string>& dirs, std::int64_t batchIndex,
    std::int64_t batchSize);

// A route list text: comma-separated names (trimmed, blanks dropped), or
// "@<file>" naming a JSON array of strings taken as they are.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> parseBatchList(std::string_view text);

// loadBatchDirs, the parameter dirs, then SelectProductBatchRoutes with
// batch_index (default 1) and batch_size (default 50).
[[nodiscard]] std::expected<BatchSelection, errors::Error> resolveBatchRoutes(const FlowState& state,
                                                                            const std::string& workDir);

// The parameter force as a set of names.
[[nodiscard]] std::expected<std::set<std::string, std::less<>>, errors::Error> batchForceSet(
    const FlowState& state);

// One route's entry of the state file; empty members are not written.
struct BatchRouteState {
  std::string ObxURL;           // obxUrl
  std::string UniqueRequestID;  // uniqueRequestId
  std::string ProductID;        // productId
  std::string PublishType;      // publishType
  // submitIntentAt: when the route's analysis submission began and its id
  // was not yet recorded. An entry holding it without a uniqueRequestId may
  // have created a cloud task nobody knows the id of.
  std::string SubmitIntentAt;
};

using batchState = std::map<std::string, BatchRouteState, std::less<>>;

// A missing file is the empty state; the reader's error otherwise.
[[nodiscard]] std::expected<batchState, errors::Error> loadBatchState(const std::string& workDir);
// The whole map through a temporary file and a rename, mode 0644; a failed
// save leaves the previous file as it was.
[[nodiscard]] std::expected<void, errors::Error> saveBatchState(const std::string& workDir, const batchState& state);

// The state of one stage run. It holds the work directory's cross-process
// lock for its whole life, so two batch commands never write one state file
// at the same time; its own mutex serialises the saves of one run's tasks.
class BatchStateStore {
 public:
  BatchStateStore(const BatchStateStore&) = delete;
  BatchStateStore& operator=(const BatchStateStore&) = delete;
  ~BatchStateStore();

  // A copy of the route's entry, or nothing.
  [[nodiscard]] std::optional<BatchRouteState> Get(std::string_view route) const;
  // Applies `change` to the route's entry (made when missing) and saves the
  // whole map under the mutex; the change stays in memory when the save
  // fails, whose error comes back.
  [[nodiscard]] std::expected<void, errors::Error> Checkpoint(std::string_view route,
                                                              const std::function<void(BatchRouteState&)>& change);

 private:
  friend std::expected<std::shared_ptr<BatchStateStore>, errors::Error> newBatchStateStore(const std::string& workDir);
  BatchStateStore() = default;

  mutable std::mutex mu_;
  std::string workDir_;
  batchState routes_;
  objectstore::LockHandle lock_;
};

// Takes the lock (failing at once, with an error batchStateBusy finds, when
// another command holds it) and loads the state.
[[nodiscard]] std::expected<std::shared_ptr<BatchStateStore>, errors::Error> newBatchStateStore(
    const std::string& workDir);
[[nodiscard]] bool batchStateBusy(const errors::Error& err);

// What one route ended with: the JSON object its flow produced (absent when
// none) and the error that ended it (empty when none).
struct BatchRouteOutcome {
  std::string Name;
  ir::JSONValue Payload;
  errors::Error Err;
};

using BatchRouteRun = std::function<std::pair<ir::JSONValue, errors::Error>(const ctx::Context&, const std::string&)>;
using BatchRouteAfter =
    std::function<errors::Error(const std::string& route, const ir::JSONValue& payload, const errors::Error& err)>;

// One task per route, started `spacing` apart (at once after the context
// ends), each under its own kBatchRouteDeadline; `after` (may be empty) runs
// in the route's task and its error becomes the route's when it had none. A
// fault escaping a task fails only that route. Outcomes in route order.
[[nodiscard]] std::vector<BatchRouteOutcome> runBatchRoutes(const ctx::Context& context,
                                                            const std::vector<std::string>& routes,
                                                            std::chrono::milliseconds spacing,
                                                            const BatchRouteRun& run, const BatchRouteAfter& after);

// Runs `flow` on fresh parameters `params`, its standard error discarded;
// the payload is the flow's result when that is a JSON object.
[[nodiscard]] std::pair<ir::JSONValue, errors::Error> runRouteFlow(const ctx::Context& context,
                                                                   const CommandFlow& flow,
                                                                   const nlohmann::ordered_json& params);

// Why a route failed ("" when it did not): the error's public message, "命令
// 无输出", or a halt's message and next step.
[[nodiscard]] std::string routeFailureText(const BatchRouteOutcome& outcome);

struct BatchFailure {
  std::string Name;
  std::string Error;
};

// The batch payload: status, stage, batchIndex, batchTotal, total,
// succeeded, failed, skippedValid (sorted), then every key of `extra`, and
// the counts record the envelope judges by (from the routes, the failures and
// `extra`'s pending routes, unless `extra` gives its own).
[[nodiscard]] nlohmann::ordered_json buildBatchPayload(std::string_view stage, const FlowState& state,
                                                       const std::vector<std::string>& routes,
                                                       std::int64_t batchTotal,
                                                       const std::vector<BatchFailure>& failures,
                                                       std::vector<std::string> skipped,
                                                       const nlohmann::ordered_json& extra);

}  // namespace sellbox::execpipeline
