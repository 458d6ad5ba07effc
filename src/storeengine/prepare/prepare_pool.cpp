// Runs the jobs of a prepare run: a bounded worker pool hands out jobs in order, each only to a free worker, under a
// deadline of the time budget less a margin; each job resumes its newest ready or pending collect run or starts one,
// builds its part bundle and retries retryable failures. Superseded collect runs of a job are removed (best effort,
// never through a link); the parts are combined into one bundle, or a state file lets a later run resume.
#include "storeengine/prepare/prepare.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <any>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "storeengine/bundle/bundle_build.hpp"
#include "storeengine/reasons.hpp"
#include "storeengine/shared/prepare_records.hpp"
#include "storeengine/prepare/prepare_state.hpp"
#include "storeengine/sources/raw_pages.hpp"
#include "storeengine/plans/requirement.hpp"
#include "storeengine/collect/run_executor.hpp"
#include "storeengine/collect/run_preparation.hpp"
#include "ctx/context.hpp"
#include "ctx/time_limit.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

namespace sapoolfs = std::filesystem;

// Context values are looked up by these keys and read with any_cast, so the stored type must match
// exactly. The first key holds a shared pointer to a const time limit. The second holds either a
// caller's plain sink or, inside a pool run, the shared SapoolWarnings that wraps it.
constexpr std::string_view kSapoolTimeLimitKey = "storeanalytics.prepare_time_limit";
constexpr std::string_view kSapoolWarningsKey = "storeanalytics.prepare_warnings";

errors::Error sapoolFail(std::string message, std::string subreason) {
  return invalidLocalStoreAnalyticsRequirement(std::move(message), std::move(subreason));
}

// An error without a structured part gives an empty string, so comparing the outcome with a named
// subreason is simply false for it.
std::string sapoolSubreason(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  return s == nullptr ? std::string() : s->Subreason;
}

// Walks the whole chain (structured causes and plain causes).
bool sapoolAnyInChain(const errors::Error& err, const std::function<bool(const errors::Error&)>& test, int depth = 0) {
  // The depth cap bounds the recursion on very long chains; a cause nested deeper than 256 levels
  // counts as not matching.
  if (!err || depth > 256) return false;
  if (test(err)) return true;
  // A structured error continues through its single Cause, while any other error fans out over its
  // list of causes and stops at the first match.
  if (const errors::Structured* s = err.Self()) return sapoolAnyInChain(s->Cause, test, depth + 1);
  const auto& causes = err.Causes();
  return std::any_of(causes.begin(), causes.end(),
                     [&](const errors::Error& c) { return sapoolAnyInChain(c, test, depth + 1); });
}

// Deduplicates across workers and attempts: the same leftover would be met
// by every job's checkpoint search.
struct SapoolWarnings {
  // Guards `seen` and is also held while the sink runs, so calls made through one object never
  // overlap. A sink must not call Emit on the same object again, because the mutex is not
  // recursive.
  std::mutex mu;
  std::set<std::string> seen;
  LocalStoreAnalyticsPrepareWarningSink sink;

  void Emit(std::string_view text) {
    std::lock_guard lock(mu);
    // The insert reports false for a text that was already emitted, which drops the repeat. Only
    // identical texts are merged; two warnings that differ in a path both go out.
    if (!seen.emplace(text).second) return;
    if (sink) {
      sink(text);
    } else {
      std::cerr << text << '\n';
    }
  }
};

// Inside a pool run the context carries the shared, deduplicating object; outside one it may carry
// only the caller's plain sink. The pointer form of any_cast gives null on a type mismatch instead
// of throwing, so both can be tried in turn, with stderr as the last resort.
void sapoolWarn(const ctx::Context& context, std::string_view text) {
  if (const std::any* v = context.Value(kSapoolWarningsKey)) {
    if (const auto* shared = std::any_cast<std::shared_ptr<SapoolWarnings>>(v); shared != nullptr && *shared) {
      (*shared)->Emit(text);
      return;
    }
    if (const auto* sink = std::any_cast<LocalStoreAnalyticsPrepareWarningSink>(v); sink != nullptr && *sink) {
      (*sink)(text);
      return;
    }
  }
  std::cerr << text << '\n';
}

// Jobs use an exclusive end date, while collect options and manifests use an inclusive one. An
// exclusive end of 1 March 2024 becomes 29 February 2024. A date that does not parse gives an
// empty string, which callers must not take for a real end.
std::string sapoolInclusiveEnd(const std::string& endExclusive) {
  const auto end = strutil::ParseISODate(endExclusive);
  if (!end) return {};
  return formatLocalStoreAnalyticsDate(addLocalStoreAnalyticsDays(*end, -1));
}

// The caller puts this error into the failure list only, not into the slot errors. A coverage gap
// therefore neither queues the shard for a resume nor makes the run terminal.
errors::Error sapoolCoverageIncomplete() {
  return errors::NewValidation(
      "source completed without covering every requested logical dataset",
      {errors::WithReason(reasons::kSourceCompletenessInvalid), errors::WithSubreason("prepared_dataset_coverage_incomplete"),
       errors::WithActions({"Stop this request and report the source coverage gap; do not inspect artifacts or retry "
                            "with altered dates."})});
}

