// The records the prepare run, the bundle builder, the combine step and the
// prepare command pass between them: the caller's options, the shard jobs,
// the shard records of the resumable state, the failure records and the
// prepare result, with the JSON forms the state file and the command print.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storeengine {

struct LocalStoreAnalyticsPrepareOptions {
  std::string PlanPath{};                // workspace-relative data plan
  std::string CoverageResultPath{};      // blank: no coverage result
  std::string WorkflowName{};            // blank: "local-store-analytics" (resume argv only)
  std::string Namespace{};               // replaced by the plan's namespace
  std::string WorkspaceRoot{};           // --workspace-root; empty: the environment
  std::string OutputDir{};               // workspace-relative output of the whole prepare
  std::string ProviderVersion{};         // written into every bundle
  std::int64_t MaxParallel = 0;        // 1 to 5
  std::int64_t ShardDays = 0;          // 1 to 31; 0 means 7
  std::int64_t JobRetries = 0;         // 0 to 5
  std::int64_t TimeBudgetSeconds = 0;  // 0 to 3600; 0: no budget
  std::string ResumeStatePath{};         // blank: a fresh run
  std::vector<std::string> ForceDatasets{};

  friend bool operator==(const LocalStoreAnalyticsPrepareOptions&, const LocalStoreAnalyticsPrepareOptions&) = default;
};

// Identified across runs by (SourceDataset, Start, EndExclusive); Index is
// its slot in one run's result lists and names its part directory.
struct LocalStoreAnalyticsPrepareJob {
  std::string SourceDataset{};
  std::string Start{};         // YYYY-MM-DD
  std::string EndExclusive{};  // YYYY-MM-DD
  std::int64_t Index = 0;

  friend bool operator==(const LocalStoreAnalyticsPrepareJob&, const LocalStoreAnalyticsPrepareJob&) = default;
};

struct LocalStoreAnalyticsPrepareShardState {
  std::string SourceDataset{};          // "source_dataset"
  std::vector<std::string> Datasets{};  // "datasets": logical ids expected from the source
  std::string Start{};                  // "start"
  std::string EndExclusive{};           // "end_exclusive"
  std::int64_t Index = 0;             // "index"
  std::string BundlePath{};             // "bundle_path", completed shards only; left out when empty

  friend bool operator==(const LocalStoreAnalyticsPrepareShardState&,
                         const LocalStoreAnalyticsPrepareShardState&) = default;
};

struct LocalStoreAnalyticsPrepareJobFailure {
  std::string SourceDataset{};          // "source_dataset"
  std::vector<std::string> Datasets{};  // "datasets"
  std::string Start{};                  // "start"
  std::string EndExclusive{};           // "end_exclusive"
  // "error": the safe error record (localStoreAnalyticsSafeError): reason,
  // and subreason and hint when the error has them. Never a message.
  jsonstrict::Value Error = jsonstrict::Value::object();

  friend bool operator==(const LocalStoreAnalyticsPrepareJobFailure&,
                         const LocalStoreAnalyticsPrepareJobFailure&) = default;
};

// The outcome of a whole prepare run or of one shard job.
struct LocalStoreAnalyticsPrepareResult {
  std::string Status{};                   // "status": ready, partial, covered, in_progress, failed
  std::string BundlePath{};               // "bundle_path", left out when empty
  std::string ManifestPath{};             // "manifest_path", left out when empty
  std::string ValidationPath{};           // "validation_path", left out when empty
  std::string StatePath{};                // "state_path", left out when empty
  std::string ResumeCommand{};            // "resume_command", left out when empty
  std::vector<std::string> ResumeArgv{};  // "resume_argv", left out when empty
  std::vector<std::string> Datasets{};    // "datasets", always present, ascending
  std::int64_t Rows = 0;                // "rows", always present
  std::vector<LocalStoreAnalyticsPrepareShardState> CompletedShards{};  // "completed_shards", left out when empty
  std::vector<LocalStoreAnalyticsPrepareShardState> RemainingShards{};  // "remaining_shards", left out when empty
  std::vector<LocalStoreAnalyticsPrepareJobFailure> FailedShards{};     // "failed_shards", left out when empty
  std::vector<LocalStoreAnalyticsPrepareJobFailure> Failures{};         // "failures", left out when empty

  friend bool operator==(const LocalStoreAnalyticsPrepareResult&, const LocalStoreAnalyticsPrepareResult&) = default;
};

// JSON forms, keys in the records' order.
[[nodiscard]] jsonstrict::Value localStoreAnalyticsPrepareShardStateJSON(const LocalStoreAnalyticsPrepareShardState& s);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsPrepareJobFailureJSON(const LocalStoreAnalyticsPrepareJobFailure& f);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsPrepareResultJSON(const LocalStoreAnalyticsPrepareResult& r);

// Strict readers for the prepare state file: unknown keys (also inside
// `error`) and wrong types are refused with a plain error naming the field;
// absent or null members keep their zero value.
[[nodiscard]] std::expected<LocalStoreAnalyticsPrepareShardState, errors::Error>
localStoreAnalyticsPrepareShardStateFromJSON(const jsonstrict::Value& value);
[[nodiscard]] std::expected<LocalStoreAnalyticsPrepareJobFailure, errors::Error>
localStoreAnalyticsPrepareJobFailureFromJSON(const jsonstrict::Value& value);

}  // namespace sellbox::storeengine
