/*
 * Saves the progress of a prepare run to a state file and reads it back, so that a later run can
 * go on from there. On the way out, per-job slots become shard records, which are written with the
 * failures, the plan hash and the command line that resumes the run. On the way in, decoding
 * checks the form, schema and status; comparing the state with the current plan and options is a
 * separate call. Saved shards are then matched to jobs by source and date window, not by index.
 */
#include "storeengine/prepare/prepare_state.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "storeengine/atomic_files.hpp"
#include "storeengine/bundle/bundle_build.hpp"
#include "storeengine/shared/collect_checkpoint.hpp"
#include "storeengine/shared/record_codecs.hpp"
#include "storeengine/prepare/prepare_codecs.hpp"
#include "storeengine/plans/requirement.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

constexpr std::string_view kSastateInProgress = "in_progress";

// For a state that is unusable in itself: bad JSON, wrong fields, another schema or status.
errors::Error sastateInvalid(std::string message) {
  return invalidLocalStoreAnalyticsRequirement(std::move(message), "prepare_resume_state_invalid");
}

// For a well-formed state that belongs to a different plan or different options.
errors::Error sastateMismatch(std::string message) {
  return invalidLocalStoreAnalyticsRequirement(std::move(message), "prepare_resume_state_mismatch");
}

// Zero and negative values mean seven days. Writing, validating and building the resume command
// all go through here, so a run started with 0 can be resumed with 0 or 7 but not with 14.
std::int64_t sastateShardDays(std::int64_t shardDays) { return shardDays <= 0 ? 7 : shardDays; }

// BundlePath stays empty, which marks a shard without a part; the completed list fills it in
// afterwards. Datasets holds the selected datasets that this source serves, which may differ from
// the source's own name.
LocalStoreAnalyticsPrepareShardState sastateShard(const LocalStoreAnalyticsPrepareJob& job,
                                                  const std::vector<std::string>& selectedIDs,
                                                  const LocalStoreAnalyticsDataPlan& plan) {
  LocalStoreAnalyticsPrepareShardState shard;
  shard.SourceDataset = job.SourceDataset;
  shard.Datasets = localStoreAnalyticsLogicalDatasetIDsForSource(job.SourceDataset, selectedIDs, plan);
  shard.Start = job.Start;
  shard.EndExclusive = job.EndExclusive;
  shard.Index = job.Index;
  return shard;
}

// Job indexes address the slot vectors directly, so they are checked first. With ten slots, 9 is
// accepted while 10 and -1 are not.
bool sastateHasSlot(std::int64_t index, std::size_t size) {
  return index >= 0 && static_cast<std::size_t>(index) < size;
}

namespace f = jsonstrict::fields;

// The shard and failure records have their tables in the prepare records' codec.
struct SastateShardCodec
    : LocalStoreAnalyticsRecordVia<LocalStoreAnalyticsPrepareShardState, localStoreAnalyticsPrepareShardStateJSON,
                                   localStoreAnalyticsPrepareShardStateFromJSON> {
  static constexpr std::string_view kName = "shard record";
};
// Pairs the existing encode and decode functions, so that a list of failures in the state uses the
// same record format as elsewhere.
struct SastateFailureCodec
    : LocalStoreAnalyticsRecordVia<LocalStoreAnalyticsPrepareJobFailure, localStoreAnalyticsPrepareJobFailureJSON,
                                   localStoreAnalyticsPrepareJobFailureFromJSON> {
  static constexpr std::string_view kName = "failure record";
};

// Every value split at ",", trimmed, empty pieces dropped, sorted (repeats
// kept) so the same forced set always prints the same vector.
std::vector<std::string> sastateForcedIDs(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& value : values) {
    for (const auto& piece : strutil::Split(value, ",")) {
      std::string id = strutil::Trim(piece);
      if (!id.empty()) out.push_back(std::move(id));
    }
  }
  // For example, the values "b, a" and "a,," give a, a, b.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// One table describes the file for both encoding and decoding, so a member added here changes what