// `datasets` names what the failure costs: everything expected of the source when the job failed,
// or only the missing IDs when a part came out incomplete. The error is stored in the form
// localStoreAnalyticsSafeError returns, not as it was raised.
LocalStoreAnalyticsPrepareJobFailure sapoolFailure(const LocalStoreAnalyticsPrepareJob& job,
                                                   std::vector<std::string> datasets, const errors::Error& err) {
  LocalStoreAnalyticsPrepareJobFailure f;
  f.SourceDataset = job.SourceDataset;
  f.Datasets = std::move(datasets);
  f.Start = job.Start;
  f.EndExclusive = job.EndExclusive;
  f.Error = localStoreAnalyticsSafeError(err);
  return f;
}

// Part differs from job to job, but Collect is the same for every job under one output directory.
// That is why code working in Collect has to match each manifest against the job before using or
// removing a run.
struct SapoolDirs {
  std::string Part;     // workspace-relative part directory of the job
  std::string Collect;  // workspace-relative collect directory of the run
};

std::expected<SapoolDirs, errors::Error> sapoolJobDirs(const LocalStoreAnalyticsWorkspace& workspace,
                                                       const LocalStoreAnalyticsPrepareOptions& options,
                                                       const LocalStoreAnalyticsPrepareJob& job) {
  auto out = workspace.resolveRelative(options.OutputDir, "--output-dir", PathPresence::Optional);
  if (!out) return std::unexpected(out.error());
  // The index is padded to two digits: job 3 for a source named orders gets parts/03-orders below
  // the output directory, and index 100 simply takes three digits.
  return SapoolDirs{fmt::format("{}/parts/{:02d}-{}", out->Relative, job.Index, job.SourceDataset),
                    out->Relative + "/collect"};
}

LocalStoreAnalyticsCollectOptions sapoolCollectOptions(const LocalStoreAnalyticsWorkspace& workspace,
                                                       const SapoolDirs& dirs, const LocalStoreAnalyticsPrepareJob& job,
                                                       const LocalStoreAnalyticsPrepareCheckpoint& pending) {
  LocalStoreAnalyticsCollectOptions o;
  o.CompletionPolicy = "wait";
  o.WorkspaceRoot = workspace.Root;
  o.RequireComplete = true;
  // An empty AbsolutePath is the sign for "no checkpoint". With a checkpoint only the manifest to
  // resume is passed on, and the return comes before dataset, window, timeout and output directory
  // are set; those belong to a new run.
  if (!pending.AbsolutePath.empty()) {
    o.ResumeManifest = pending.RelativePath;
    return o;
  }
  o.SyncMode = "full";
  o.Datasets = {job.SourceDataset};
  o.StartDate = job.Start;
  // Must be the same conversion that the manifest match uses, or a run started here would not be
  // recognised as this job's on the next search.
  o.EndDate = sapoolInclusiveEnd(job.EndExclusive);
  o.WaitTimeout = std::chrono::seconds(600);
  o.OutputDir = dirs.Collect;
  o.MaxParallel = 1;
  return o;
}

// Tells "not there" apart from "could not look". A missing file or a non-directory in the path
// means false, whether it shows in the status or in the error code. Anything else, such as a
// denied access, is returned as an error so that a checkpoint is not silently taken as absent.
std::expected<bool, errors::Error> sapoolFileExists(const std::string& path) {
  std::error_code ec;
  const auto status = sapoolfs::status(path, ec);
  if (!ec) return status.type() != sapoolfs::file_type::not_found;
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
  return std::unexpected(errors::Wrapf("inspect prepare checkpoint", errors::FromErrno("stat", path, ec.value())));
}

}  // namespace

// Short budgets are used whole, so the outcome is not monotonic around the limit: 10 gives 10, 11
// gives 6 and 600 gives 595. Zero and negative budgets both give zero.
std::chrono::seconds localStoreAnalyticsPrepareDeadline(std::int64_t timeBudgetSeconds) {
  if (timeBudgetSeconds <= 0) return std::chrono::seconds(0);
  // The margin leaves time to gather the shards and write the state.
  if (timeBudgetSeconds > 10) return std::chrono::seconds(timeBudgetSeconds - 5);
  return std::chrono::seconds(timeBudgetSeconds);
}

// Gives an empty error while the context is still running. A stop token says only that the context
// ended, not why, so the time limit stored in the context is asked: if it has expired the answer
// is deadline exceeded, even if a cancel came as well. Without a stored limit every stop reads as
// a cancel.
errors::Error localStoreAnalyticsPrepareContextError(const ctx::Context& context) {
  if (!context.StopToken().stop_requested()) return {};
  if (const std::any* v = context.Value(kSapoolTimeLimitKey)) {
    if (const auto* limit = std::any_cast<std::shared_ptr<const ctx::TimeLimit>>(v);
        limit != nullptr && *limit && (*limit)->expired()) {
      return errors::WithCondition("context deadline exceeded", errors::Condition::DeadlineExceeded);
    }
  }
  return errors::WithCondition("context canceled", errors::Condition::Canceled);
}

