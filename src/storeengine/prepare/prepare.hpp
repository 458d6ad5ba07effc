// The sharded, resumable `prepare` run: a frozen data plan and an optional
// coverage result of the host become jobs (one per shard of each source's
// missing ranges), run by a bounded worker pool with retries and a time
// budget, each shard a collect run turned into a part bundle; the parts are
// combined into one bundle, or a state file lets a later run resume.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ctx/fwd.hpp"
#include "storeengine/fwd.hpp"
#include "storeengine/shared/collect_manifest.hpp"
#include "storeengine/plans/data_plan.hpp"
#include "storeengine/planner_deps.hpp"
#include "storeengine/workspace.hpp"
#include "errors/error.hpp"

namespace sellbox::storeengine {

// Defined in prepare_records.hpp.
struct LocalStoreAnalyticsPrepareOptions;
struct LocalStoreAnalyticsPrepareJob;
struct LocalStoreAnalyticsPrepareShardState;
struct LocalStoreAnalyticsPrepareJobFailure;

// --- coverage result of the host (local-data-coverage-check/v1) ---------------

struct LocalStoreAnalyticsCoverageRange {
  std::string Start;         // "start", YYYY-MM-DD
  std::string EndExclusive;  // "end_exclusive", YYYY-MM-DD

  friend bool operator==(const LocalStoreAnalyticsCoverageRange&, const LocalStoreAnalyticsCoverageRange&) = default;
};

struct LocalStoreAnalyticsCoverageDatasetResult {
  std::string Dataset;
  bool Ready = false;
  std::string SnapshotID;
  std::vector<LocalStoreAnalyticsCoverageRange> Covered;
  std::vector<LocalStoreAnalyticsCoverageRange> Missing;
  std::vector<LocalStoreAnalyticsCoverageRange> Stale;
  std::vector<LocalStoreAnalyticsCoverageRange> Incomplete;
};

struct LocalStoreAnalyticsCoverageCheckResult {
  std::string Schema;
  std::string RequestID;
  std::string Namespace;
  bool Ready = false;
  std::vector<LocalStoreAnalyticsCoverageDatasetResult> Datasets;
};

// --- planning and jobs (prepare_plan.cpp) ---------------------------------------

// The whole prepare: inputs bound, options checked, jobs built, then the
// pool runs them and the outcome is combined or left resumable.
[[nodiscard]] std::expected<LocalStoreAnalyticsPrepareResult, errors::Error> prepareLocalStoreAnalyticsRequirement(
    const ctx::Context& context, const LocalStoreAnalyticsPrepareOptions& options,
    const LocalStoreAnalyticsPlannerDeps& deps);

// The workspace-relative --coverage-result the host's coverage check writes.
// A file that is not there means that host step has not run: it is refused
// as that (missing_required_file, subreason coverage_result_missing) with the
// step to run, never as a bad flag value.
[[nodiscard]] std::expected<LocalStoreAnalyticsResolvedPath, errors::Error> resolveLocalStoreAnalyticsCoverageResultPath(
    const LocalStoreAnalyticsWorkspace& workspace, std::string_view path);

// The document itself or the host's {"success": true, "data": ...} envelope.
[[nodiscard]] std::expected<LocalStoreAnalyticsCoverageCheckResult, errors::Error> readLocalStoreAnalyticsCoverageResult(
    const std::string& absolutePath);
[[nodiscard]] LocalStoreAnalyticsCoverageCheckResult localStoreAnalyticsFullRefreshCoverageFromPlan(
    const LocalStoreAnalyticsDataPlan& plan);

struct LocalStoreAnalyticsPrepareJobList {
  std::vector<LocalStoreAnalyticsPrepareJob> Jobs;
  std::vector<std::string> SelectedIDs;  // sorted
};
[[nodiscard]] std::expected<LocalStoreAnalyticsPrepareJobList, errors::Error> localStoreAnalyticsPrepareJobsWithForce(
    const LocalStoreAnalyticsCoverageCheckResult& coverage, const std::set<std::string>& forced, std::int64_t shardDays,
    const LocalStoreAnalyticsDataPlan& plan);
[[nodiscard]] std::vector<LocalStoreAnalyticsCoverageRange> localStoreAnalyticsPrepareShardsForSource(
    std::string_view sourceDataset, const std::string& start, const std::string& endExclusive, std::int64_t shardDays);
[[nodiscard]] std::vector<LocalStoreAnalyticsCoverageRange> shardLocalStoreAnalyticsCoverageRange(
    const std::string& start, const std::string& endExclusive, std::int64_t shardDays);
[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsCoverageRange(
    const std::string& start, const std::string& endExclusive, const LocalStoreAnalyticsHalfOpenWindow& requirement);
// Reorders `ranges`.
[[nodiscard]] std::vector<LocalStoreAnalyticsCoverageRange> mergeLocalStoreAnalyticsCoverageRanges(
    std::vector<LocalStoreAnalyticsCoverageRange>& ranges);
[[nodiscard]] std::vector<std::string> localStoreAnalyticsWantedDatasetIDs(const std::vector<std::string>& ids,
                                                                           const std::set<std::string>& wanted);
[[nodiscard]] std::vector<std::string> localStoreAnalyticsReadyCoverageDatasetIDs(
    const LocalStoreAnalyticsCoverageCheckResult& coverage, const std::set<std::string>& forced,
    const LocalStoreAnalyticsDataPlan& plan);
[[nodiscard]] std::vector<std::string> localStoreAnalyticsMergeDatasetIDs(
    const std::vector<std::vector<std::string>>& lists);
[[nodiscard]] std::vector<std::string> localStoreAnalyticsLogicalDatasetIDsForSource(
    std::string_view sourceDataset, const std::vector<std::string>& selectedIDs, const LocalStoreAnalyticsDataPlan& plan);

// --- the worker pool and one shard (prepare_pool.cpp) ----------------------------

// A shard across runs: source dataset, start, end exclusive.
using LocalStoreAnalyticsPrepareShardIdentity = std::tuple<std::string, std::string, std::string>;

// What the run takes over from the planning step and a resumed state.
struct LocalStoreAnalyticsPrepareRunInputs {
  // Completed shards of the resumed state, keyed by the current job index.
  std::map<std::int64_t, LocalStoreAnalyticsPrepareShardState> CarriedOver;
  // Shards that already failed once in the resumed state: a second
  // retryable failure is terminal.
  std::set<LocalStoreAnalyticsPrepareShardIdentity> FailedBefore;
  // Planned datasets the host already holds in full (sorted).
  std::vector<std::string> ReadyIDs;
};

// Runs the jobs and decides the run's outcome: combined bundle, in_progress
// with a state file, partial or failed (a result, not an error: the caller
// decides how a "failed" status ends). `options` carry the run's namespace
// and the defaulted shard days. Called by
// prepareLocalStoreAnalyticsRequirement once the jobs are known.
[[nodiscard]] std::expected<LocalStoreAnalyticsPrepareResult, errors::Error> runLocalStoreAnalyticsPrepareJobs(
    const ctx::Context& context, const LocalStoreAnalyticsWorkspace& workspace,
    const LocalStoreAnalyticsPrepareOptions& options, const LocalStoreAnalyticsPlannerDeps& deps,
    const LocalStoreAnalyticsDataPlan& plan, const LocalStoreAnalyticsPrepareJobList& jobs,
    const LocalStoreAnalyticsPrepareRunInputs& inputs);

// One job run to its end (retries included) under the run context.
using LocalStoreAnalyticsPrepareJobRunner = std::function<std::expected<LocalStoreAnalyticsPrepareResult, errors::Error>(
    const ctx::Context&, const LocalStoreAnalyticsPrepareJob&)>;
// The same run with the shard work supplied by `runner`.
[[nodiscard]] std::expected<LocalStoreAnalyticsPrepareResult, errors::Error> runLocalStoreAnalyticsPrepareJobsWith(
    const ctx::Context& context, const LocalStoreAnalyticsWorkspace& workspace,
    const LocalStoreAnalyticsPrepareOptions& options, const LocalStoreAnalyticsPlannerDeps& deps,
    const LocalStoreAnalyticsDataPlan& plan, const LocalStoreAnalyticsPrepareJobList& jobs,
    const LocalStoreAnalyticsPrepareRunInputs& inputs, const LocalStoreAnalyticsPrepareJobRunner& runner);

// The run's time limit for a budget in seconds: none for 0, the budget up
// to 10 s, the budget less 5 s above.
[[nodiscard]] std::chrono::seconds localStoreAnalyticsPrepareDeadline(std::int64_t timeBudgetSeconds);

// The per-job slots of one pool run, indexed by job index.
struct LocalStoreAnalyticsPreparePoolSlots {
  std::vector<LocalStoreAnalyticsPrepareResult> Results;
  std::vector<errors::Error> Errors;
  std::vector<bool> Started;
};
// Hands the jobs in order to at most `maxParallel` workers, each job only to
// a free worker and only while `runContext` is live; carried-over jobs are
// filled in as done and not run. Returns once every worker has finished.
[[nodiscard]] LocalStoreAnalyticsPreparePoolSlots runLocalStoreAnalyticsPreparePool(
    const ctx::Context& runContext, const std::vector<LocalStoreAnalyticsPrepareJob>& jobs, std::int64_t maxParallel,
    const std::map<std::int64_t, LocalStoreAnalyticsPrepareShardState>& carriedOver,
    const LocalStoreAnalyticsPrepareJobRunner& runner);

// The error of an ended run context: deadline exceeded when the prepare time
// budget ran out, else canceled; empty while the context is live.
[[nodiscard]] errors::Error localStoreAnalyticsPrepareContextError(const ctx::Context& context);

// Where the run reports what it skipped (unreadable collect manifests);
// called from worker threads. Without one, warnings go to standard error.
using LocalStoreAnalyticsPrepareWarningSink = std::function<void(std::string_view)>;
[[nodiscard]] ctx::Context withLocalStoreAnalyticsPrepareWarnings(const ctx::Context& context,
                                                                  LocalStoreAnalyticsPrepareWarningSink sink);

// One attempt of a job, for the retry loop.
using LocalStoreAnalyticsPrepareAttempt =
    std::function<std::expected<LocalStoreAnalyticsPrepareResult, errors::Error>(const ctx::Context&)>;
// `jobRetries` further attempts after the first, back to back; a result
// counts only when its part bundle checks out.
[[nodiscard]] std::expected<LocalStoreAnalyticsPrepareResult, errors::Error> retryLocalStoreAnalyticsPrepareJob(
    const ctx::Context& context, const LocalStoreAnalyticsWorkspace& workspace, std::int64_t jobRetries,
    const LocalStoreAnalyticsPrepareAttempt& attempt);

[[nodiscard]] std::expected<LocalStoreAnalyticsPrepareResult, errors::Error> runLocalStoreAnalyticsPrepareJobWithRetry(
    const ctx::Context& context, const LocalStoreAnalyticsWorkspace& workspace, const LocalStoreAnalyticsPrepareJob& job,
    const LocalStoreAnalyticsPrepareOptions& options, const LocalStoreAnalyticsPlannerDeps& deps);
[[nodiscard]] std::expected<LocalStoreAnalyticsPrepareResult, errors::Error> runLocalStoreAnalyticsPrepareJob(
    const ctx::Context& context, const LocalStoreAnalyticsWorkspace& workspace, const LocalStoreAnalyticsPrepareJob& job,
    const LocalStoreAnalyticsPrepareOptions& options, const LocalStoreAnalyticsPlannerDeps& deps);

struct LocalStoreAnalyticsPrepareCheckpoint {
  std::string AbsolutePath;  // "" when none was found
  std::string RelativePath;
  bool Final = false;  // a manifest.json rather than manifest.partial.json
};
// A manifest that cannot be read is skipped (another run's leftover must
// not block this job); its path and the reason join `warnings` when given.
[[nodiscard]] std::expected<LocalStoreAnalyticsPrepareCheckpoint, errors::Error> findLocalStoreAnalyticsPrepareCheckpoint(
    const LocalStoreAnalyticsWorkspace& workspace, std::string_view collectDir, const LocalStoreAnalyticsPrepareJob& job,
    std::vector<std::string>* warnings = nullptr);
[[nodiscard]] bool localStoreAnalyticsPrepareManifestMatchesJob(const LocalStoreAnalyticsPrepareJob& job,
                                                                const LocalStoreAnalyticsManifest& manifest);
[[nodiscard]] bool localStoreAnalyticsPrepareErrorRetryable(const errors::Error& err);

// --- resumable state (prepare_state.cpp) ----------------------------------------
// The state record and its operations are declared in prepare_state.hpp.

}  // namespace sellbox::storeengine