// is written and what is read.
static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsPrepareState>) {
  using S = LocalStoreAnalyticsPrepareState;
  // Built on the first call and kept for the life of the program, which makes returning a
  // reference valid. failed_shards is marked to be left out when empty; the completed and
  // remaining lists have no such mark.
  static const auto table = f::Record<S>(
      "prepare state", f::Bytes::Frozen, f::Member("schema", &S::Schema), f::Member("status", &S::Status),
      f::Member("plan_path", &S::PlanPath), f::Member("plan_hash", &S::PlanHash),
      f::Member("output_dir", &S::OutputDir), f::Member("shard_days", &S::ShardDays),
      f::Member("max_parallel", &S::MaxParallel), f::Member("time_budget_seconds", &S::TimeBudgetSeconds),
      f::Member("resume_command", &S::ResumeCommand), f::Member("resume_argv", &S::ResumeArgv),
      f::MemberWith<f::ListWith<SastateShardCodec>>("completed_shards", &S::CompletedShards),
      f::MemberWith<f::ListWith<SastateShardCodec>>("remaining_shards", &S::RemainingShards),
      f::MemberWith<f::ListWith<SastateFailureCodec>>("failed_shards", &S::FailedShards, f::Emit::OmitEmpty),
      f::Member("updated_at", &S::UpdatedAt));
  return table;
}

jsonstrict::Value localStoreAnalyticsPrepareStateJSON(const LocalStoreAnalyticsPrepareState& state) {
  return f::Encode(state);
}

// A job is completed when it was started, has no error and has a bundle path. Results, errors and
// started are indexed by job index, while the output follows the order of jobs. Carried-over jobs
// qualify too, as the pool marks them started and fills in their result.
std::vector<LocalStoreAnalyticsPrepareShardState> localStoreAnalyticsCompletedPrepareShards(
    const std::vector<LocalStoreAnalyticsPrepareJob>& jobs, const std::vector<LocalStoreAnalyticsPrepareResult>& results,
    const std::vector<errors::Error>& errors, const std::vector<bool>& started,
    const std::vector<std::string>& selectedIDs, const LocalStoreAnalyticsDataPlan& plan) {
  std::vector<LocalStoreAnalyticsPrepareShardState> out;
  for (const auto& job : jobs) {
    // A job without a slot in both vectors is skipped, since nothing is known about its outcome.
    if (!sastateHasSlot(job.Index, results.size()) || !sastateHasSlot(job.Index, started.size())) continue;
    const auto i = static_cast<std::size_t>(job.Index);
    if (!started[i]) continue;
    // The errors vector may be shorter than the others; a job beyond its end counts as having no
    // error.
    if (i < errors.size() && errors[i]) continue;
    if (results[i].BundlePath.empty()) continue;
    auto shard = sastateShard(job, selectedIDs, plan);
    shard.BundlePath = results[i].BundlePath;
    out.push_back(std::move(shard));
  }
  return out;
}

// Lists just the jobs that never started. A job that started and was then stopped by the deadline
// is not included, so a caller that wants it resumed must add it: with ten jobs and three stopped,
// this returns seven.
std::vector<LocalStoreAnalyticsPrepareShardState> localStoreAnalyticsRemainingPrepareShards(
    const std::vector<LocalStoreAnalyticsPrepareJob>& jobs, const std::vector<bool>& started,
    const std::vector<std::string>& selectedIDs, const LocalStoreAnalyticsDataPlan& plan) {
  std::vector<LocalStoreAnalyticsPrepareShardState> out;
  for (const auto& job : jobs) {
    if (!sastateHasSlot(job.Index, started.size()) || started[static_cast<std::size_t>(job.Index)]) continue;
    out.push_back(sastateShard(job, selectedIDs, plan));
  }
  return out;
}