// Stores the sink under its exact alias type, which is what the lookups cast to. A pool run later
// puts its own shared object under the same key in its derived context and forwards to this sink.
ctx::Context withLocalStoreAnalyticsPrepareWarnings(const ctx::Context& context,
                                                    LocalStoreAnalyticsPrepareWarningSink sink) {
  return context.WithValue(std::string(kSapoolWarningsKey), std::move(sink));
}

// Decides whether a failed shard may go into the state file for a later run. A cancel or an
// expired deadline counts as retryable, so work cut off by the time budget can be resumed;
// otherwise one link of the error chain must carry one of the listed reasons.
bool localStoreAnalyticsPrepareErrorRetryable(const errors::Error& err) {
  if (errors::Is(err, errors::Condition::Canceled) || errors::Is(err, errors::Condition::DeadlineExceeded)) return true;
  return sapoolAnyInChain(err, [](const errors::Error& e) {
    // Self looks at this one link only, since the walker already visits the deeper causes one by
    // one.
    const errors::Structured* s = e.Self();
    if (s == nullptr) return false;
    return s->Reason == reasons::kRpcError || s->Reason == reasons::kSourceTaskIncomplete || s->Reason == reasons::kGatewayTimeout ||
           s->Reason == reasons::kTransportError;
  });
}

// The match is deliberately exact: one dataset, full sync, and the same start and end in both
// windows. A run that covers more than the job does not count. A job from 1 March to exclusive 1
// April matches windows of 1 to 31 March only.
bool localStoreAnalyticsPrepareManifestMatchesJob(const LocalStoreAnalyticsPrepareJob& job,
                                                  const LocalStoreAnalyticsManifest& manifest) {
  if (manifest.Schema != localStoreAnalyticsManifestSchema || manifest.SyncMode != "full") return false;
  if (manifest.Datasets.size() != 1) return false;
  const std::string end = sapoolInclusiveEnd(job.EndExclusive);
  // Without this, a job whose end date does not parse would match a manifest whose end date is
  // empty.
  if (end.empty()) return false;
  const auto& d = manifest.Datasets.front();
  auto windowIs = [&](const LocalStoreAnalyticsRequestedWindow& w) {
    return w.StartDate.has_value() && *w.StartDate == job.Start && w.EndDate == end;
  };
  return d.Dataset == job.SourceDataset && windowIs(d.EffectiveFetchWindow) && windowIs(manifest.RequestedWindow);
}

namespace {

// Removes one run directory directly below the collect directory, never
// through a link. Best effort: what stays is only litter.
void sapoolRemoveRunDirectory(const LocalStoreAnalyticsWorkspace& workspace, std::string_view collectDir,
                              std::string_view runDir) {
  auto collect = workspace.resolveRelative(collectDir, "prepare collect directory", PathPresence::Optional);
  if (!collect) return;
  const std::string prefix = collect->Relative + "/";
  // The run must lie strictly below the collect directory, so the collect directory itself can
  // never be the target. With the prefix out/collect/, the path out/collect/r1 leaves the name r1,
  // while the next check refuses out/collect/a/b and dot names.
  if (runDir.size() <= prefix.size() || runDir.substr(0, prefix.size()) != prefix) return;
  const std::string name(runDir.substr(prefix.size()));
  if (name.find('/') != std::string::npos || name == "." || name == "..") return;
  const sapoolfs::path target = sapoolfs::path(collect->Absolute) / name;
  std::error_code ec;
  // symlink_status describes the entry itself, so a link to a directory is not of type directory
  // and is left alone. Errors here and in the removal are dropped, as callers do not depend on the
  // outcome.
  if (sapoolfs::symlink_status(target, ec).type() != sapoolfs::file_type::directory) return;
  sapoolfs::remove_all(target, ec);
}

// After a job's bundle was built from run `keep`, every other collect run
// of the same job is superseded: the checkpoint search would only ever find
// `keep` (the newest ready one) or a run older than it.
void sapoolRemoveSupersededRuns(const LocalStoreAnalyticsWorkspace& workspace, std::string_view collectDir,
                                const LocalStoreAnalyticsPrepareJob& job, std::string_view keep) {
  auto collect = workspace.resolveRelative(collectDir, "prepare collect directory", PathPresence::Optional);
  if (!collect) return;
  std::error_code ec;
  // Names are gathered before anything is removed, because changing a directory while iterating
  // over it leaves open which entries the iterator still reports.
  std::vector<std::string> names;
  for (sapoolfs::directory_iterator it(collect->Absolute, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->symlink_status(typeError).type() == sapoolfs::file_type::directory) {
      names.push_back(it->path().filename().string());
    }
  }
  for (const auto& name : names) {
    const std::string relative = collect->Relative + "/" + name;
    // A plain string comparison: `keep` must be the workspace-relative run directory, without a
    // manifest name or a trailing slash, or the run just built from would be removed too.
    if (relative == keep) continue;
    bool ours = false;
    // The first manifest that exists decides, with the final one ahead of the partial one. If it
    // cannot be read or belongs to another job, the directory stays. This matters because other
    // workers keep their runs in the same collect directory.
    for (const char* file : {"manifest.json", "manifest.partial.json"}) {
      const std::string path = (sapoolfs::path(collect->Absolute) / name / file).string();
      std::error_code existsError;
      if (!sapoolfs::exists(path, existsError)) continue;
      auto manifest = readLocalStoreAnalyticsManifest(path);
      if (manifest && localStoreAnalyticsPrepareManifestMatchesJob(job, *manifest)) ours = true;
      break;
    }
    if (ours) sapoolRemoveRunDirectory(workspace, collectDir, relative);
  }
}

}  // namespace

