// The resumable state of a prepare run that stopped with shards a later
// invocation can still finish (prepare-state.json in the output directory),
// the checks that bind a resumed invocation to the same plan and sharding,
// the carry-over of completed shards and the resume argument vector.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "storeengine/plans/data_plan.hpp"
#include "storeengine/prepare/prepare.hpp"
#include "storeengine/shared/prepare_records.hpp"
#include "storeengine/workspace.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storeengine {

inline constexpr std::string_view localStoreAnalyticsPrepareStateSchema = "local-store-analytics-prepare-state/v1";
inline constexpr std::string_view localStoreAnalyticsPrepareStateFileName = "prepare-state.json";

struct LocalStoreAnalyticsPrepareState {
  std::string Schema;                  // "schema"
  std::string Status;                  // "status": always "in_progress"
  std::string PlanPath;                // "plan_path", as given
  std::string PlanHash;                // "plan_hash"
  std::string OutputDir;               // "output_dir", as given
  std::int64_t ShardDays = 0;          // "shard_days", after the default
  std::int64_t MaxParallel = 0;        // "max_parallel"
  std::int64_t TimeBudgetSeconds = 0;  // "time_budget_seconds"
  std::string ResumeCommand;           // "resume_command": the argv joined with spaces, unquoted
  std::vector<std::string> ResumeArgv;                                // "resume_argv"
  std::vector<LocalStoreAnalyticsPrepareShardState> CompletedShards;  // "completed_shards"
  std::vector<LocalStoreAnalyticsPrepareShardState> RemainingShards;  // "remaining_shards"
  std::vector<LocalStoreAnalyticsPrepareJobFailure> FailedShards;     // "failed_shards", left out when empty
  std::string UpdatedAt;                                              // "updated_at", RFC 3339 UTC

  friend bool operator==(const LocalStoreAnalyticsPrepareState&, const LocalStoreAnalyticsPrepareState&) = default;
};

[[nodiscard]] jsonstrict::Value localStoreAnalyticsPrepareStateJSON(const LocalStoreAnalyticsPrepareState& state);

// Jobs that were started, have no error and whose result names a bundle,
// in job order. `results`, `errors` and `started` are indexed by job index.
[[nodiscard]] std::vector<LocalStoreAnalyticsPrepareShardState> localStoreAnalyticsCompletedPrepareShards(
    const std::vector<LocalStoreAnalyticsPrepareJob>& jobs, const std::vector<LocalStoreAnalyticsPrepareResult>& results,
    const std::vector<errors::Error>& errors, const std::vector<bool>& started,
    const std::vector<std::string>& selectedIDs, const LocalStoreAnalyticsDataPlan& plan);
// Jobs never started, in job order, without bundle path.
[[nodiscard]] std::vector<LocalStoreAnalyticsPrepareShardState> localStoreAnalyticsRemainingPrepareShards(
    const std::vector<LocalStoreAnalyticsPrepareJob>& jobs, const std::vector<bool>& started,
    const std::vector<std::string>& selectedIDs, const LocalStoreAnalyticsDataPlan& plan);

struct LocalStoreAnalyticsPrepareStateWritten {
  std::string Path;  // workspace-relative, "/" separators
  std::string ResumeCommand;
};
// Writes <OutputDir>/prepare-state.json atomically; `now` dates it.
[[nodiscard]] std::expected<LocalStoreAnalyticsPrepareStateWritten, errors::Error> writeLocalStoreAnalyticsPrepareState(
    const LocalStoreAnalyticsWorkspace& workspace, const std::vector<LocalStoreAnalyticsPrepareShardState>& completed,
    const std::vector<LocalStoreAnalyticsPrepareShardState>& remaining,
    const std::vector<LocalStoreAnalyticsPrepareJobFailure>& failures, const LocalStoreAnalyticsPrepareOptions& options,
    const LocalStoreAnalyticsDataPlan& plan, std::chrono::system_clock::time_point now);

// The state file at `absolutePath`, strictly decoded, schema and status
// checked.
[[nodiscard]] std::expected<LocalStoreAnalyticsPrepareState, errors::Error> readLocalStoreAnalyticsPrepareState(
    const std::string& absolutePath);
[[nodiscard]] std::expected<LocalStoreAnalyticsPrepareState, errors::Error> decodeLocalStoreAnalyticsPrepareState(
    std::string_view bytes);

// Whether the state belongs to this invocation: same plan, output
// directory (byte for byte) and shard days. `options` have ShardDays
// defaulted already.
[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsPrepareResumeState(
    const LocalStoreAnalyticsPrepareState& state, const LocalStoreAnalyticsPrepareOptions& options,
    const LocalStoreAnalyticsDataPlan& plan);

// Completed shards of the state whose part bundle still checks out, keyed by
// the index of the current job with the same identity.
[[nodiscard]] std::map<std::int64_t, LocalStoreAnalyticsPrepareShardState>
localStoreAnalyticsResumeCompletedShardsByJobIndex(const LocalStoreAnalyticsWorkspace& workspace,
                                                  const std::vector<LocalStoreAnalyticsPrepareJob>& jobs,
                                                  const LocalStoreAnalyticsPrepareState& state);
// Identities of the state's failed shards.
[[nodiscard]] std::set<LocalStoreAnalyticsPrepareShardIdentity> localStoreAnalyticsResumeFailedShardIdentities(
    const LocalStoreAnalyticsPrepareState& state);

// The argument vector that continues the run from `statePath`.
[[nodiscard]] std::vector<std::string> localStoreAnalyticsPrepareResumeArgv(std::string_view statePath,
                                                                            const LocalStoreAnalyticsPrepareOptions& options);

}  // namespace sellbox::storeengine
