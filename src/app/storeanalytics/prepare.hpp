// The sharded, resumable `prepare` run: a frozen data plan and an optional
// coverage result of the host become jobs (one per shard of each source's
// missing ranges), run by a bounded worker pool with retries and a time
// budget, each shard a collect run turned into a part bundle; the parts are
// combined into one bundle, or a state file lets a later run resume.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/storeanalytics/collect_manifest.hpp"
#include "app/storeanalytics/data_plan.hpp"
#include "app/storeanalytics/group_cmd.hpp"
#include "app/storeanalytics/workspace.hpp"
#include "errors/error.hpp"

namespace sellbox::ctx {
class Context;
}

namespace sellbox::app::storeanalytics {

// Defined in prepare_records.hpp.
struct localStoreAnalyticsPrepareOptions;
struct localStoreAnalyticsPrepareJob;
struct localStoreAnalyticsPrepareShardState;
struct localStoreAnalyticsPrepareJobFailure;
struct localStoreAnalyticsPrepareResult;

// --- coverage result of the host (local-data-coverage-check/v1) ---------------

struct localStoreAnalyticsCoverageRange {
  std::string Start;         // "start", YYYY-MM-DD
  std::string EndExclusive;  // "end_exclusive", YYYY-MM-DD

  friend bool operator==(const localStoreAnalyticsCoverageRange&, const localStoreAnalyticsCoverageRange&) = default;
};

struct localStoreAnalyticsCoverageDatasetResult {
  std::string Dataset;
  bool Ready = false;
  std::string SnapshotID;
  std::vector<localStoreAnalyticsCoverageRange> Covered;
  std::vector<localStoreAnalyticsCoverageRange> Missing;
  std::vector<localStoreAnalyticsCoverageRange> Stale;
  std::vector<localStoreAnalyticsCoverageRange> Incomplete;
};

struct localStoreAnalyticsCoverageCheckResult {
  std::string Schema;
  std::string RequestID;
  std::string Namespace;
  bool Ready = false;
  std::vector<localStoreAnalyticsCoverageDatasetResult> Datasets;
};

// --- planning and jobs (prepare_plan.cpp) ---------------------------------------

// The whole prepare: inputs bound, options checked, jobs built, then the
// pool runs them and the outcome is combined or left resumable.
[[nodiscard]] std::expected<localStoreAnalyticsPrepareResult, errors::Error> prepareLocalStoreAnalyticsRequirement(
    const ctx::Context& context, const localStoreAnalyticsPrepareOptions& options,
    const localStoreAnalyticsPlannerDeps& deps);

// The document itself or the host's {"success": true, "data": ...} envelope.
[[nodiscard]] std::expected<localStoreAnalyticsCoverageCheckResult, errors::Error> readLocalStoreAnalyticsCoverageResult(
    const std::string& absolutePath);
[[nodiscard]] localStoreAnalyticsCoverageCheckResult localStoreAnalyticsFullRefreshCoverageFromPlan(
    const localStoreAnalyticsDataPlan& plan);

struct localStoreAnalyticsPrepareJobList {
  std::vector<localStoreAnalyticsPrepareJob> Jobs;
  std::vector<std::string> SelectedIDs;  // sorted
};
[[nodiscard]] std::expected<localStoreAnalyticsPrepareJobList, errors::Error> localStoreAnalyticsPrepareJobsWithForce(
    const localStoreAnalyticsCoverageCheckResult& coverage, const std::set<std::string>& forced, std::int64_t shardDays,
    const localStoreAnalyticsDataPlan& plan);
[[nodiscard]] std::vector<localStoreAnalyticsCoverageRange> localStoreAnalyticsPrepareShardsForSource(
    std::string_view sourceDataset, const std::string& start, const std::string& endExclusive, std::int64_t shardDays);
[[nodiscard]] std::vector<localStoreAnalyticsCoverageRange> shardLocalStoreAnalyticsCoverageRange(
    const std::string& start, const std::string& endExclusive, std::int64_t shardDays);
[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsCoverageRange(
    const std::string& start, const std::string& endExclusive, const localStoreAnalyticsHalfOpenWindow& requirement);
// Reorders `ranges`.
[[nodiscard]] std::vector<localStoreAnalyticsCoverageRange> mergeLocalStoreAnalyticsCoverageRanges(
    std::vector<localStoreAnalyticsCoverageRange>& ranges);
[[nodiscard]] std::vector<std::string> localStoreAnalyticsWantedDatasetIDs(const std::vector<std::string>& ids,
                                                                           const std::set<std::string>& wanted);
[[nodiscard]] std::vector<std::string> localStoreAnalyticsReadyCoverageDatasetIDs(
    const localStoreAnalyticsCoverageCheckResult& coverage, const std::set<std::string>& forced,
    const localStoreAnalyticsDataPlan& plan);
[[nodiscard]] std::vector<std::string> localStoreAnalyticsMergeDatasetIDs(
    const std::vector<std::vector<std::string>>& lists);
[[nodiscard]] std::vector<std::string> localStoreAnalyticsLogicalDatasetIDsForSource(
    std::string_view sourceDataset, const std::vector<std::string>& selectedIDs, const localStoreAnalyticsDataPlan& plan);

// --- the worker pool and one shard (prepare_pool.cpp) ----------------------------

// Runs the jobs (those in `carriedOver`, keyed by job index, are already
// complete) and decides the run's outcome: combined bundle, in_progress
// with a state file, partial or failed. Called by
// prepareLocalStoreAnalyticsRequirement once the jobs are known.
[[nodiscard]] std::expected<localStoreAnalyticsPrepareResult, errors::Error> runLocalStoreAnalyticsPrepareJobs(
    const ctx::Context& context, const localStoreAnalyticsWorkspace& workspace,
    const localStoreAnalyticsPrepareOptions& options, const localStoreAnalyticsPlannerDeps& deps,
    const localStoreAnalyticsDataPlan& plan, const localStoreAnalyticsPrepareJobList& jobs,
    const std::map<std::int64_t, localStoreAnalyticsPrepareShardState>& carriedOver);

[[nodiscard]] std::expected<localStoreAnalyticsPrepareResult, errors::Error> runLocalStoreAnalyticsPrepareJobWithRetry(
    const ctx::Context& context, const localStoreAnalyticsWorkspace& workspace, const localStoreAnalyticsPrepareJob& job,
    const localStoreAnalyticsPrepareOptions& options, const localStoreAnalyticsPlannerDeps& deps);
[[nodiscard]] std::expected<localStoreAnalyticsPrepareResult, errors::Error> runLocalStoreAnalyticsPrepareJob(
    const ctx::Context& context, const localStoreAnalyticsWorkspace& workspace, const localStoreAnalyticsPrepareJob& job,
    const localStoreAnalyticsPrepareOptions& options, const localStoreAnalyticsPlannerDeps& deps);

struct localStoreAnalyticsPrepareCheckpoint {
  std::string AbsolutePath;  // "" when none was found
  std::string RelativePath;
  bool Final = false;  // a manifest.json rather than manifest.partial.json
};
[[nodiscard]] std::expected<localStoreAnalyticsPrepareCheckpoint, errors::Error> findLocalStoreAnalyticsPrepareCheckpoint(
    const localStoreAnalyticsWorkspace& workspace, std::string_view collectDir, const localStoreAnalyticsPrepareJob& job);
[[nodiscard]] bool localStoreAnalyticsPrepareManifestMatchesJob(const localStoreAnalyticsPrepareJob& job,
                                                                const localStoreAnalyticsManifest& manifest);
[[nodiscard]] bool localStoreAnalyticsPrepareErrorRetryable(const errors::Error& err);

// --- resumable state (prepare_state.cpp) ----------------------------------------
// The state record and its operations are declared in prepare_state.hpp.

}  // namespace sellbox::app::storeanalytics