// Finds the run a job can continue from. An empty checkpoint means there is nothing to resume and
// is not an error; errors are kept for directories or files that could not be inspected.
// Unreadable manifests become warnings if the caller passes a list for them.
std::expected<LocalStoreAnalyticsPrepareCheckpoint, errors::Error> findLocalStoreAnalyticsPrepareCheckpoint(
    const LocalStoreAnalyticsWorkspace& workspace, std::string_view collectDir, const LocalStoreAnalyticsPrepareJob& job,
    std::vector<std::string>* warnings) {
  auto dir = workspace.resolveRelative(collectDir, "prepare collect directory", PathPresence::Optional);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  sapoolfs::directory_iterator it(dir->Absolute, ec);
  // The collect directory does not exist before the first run, so its absence means no checkpoint.
  if (ec == std::errc::no_such_file_or_directory) return LocalStoreAnalyticsPrepareCheckpoint{};
  if (ec) {
    return std::unexpected(
        errors::Wrapf("read prepare collect directory", errors::FromErrno("open", dir->Absolute, ec.value())));
  }
  std::vector<std::string> names;
  // A failed increment turns the iterator into the end iterator, so the loop just stops. The check
  // of `ec` after it keeps a listing that broke off halfway from passing as complete.
  for (; it != sapoolfs::directory_iterator(); it.increment(ec)) {
    std::error_code typeError;
    // Links are not followed: a run directory is always a real one.
    if (it->symlink_status(typeError).type() == sapoolfs::file_type::directory) {
      names.push_back(it->path().filename().string());
    }
  }
  if (ec) {
    return std::unexpected(
        errors::Wrapf("read prepare collect directory", errors::FromErrno("read", dir->Absolute, ec.value())));
  }
  // Sorted by name, greatest first, so "newest" rests on run directory names that sort by time.
  std::sort(names.begin(), names.end(), std::greater<>());

  for (const auto& name : names) {
    // Within a run the final manifest is tried before the partial one, but the order of the runs
    // comes first: a newer pending run is taken ahead of an older ready one. A manifest that does
    // not qualify only moves the search on.
    for (const auto& [file, final] : {std::pair<std::string_view, bool>{"manifest.json", true},
                                      std::pair<std::string_view, bool>{"manifest.partial.json", false}}) {
      const std::string absolute = (sapoolfs::path(dir->Absolute) / name / file).string();
      auto exists = sapoolFileExists(absolute);
      if (!exists) return std::unexpected(exists.error());
      if (!*exists) continue;
      auto manifest = readLocalStoreAnalyticsManifest(absolute);
      if (!manifest) {
        // A stray or broken run directory of any job must not block this one.
        if (warnings != nullptr) {
          warnings->push_back(fmt::format("warning: local-store-analytics prepare skipped unreadable collect manifest "
                                          "{}/{}/{}: {}",
                                          dir->Relative, name, file, manifest.error().Text()));
        }
        continue;
      }
      if (!localStoreAnalyticsPrepareManifestMatchesJob(job, *manifest)) continue;
      // File and status must agree: manifest.json counts only when ready, manifest.partial.json
      // only when pending. Final then tells the caller whether to build at once or to resume
      // collecting.
      const bool usable = final ? manifest->Status == "ready" : manifest->Status == "pending";
      if (!usable) continue;
      auto resolved = workspace.resolveRelative(fmt::format("{}/{}/{}", dir->Relative, name, file),
                                                "prepare checkpoint manifest", PathPresence::Required);
      if (!resolved) return std::unexpected(resolved.error());
      return LocalStoreAnalyticsPrepareCheckpoint{resolved->Absolute, resolved->Relative, final};
    }
  }
  return LocalStoreAnalyticsPrepareCheckpoint{};
}