std::expected<LocalStoreAnalyticsPrepareStateWritten, errors::Error> writeLocalStoreAnalyticsPrepareState(
    const LocalStoreAnalyticsWorkspace& workspace, const std::vector<LocalStoreAnalyticsPrepareShardState>& completed,
    const std::vector<LocalStoreAnalyticsPrepareShardState>& remaining,
    const std::vector<LocalStoreAnalyticsPrepareJobFailure>& failures, const LocalStoreAnalyticsPrepareOptions& options,
    const LocalStoreAnalyticsDataPlan& plan, std::chrono::system_clock::time_point now) {
  // The path is resolved before anything is built, so a bad output directory fails without
  // writing. The file is optional because the first save has none to find.
  auto path = workspace.resolveRelative(
      strutil::Trim(options.OutputDir) + "/" + std::string(localStoreAnalyticsPrepareStateFileName), "prepare state",
      PathPresence::Optional);
  if (!path) return std::unexpected(path.error());
  LocalStoreAnalyticsPrepareState state;
  state.Schema = std::string(localStoreAnalyticsPrepareStateSchema);
  state.Status = std::string(kSastateInProgress);
  state.PlanPath = options.PlanPath;
  state.PlanHash = plan.PlanHash;
  state.OutputDir = options.OutputDir;
  // The effective value is stored, so a state never holds 0 here and can be compared directly on
  // resume.
  state.ShardDays = sastateShardDays(options.ShardDays);
  state.MaxParallel = options.MaxParallel;
  state.TimeBudgetSeconds = options.TimeBudgetSeconds;
  // Uses the path relative to the workspace, the same one that is returned to the caller.
  state.ResumeArgv = localStoreAnalyticsPrepareResumeArgv(path->Relative, options);
  // Derived from the argument vector, so the two forms name the same command.
  state.ResumeCommand = strutil::Join(state.ResumeArgv, " ");
  state.CompletedShards = completed;
  state.RemainingShards = remaining;
  state.FailedShards = failures;
  // The time comes from the caller, which keeps the written content dependent on the arguments
  // alone.
  state.UpdatedAt = formatLocalStoreAnalyticsInstant(now);
  if (auto written = writeLocalStoreAnalyticsJSONAtomic(path->Absolute, localStoreAnalyticsPrepareStateJSON(state));
      !written) {
    return std::unexpected(errors::Wrapf("write prepare state", written.error()));
  }
  return LocalStoreAnalyticsPrepareStateWritten{path->Relative, state.ResumeCommand};
}

// A file that cannot be read keeps its own error under a short prefix; unusable content gets the
// invalid-state error from the decoder instead.
std::expected<LocalStoreAnalyticsPrepareState, errors::Error> readLocalStoreAnalyticsPrepareState(
    const std::string& absolutePath) {
  auto bytes = pathutils::ReadFile(absolutePath);
  if (!bytes) return std::unexpected(errors::Wrapf("read prepare state", bytes.error()));
  return decodeLocalStoreAnalyticsPrepareState(*bytes);
}

std::expected<LocalStoreAnalyticsPrepareState, errors::Error> decodeLocalStoreAnalyticsPrepareState(
    std::string_view bytes) {
  auto value = jsonstrict::Decode(bytes);
  if (!value) {
    const auto kind = value.error().kind;
    // Extra content after the first JSON value gets one fixed message, whichever of the two kinds
    // the parser reports.
    if (kind == jsonstrict::DecodeErrorKind::Trailing || kind == jsonstrict::DecodeErrorKind::MultipleValues) {
      return std::unexpected(sastateInvalid("prepare state contains trailing JSON"));
    }
    return std::unexpected(sastateInvalid("prepare state is invalid: " + value.error().message));
  }
  LocalStoreAnalyticsPrepareState state;
  if (auto r = f::Decode<LocalStoreAnalyticsPrepareFileDialect>(*value, state); !r) {
    return std::unexpected(sastateInvalid("prepare state is invalid: " + r.error().Text()));
  }
  // Checked before the status and by exact comparison, so another schema is refused even when all
  // its fields decode.
  if (state.Schema != localStoreAnalyticsPrepareStateSchema) {
    return std::unexpected(sastateInvalid("prepare state schema is unsupported"));
  }
  // The writer above stores no other status, so anything else was not left by an interrupted run.
  if (state.Status != kSastateInProgress) {
    return std::unexpected(sastateInvalid("prepare state is not resumable: status is not in_progress"));
  }
  return state;
}

// Compares the settings that decide what the saved shards mean and reports the first difference.
// Parallelism, time budget and retries are not compared, so a resume may change them.
std::expected<void, errors::Error> validateLocalStoreAnalyticsPrepareResumeState(
    const LocalStoreAnalyticsPrepareState& state, const LocalStoreAnalyticsPrepareOptions& options,
    const LocalStoreAnalyticsDataPlan& plan) {
  if (state.PlanHash != plan.PlanHash) {
    return std::unexpected(sastateMismatch("prepare state plan_hash does not match the current plan"));
  }
  // A plain text comparison: "out/prep" and "out/prep/" count as different directories.
  if (state.OutputDir != options.OutputDir) {
    return std::unexpected(sastateMismatch("prepare state output_dir does not match --output-dir"));
  }
  // Another shard length would cut other date windows, and the saved shards would then match few
  // jobs or none.
  if (state.ShardDays != sastateShardDays(options.ShardDays)) {
    return std::unexpected(sastateMismatch("prepare state shard_days does not match --shard-days"));
  }
  return {};
}