// Makes a single attempt at a job. A ready checkpoint goes straight to building the part, a
// pending one is resumed, and with none a new collect run starts. Collect runs are cleaned up only
// after a build succeeded or when a run ended in a state that the search never picks.
std::expected<LocalStoreAnalyticsPrepareResult, errors::Error> runLocalStoreAnalyticsPrepareJob(
    const ctx::Context& context, const LocalStoreAnalyticsWorkspace& workspace, const LocalStoreAnalyticsPrepareJob& job,
    const LocalStoreAnalyticsPrepareOptions& options, const LocalStoreAnalyticsPlannerDeps& deps) {
  auto dirs = sapoolJobDirs(workspace, options, job);
  if (!dirs) return std::unexpected(dirs.error());
  std::vector<std::string> warnings;
  auto checkpoint = findLocalStoreAnalyticsPrepareCheckpoint(workspace, dirs->Collect, job, &warnings);
  // Sent before the checkpoint error is looked at, so warnings gathered up to a failed search are
  // still seen.
  for (const auto& w : warnings) sapoolWarn(context, w);
  if (!checkpoint) return std::unexpected(checkpoint.error());

  if (!checkpoint->AbsolutePath.empty() && checkpoint->Final) {
    auto built = buildLocalStoreAnalyticsBundleFromManifestForNamespace(workspace, checkpoint->AbsolutePath,
                                                                        checkpoint->RelativePath, dirs->Part,
                                                                        options.ProviderVersion, options.Namespace);
    if (!built) return std::unexpected(built.error());
    auto checked = validateLocalStoreAnalyticsPreparePart(workspace, *built);
    if (checked) {
      // Cuts off the file name to get the run directory: out/collect/r1/manifest.json becomes
      // out/collect/r1, the form that the clean-up compares against.
      const auto slash = checkpoint->RelativePath.rfind('/');
      if (slash != std::string::npos) {
        sapoolRemoveSupersededRuns(workspace, dirs->Collect, job, checkpoint->RelativePath.substr(0, slash));
      }
      return built;
    }
    // Only a stale part leads to a new collection; any other validation error ends the attempt.
    // The checkpoint is then reset to empty, since otherwise the ready manifest would be handed
    // over as one to resume.
    if (sapoolSubreason(checked.error()) != "prepare_part_stale") return std::unexpected(checked.error());
    *checkpoint = LocalStoreAnalyticsPrepareCheckpoint{};
  }

  auto prepared = prepareLocalStoreAnalyticsRun(deps, sapoolCollectOptions(workspace, *dirs, job, *checkpoint));
  if (!prepared) return std::unexpected(prepared.error());
  LocalStoreAnalyticsCollectRun run = std::move(*prepared);
  // Copied before the run is executed, so that the clean-up below names the directory the run
  // started with.
  const std::string runDir = run.Manifest.WorkspaceBinding.RunDir;
  auto executed = executeLocalStoreAnalyticsRun(context, run, deps);
  // Only a ready run and a pending one are ever found again; any other
  // ending leaves a run directory nothing reads.
  if (run.Manifest.Status != "ready" && run.Manifest.Status != "pending") {
    sapoolRemoveRunDirectory(workspace, dirs->Collect, runDir);
  }
  if (!executed) return std::unexpected(executed.error());
  // Execution can succeed and still leave the run pending. That is reported as a failed attempt,
  // because there is no ready manifest to build from.
  if (run.Manifest.Status != "ready") {
    return std::unexpected(sapoolFail("collection did not reach ready", "prepare_collection_incomplete"));
  }
  auto built = buildLocalStoreAnalyticsBundleFromManifestForNamespace(
      workspace, run.ManifestPath, run.ManifestRelativePath, dirs->Part, options.ProviderVersion, options.Namespace);
  // Older runs go only once the new part is built; after a failed build they are all still there.
  // The new part is not validated here, as the retry loop validates each result it gets.
  if (built) sapoolRemoveSupersededRuns(workspace, dirs->Collect, job, runDir);
  return built;
}

std::expected<LocalStoreAnalyticsPrepareResult, errors::Error> retryLocalStoreAnalyticsPrepareJob(
    const ctx::Context& context, const LocalStoreAnalyticsWorkspace& workspace, std::int64_t jobRetries,
    const LocalStoreAnalyticsPrepareAttempt& attempt) {
  // The first attempt is not a retry: 2 retries mean 3 attempts, and zero or a negative number
  // means one. Any kind of failure leads to the next attempt; sorting errors into retryable and
  // terminal happens later, when the run is summed up.
  const std::int64_t attempts = std::max<std::int64_t>(jobRetries, 0) + 1;
  errors::Error last;
  for (std::int64_t n = 0; n < attempts; ++n) {
    // Checked before each attempt. Once the context has ended, its own error replaces the one from
    // the previous attempt, which later marks the shard as retryable.
    if (errors::Error ended = localStoreAnalyticsPrepareContextError(context)) return std::unexpected(ended);
    auto result = attempt(context);
    if (!result) {
      last = result.error();
      continue;
    }
    // A result without a bundle path counts as a failed attempt, since there would be nothing to
    // validate or combine.
    if (result->BundlePath.empty()) {
      last = sapoolFail("prepare shard did not produce a bundle", "prepare_part_bundle_missing");
      continue;
    }
    auto checked = validateLocalStoreAnalyticsPreparePart(workspace, *result);
    if (checked) return result;
    last = checked.error();
  }
  // At least one attempt has run by now, so `last` holds the error of the final one.
  return std::unexpected(last);
}

std::expected<LocalStoreAnalyticsPrepareResult, errors::Error> runLocalStoreAnalyticsPrepareJobWithRetry(
    const ctx::Context& context, const LocalStoreAnalyticsWorkspace& workspace, const LocalStoreAnalyticsPrepareJob& job,
    const LocalStoreAnalyticsPrepareOptions& options, const LocalStoreAnalyticsPlannerDeps& deps) {
  // Every attempt runs the whole job again, including the checkpoint search, so a retry picks up
  // the pending or ready run that the previous attempt left behind.
  return retryLocalStoreAnalyticsPrepareJob(context, workspace, options.JobRetries, [&](const ctx::Context& c) {
    return runLocalStoreAnalyticsPrepareJob(c, workspace, job, options, deps);
  });
}

// Runs the jobs and returns after all workers have been joined. Slots are addressed by job.Index,
// not by position in the list. A job that never started keeps a false Started flag, an empty
// result and an empty error, which is how the caller recognises it.
LocalStoreAnalyticsPreparePoolSlots runLocalStoreAnalyticsPreparePool(
    const ctx::Context& runContext, const std::vector<LocalStoreAnalyticsPrepareJob>& jobs, std::int64_t maxParallel,
    const std::map<std::int64_t, LocalStoreAnalyticsPrepareShardState>& carriedOver,
    const LocalStoreAnalyticsPrepareJobRunner& runner) {
  LocalStoreAnalyticsPreparePoolSlots slots;
  std::size_t size = 0;
  // Sized by the highest index, not by the number of jobs: indexes 0, 2 and 5 need 6 slots. A
  // negative index counts as 0 here and is never handed out below.
  for (const auto& job : jobs) size = std::max(size, static_cast<std::size_t>(std::max<std::int64_t>(job.Index, 0)) + 1);
  slots.Results.resize(size);
  slots.Errors.resize(size);
  slots.Started.resize(size, false);
  // Shards finished in an earlier run are entered as started and ready, so the caller treats their
  // parts like new ones. Indexes outside the slots are ignored. The hand-out loop skips the same
  // indexes.
  for (const auto& [index, shard] : carriedOver) {
    if (index < 0 || static_cast<std::size_t>(index) >= size) continue;
    const auto i = static_cast<std::size_t>(index);
    slots.Started[i] = true;
    slots.Results[i].Status = "ready";
    slots.Results[i].BundlePath = shard.BundlePath;
    slots.Results[i].Datasets = shard.Datasets;
  }

  std::mutex slotsMu;  // the one lock over the three lists

  // The hand-off holds no jobs: `offered` is set only while the calling task
  // waits for a free worker to take it.
  std::mutex handMu;
  // The _any variant is needed because the calling thread waits with a stop token, which the plain
  // condition variable does not support.
  std::condition_variable_any handCv;
  std::optional<std::size_t> offered;
  bool closed = false;

  auto worker = [&] {
    for (;;) {
      std::size_t position = 0;
      {
        std::unique_lock lock(handMu);
        // Workers sleep until there is an offer or the pool closes. An offer is looked at first,
        // so a worker leaves only when nothing is on offer.
        handCv.wait(lock, [&] { return offered.has_value() || closed; });
        if (!offered) return;
        position = *offered;
        offered.reset();
      }
      // Tells the calling thread that the offer was taken. It has to be notify_all: idle workers
      // wait on the same variable, and a single wake-up could go to one of them instead.
      handCv.notify_all();
      // The context may end between the hand-off and this point. The job is then dropped before
      // its Started flag is set, so it still counts as not started.
      if (runContext.StopToken().stop_requested()) continue;
      const auto& job = jobs[position];
      const auto i = static_cast<std::size_t>(job.Index);
      {
        std::lock_guard lock(slotsMu);
        slots.Started[i] = true;
      }
      std::expected<LocalStoreAnalyticsPrepareResult, errors::Error> result;
      try {
        result = runner(runContext, job);
      } catch (const std::exception& e) {
        // A throw would end the process from a worker thread.
        result = std::unexpected(errors::New(fmt::format("prepare shard failed: {}", e.what())));
      }
      // Taken only after the runner has returned; holding it during the job would make the workers
      // run one after another.
      std::lock_guard lock(slotsMu);
      if (result) {
        slots.Results[i] = std::move(*result);
      } else {
        slots.Errors[i] = result.error();
      }
    }
  };

  // At least 1 and at most 5 workers, and never more than there are jobs: a setting of 0 gives 1,
  // 8 gives 5, and 5 with two jobs gives 2. Without jobs no worker starts and the loop below has
  // nothing to wait for.
  const std::int64_t parallel = std::clamp<std::int64_t>(maxParallel, 1, 5);
  const auto workerCount = std::min<std::size_t>(jobs.size(), static_cast<std::size_t>(parallel));
  {
    // The worker refers to the locals above by reference, so the threads must end before those do;
    // this inner block joins them first. They finish through `closed`, not through the stop
    // request of jthread, which the worker does not take.
    std::vector<std::jthread> workers;
    workers.reserve(workerCount);
    for (std::size_t w = 0; w < workerCount; ++w) workers.emplace_back(worker);

    const std::stop_token stop = runContext.StopToken();
    for (std::size_t position = 0; position < jobs.size(); ++position) {
      if (jobs[position].Index < 0 || carriedOver.contains(jobs[position].Index)) continue;
      if (stop.stop_requested()) break;
      std::unique_lock lock(handMu);
      offered = position;
      handCv.notify_all();
      // Waits until a worker has taken the offer, so at most one job is on offer and none queues
      // up. A stop request also ends the wait, possibly with the offer still in place.
      handCv.wait(lock, stop, [&] { return !offered.has_value(); });
      // The lock is held again here, so no worker can take the offer between this check and the
      // reset.
      if (offered) {
        // The run context ended before a worker was free: nothing more starts.
        offered.reset();
        break;
      }
    }
    {
      std::lock_guard lock(handMu);
      // Set under the mutex so that a worker cannot test the old value, miss the notification and
      // then sleep forever.
      closed = true;
    }
    handCv.notify_all();
  }  // joins every worker
  return slots;
}