// Returns the shards that need no new work, keyed by the index of the current job. The copied
// shard keeps the index it was saved with: one saved as 4 whose window now belongs to job 2 is
// stored under 2 and still says 4.
std::map<std::int64_t, LocalStoreAnalyticsPrepareShardState> localStoreAnalyticsResumeCompletedShardsByJobIndex(
    const LocalStoreAnalyticsWorkspace& workspace, const std::vector<LocalStoreAnalyticsPrepareJob>& jobs,
    const LocalStoreAnalyticsPrepareState& state) {
  // The pointers refer into state.CompletedShards, which outlives this map; the result below holds
  // copies.
  std::map<LocalStoreAnalyticsPrepareShardIdentity, const LocalStoreAnalyticsPrepareShardState*> byIdentity;
  for (const auto& shard : state.CompletedShards) {
    if (shard.BundlePath.empty()) continue;
    // If two saved shards have the same source and window, the later one wins.
    byIdentity[{shard.SourceDataset, shard.Start, shard.EndExclusive}] = &shard;
  }
  std::map<std::int64_t, LocalStoreAnalyticsPrepareShardState> out;
  for (const auto& job : jobs) {
    auto found = byIdentity.find({job.SourceDataset, job.Start, job.EndExclusive});
    if (found == byIdentity.end()) continue;
    // Dressed up as a ready result so that the saved part passes through the part validation of
    // the prepare code.
    LocalStoreAnalyticsPrepareResult part;
    part.Status = "ready";
    part.BundlePath = found->second->BundlePath;
    part.Datasets = found->second->Datasets;
    // A part that no longer checks out is simply built again.
    if (!validateLocalStoreAnalyticsPreparePart(workspace, part)) continue;
    out.emplace(job.Index, *found->second);
  }
  return out;
}

// Drops index, datasets and error, and merges repeats. The pool test passes this set on as
// FailedBefore, where a repeated failure becomes terminal.
std::set<LocalStoreAnalyticsPrepareShardIdentity> localStoreAnalyticsResumeFailedShardIdentities(
    const LocalStoreAnalyticsPrepareState& state) {
  std::set<LocalStoreAnalyticsPrepareShardIdentity> out;
  for (const auto& f : state.FailedShards) out.emplace(f.SourceDataset, f.Start, f.EndExclusive);
  return out;
}

// Optional flags are left out when their value is empty, and the rest are always present. Retries,
// coverage path, workspace root, provider version and forced datasets have no member of their own
// in the state, so this command line is what carries them to the next run.
std::vector<std::string> localStoreAnalyticsPrepareResumeArgv(std::string_view statePath,
                                                              const LocalStoreAnalyticsPrepareOptions& options) {
  std::string workflow = strutil::Trim(options.WorkflowName);
  // A blank name falls back to the default workflow, since the command needs a word in this place.
  if (workflow.empty()) workflow = "local-store-analytics";
  std::vector<std::string> argv{"sellbox", "workflow", workflow, "prepare", "--plan", options.PlanPath};
  if (!options.CoverageResultPath.empty()) {
    argv.insert(argv.end(), {"--coverage-result", options.CoverageResultPath});
  }
  if (!options.WorkspaceRoot.empty()) argv.insert(argv.end(), {"--workspace-root", options.WorkspaceRoot});
  argv.insert(argv.end(), {"--output-dir", options.OutputDir});
  argv.insert(argv.end(), {"--max-parallel", fmt::format("{}", options.MaxParallel)});
  // Passes the effective value, so options with 0 give "--shard-days 7", which matches the stored
  // state.
  argv.insert(argv.end(), {"--shard-days", fmt::format("{}", sastateShardDays(options.ShardDays))});
  argv.insert(argv.end(), {"--prepare-retries", fmt::format("{}", options.JobRetries)});
  argv.insert(argv.end(), {"--time-budget-seconds", fmt::format("{}", options.TimeBudgetSeconds)});
  argv.insert(argv.end(), {"--resume", std::string(statePath)});
  if (!options.ProviderVersion.empty()) argv.insert(argv.end(), {"--provider-version", options.ProviderVersion});
  // Sorted first, so that the order in which datasets were forced does not change the command.
  const auto forced = sastateForcedIDs(options.ForceDatasets);
  if (!forced.empty()) argv.insert(argv.end(), {"--force-datasets", strutil::Join(forced, ",")});
  argv.insert(argv.end(), {"--format", "json"});
  return argv;
}

}  // namespace sellbox::storeengine