// Runs the pool and turns its slots into one result. Failures of single jobs are reported through
// the status and the failure list. An error is returned only for a link in the output path, a
// state file that could not be written, or parts that could not be combined.
std::expected<LocalStoreAnalyticsPrepareResult, errors::Error> runLocalStoreAnalyticsPrepareJobsWith(
    const ctx::Context& context, const LocalStoreAnalyticsWorkspace& workspace,
    const LocalStoreAnalyticsPrepareOptions& options, const LocalStoreAnalyticsPlannerDeps& deps,
    const LocalStoreAnalyticsDataPlan& plan, const LocalStoreAnalyticsPrepareJobList& jobs,
    const LocalStoreAnalyticsPrepareRunInputs& inputs, const LocalStoreAnalyticsPrepareJobRunner& runner) {
  // A link at the output directory or the ones every shard writes into is the
  // caller's to remove, not a source failure of each shard.
  if (auto out = workspace.resolveRelative(options.OutputDir, "--output-dir", PathPresence::Optional)) {
    // Only a link that leaves the workspace stops the run here. Other errors in resolving the
    // directories pass, and come up again in the jobs that need them.
    for (const std::string& dir : {out->Relative, out->Relative + "/parts", out->Relative + "/collect"}) {
      auto resolved = workspace.resolveRelative(dir, "--output-dir", PathPresence::Optional);
      if (!resolved) {
        const errors::Structured* why = resolved.error().Find();
        if (why != nullptr && why->Subreason == "workspace_symlink_escape") return std::unexpected(resolved.error());
      }
    }
  } else if (const errors::Structured* why = out.error().Find();
             why != nullptr && why->Subreason == "workspace_symlink_escape") {
    return std::unexpected(out.error());
  }
  const auto budget = localStoreAnalyticsPrepareDeadline(options.TimeBudgetSeconds);
  LocalStoreAnalyticsPreparePoolSlots slots;
  {
    // The limit is also put into the context it creates, so that a job can later tell an expired
    // deadline from a cancel.
    auto limit = std::make_shared<const ctx::TimeLimit>(context, budget);
    auto warnings = std::make_shared<SapoolWarnings>();
    if (const std::any* v = context.Value(kSapoolWarningsKey)) {
      // One object per pool run wraps the caller's sink, which makes deduplication span all jobs
      // of the run. If the context holds no plain sink, warnings go to stderr.
      if (const auto* sink = std::any_cast<LocalStoreAnalyticsPrepareWarningSink>(v)) warnings->sink = *sink;
    }
    const ctx::Context runContext = limit->context()
                                        .WithValue(std::string(kSapoolTimeLimitKey), limit)
                                        .WithValue(std::string(kSapoolWarningsKey), warnings);
    slots = runLocalStoreAnalyticsPreparePool(runContext, jobs.Jobs, options.MaxParallel, inputs.CarriedOver, runner);
  }  // the deadline ends with the pool

  const std::set<std::string> selected(jobs.SelectedIDs.begin(), jobs.SelectedIDs.end());
  std::vector<LocalStoreAnalyticsPrepareJobFailure> failures;
  std::set<std::string> prepared;
  std::vector<LocalStoreAnalyticsPrepareResult> successful;
  for (const auto& job : jobs.Jobs) {
    if (job.Index < 0 || static_cast<std::size_t>(job.Index) >= slots.Results.size()) continue;
    const auto i = static_cast<std::size_t>(job.Index);
    auto expected = localStoreAnalyticsLogicalDatasetIDsForSource(job.SourceDataset, jobs.SelectedIDs, plan);
    // A reference on purpose: a part that fails validation below writes its error back into the
    // slot, where the loop over the remaining shards and the list of completed shards will see it.
    errors::Error& err = slots.Errors[i];
    const auto& result = slots.Results[i];
    // Carried-over parts pass through this check as well, so one that is no longer valid turns
    // into a failure instead of being combined.
    if (!err && !result.BundlePath.empty()) {
      if (auto checked = validateLocalStoreAnalyticsPreparePart(workspace, result); !checked) err = checked.error();
    }
    if (err) {
      failures.push_back(sapoolFailure(job, std::move(expected), err));
      continue;
    }
    // No error and no bundle means the job never started. That is no failure; it is covered by the
    // remaining shards.
    if (result.BundlePath.empty()) continue;
    const auto delivered = localStoreAnalyticsWantedDatasetIDs(result.Datasets, selected);
    prepared.insert(delivered.begin(), delivered.end());
    std::vector<std::string> missing;
    for (const auto& id : expected) {
      if (std::find(delivered.begin(), delivered.end(), id) == delivered.end()) missing.push_back(id);
    }
    // An incomplete part is listed as a failure and still added to the successful ones below, so
    // the datasets it did deliver are used. `missing` may be empty if only the status says
    // partial.
    if (!missing.empty() || result.Status == "partial") {
      failures.push_back(sapoolFailure(job, std::move(missing), sapoolCoverageIncomplete()));
    }
    if (!result.Datasets.empty()) successful.push_back(result);
  }
  const std::vector<std::string> preparedIDs(prepared.begin(), prepared.end());
  // `runDatasets` adds the IDs that were ready beforehand and is what gets reported; `preparedIDs`
  // holds only what the parts of this run delivered and is what the combine step receives.
  const auto runDatasets = localStoreAnalyticsMergeDatasetIDs({inputs.ReadyIDs, preparedIDs});

  auto remaining = localStoreAnalyticsRemainingPrepareShards(jobs.Jobs, slots.Started, jobs.SelectedIDs, plan);
  // A single terminal failure rules out the resume path for the whole run, even if other shards
  // could still be continued.
  bool terminal = false;
  for (const auto& job : jobs.Jobs) {
    if (job.Index < 0 || static_cast<std::size_t>(job.Index) >= slots.Errors.size()) continue;
    const errors::Error& err = slots.Errors[static_cast<std::size_t>(job.Index)];
    if (!err) continue;
    // The shard is identified by source and window, not by index. A shard listed in FailedBefore
    // is not queued again even for a retryable error, which keeps a permanently failing source
    // from being resumed without end.
    const bool failedBefore = inputs.FailedBefore.contains({job.SourceDataset, job.Start, job.EndExclusive});
    if (localStoreAnalyticsPrepareErrorRetryable(err) && !failedBefore) {
      LocalStoreAnalyticsPrepareShardState shard;
      shard.SourceDataset = job.SourceDataset;
      shard.Datasets = localStoreAnalyticsLogicalDatasetIDsForSource(job.SourceDataset, jobs.SelectedIDs, plan);
      shard.Start = job.Start;
      shard.EndExclusive = job.EndExclusive;
      shard.Index = job.Index;
      remaining.push_back(std::move(shard));
    } else {
      terminal = true;
    }
  }

  LocalStoreAnalyticsPrepareResult out;
  // The state file is written only when something is left to do and nothing failed for good. In
  // all other cases the run ends with what it has.
  if (!terminal && !remaining.empty()) {
    const auto completed = localStoreAnalyticsCompletedPrepareShards(jobs.Jobs, slots.Results, slots.Errors,
                                                                     slots.Started, jobs.SelectedIDs, plan);
    auto written = writeLocalStoreAnalyticsPrepareState(workspace, completed, remaining, failures, options, plan,
                                                        deps.Now ? deps.Now() : std::chrono::system_clock::now());
    if (!written) return std::unexpected(written.error());
    out.Status = "in_progress";
    out.StatePath = written->Path;
    out.ResumeCommand = written->ResumeCommand;
    out.ResumeArgv = localStoreAnalyticsPrepareResumeArgv(written->Path, options);
    out.Datasets = runDatasets;
    out.CompletedShards = completed;
    out.RemainingShards = std::move(remaining);
    // The list is copied first and moved on the next line; in the reverse order FailedShards would
    // be filled from a moved-from list.
    out.FailedShards = failures;
    out.Failures = std::move(failures);
    return out;
  }
  // The run counts as failed only if no dataset is available at all. With IDs that were ready
  // beforehand, or any part delivered, it is partial at worst.
  if (!failures.empty() && runDatasets.empty()) {
    out.Status = "failed";
    out.Failures = std::move(failures);
    return out;
  }
  if (!successful.empty()) {
    auto combined = combineLocalStoreAnalyticsPrepareResults(workspace, successful, options.OutputDir,
                                                             options.ProviderVersion, preparedIDs, plan);
    if (!combined) return std::unexpected(combined.error());
    // This replaces `out` as a whole, so the dataset list and the failures must be set afterwards.
    // The status from the combine step stands unless there are failures.
    out = std::move(*combined);
    out.Datasets = runDatasets;
    if (!failures.empty()) {
      out.Status = "partial";
      out.Failures = std::move(failures);
    }
    return out;
  }
  // Reached when there is no part to combine. For example, the only job fails for good while one
  // ID was ready beforehand: the result is partial, with that ID and the failure.
  out.Status = "partial";
  out.Datasets = runDatasets;
  out.Failures = std::move(failures);
  return out;
}

std::expected<LocalStoreAnalyticsPrepareResult, errors::Error> runLocalStoreAnalyticsPrepareJobs(
    const ctx::Context& context, const LocalStoreAnalyticsWorkspace& workspace,
    const LocalStoreAnalyticsPrepareOptions& options, const LocalStoreAnalyticsPlannerDeps& deps,
    const LocalStoreAnalyticsDataPlan& plan, const LocalStoreAnalyticsPrepareJobList& jobs,
    const LocalStoreAnalyticsPrepareRunInputs& inputs) {
  // Binds the real job runner. The lambda holds references to this call's arguments, which works
  // because the call returns only after the pool has joined its workers. Jobs get the pool's
  // context, which carries the deadline and the shared warnings, not the outer one.
  return runLocalStoreAnalyticsPrepareJobsWith(
      context, workspace, options, deps, plan, jobs, inputs,
      [&](const ctx::Context& runContext, const LocalStoreAnalyticsPrepareJob& job) {
        return runLocalStoreAnalyticsPrepareJobWithRetry(runContext, workspace, job, options, deps);
      });
}

}  // namespace sellbox::storeengine
