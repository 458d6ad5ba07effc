// `workflow local-store-analytics plan`: freezes a data requirement into a
// data plan at the output path, writes the host's coverage request beside
// it and prints the plan summary. Idempotent per requirement and as-of date;
// one plan per agent turn and output path through the turn guard.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>

#include "app/frame/annotations.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/storeanalytics/shared/command_output.hpp"
#include "app/storeanalytics/shared/flags.hpp"
#include "storeengine/atomic_files.hpp"
#include "storeengine/plans/data_plan.hpp"
#include "strutil/strutil.hpp"
#include "app/storeanalytics/group_cmd.hpp"
#include "storeengine/plans/plan_guard.hpp"
#include "storeengine/plans/requirement.hpp"
#include "storeengine/workspace.hpp"
#include "pathutils/pathutils.hpp"
#include "biztime/zone.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"

namespace sellbox::app::storeanalytics {

namespace fs = std::filesystem;

namespace {

// Workspace-relative fallback pair, used when the plan output is blank, cannot be resolved or lies
// outside the workspace. The round cleanup also deletes both files as leftovers.
constexpr std::string_view kSaplanDefaultRequest = ".sellbox_tmp/local-store-analytics/coverage-request.json";
constexpr std::string_view kSaplanDefaultAnswer = ".sellbox_tmp/local-store-analytics/coverage.json";
constexpr std::string_view kSaplanStoreDir = ".sellbox_tmp/local-store-analytics";
// Entries a new plan makes stale in its round directory. The cleanup warning spells out the same
// four names by hand, so a change here needs the same change there.
const std::vector<std::string>& saplanRoundNames() {
  static const std::vector<std::string> names{"coverage-request.json", "coverage.json", "prepare", "query_results"};
  return names;
}

std::string saplanSlashes(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// The plan output made absolute (relative forms join the workspace root).
std::string saplanAbsoluteOutput(const storeengine::LocalStoreAnalyticsWorkspace& ws, std::string_view output) {
  // Backslashes are converted before the absolute check, so "a\b\plan.json" is read as nested
  // directories. Normalising is purely textual: ".." is collapsed without looking at links, and
  // the result may still lie outside the root.
  const fs::path given(saplanSlashes(std::string(output)));
  if (given.is_absolute()) return given.lexically_normal().string();
  return (fs::path(ws.Root) / given).lexically_normal().string();
}

// The plan output resolved (links of its existing part followed), or
// nothing when that fails or it lies outside the workspace.
std::optional<std::string> saplanResolvedOutput(const storeengine::LocalStoreAnalyticsWorkspace& ws, std::string_view output) {
  if (output.empty()) return std::nullopt;
  auto resolved = storeengine::resolveLocalStoreAnalyticsPathPreservingTail(saplanAbsoluteOutput(ws, output));
  if (!resolved) return std::nullopt;
  // The check runs on the path after links are followed; on the textual path, a link inside the
  // workspace that points elsewhere would pass.
  if (!storeengine::localStoreAnalyticsPathWithin(*resolved, ws.Root)) return std::nullopt;
  return *resolved;
}

// Compares text only, without touching the disk. With root "/w", "/w/a/b" gives "a/b", "/w" itself
// gives "." and "/x" gives "../x"; an empty result means no relative form exists.
std::string saplanRelative(const fs::path& path, const std::string& root) {
  return fs::path(path).lexically_normal().lexically_relative(fs::path(root)).generic_string();
}

std::expected<void, errors::Error> saplanRemoveFile(const std::string& path) {
  // A file that is already gone counts as removed, so cleanup can be repeated.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(errors::FromErrno("remove", path, errno));
}

struct SaplanCoverageFile {
  std::string Absolute;
  std::string Relative;
};

// Writes only the request. The answer path is passed into the request as the place for the host's
// result, so both paths must come from the same pair.
std::expected<SaplanCoverageFile, errors::Error> saplanWriteCoverage(const storeengine::LocalStoreAnalyticsWorkspace& ws,
                                                                      const LocalStoreAnalyticsCoveragePaths& paths,
                                                                      const storeengine::LocalStoreAnalyticsDataPlan& plan) {
  auto target = ws.resolveRelative(paths.Request, "coverage request", storeengine::PathPresence::Optional);
  if (!target) return std::unexpected(target.error());
  const storeengine::LocalStoreAnalyticsCoverageRequest request =
      storeengine::buildLocalStoreAnalyticsCoverageRequestWithOutputPath(paths.Answer, plan);
  // The atomic write keeps a reader from seeing half a request.
  auto written = storeengine::writeLocalStoreAnalyticsJSONAtomic(target->Absolute, storeengine::localStoreAnalyticsCoverageRequestJSON(request));
  if (!written) return std::unexpected(errors::Wrapf("write local data coverage request", written.error()));
  return SaplanCoverageFile{target->Absolute, target->Relative};
}

// Shifts the UTC seconds by the zone's offset at that instant, then cuts to whole days. For
// 2025-06-10 17:00 UTC and an offset of 28800 seconds, the shifted time is 01:00 on 11 June,
// giving 2025-06-11.
std::string saplanToday(std::chrono::system_clock::time_point now, const biztime::Zone& zone) {
  using namespace std::chrono;
  const std::int64_t utc = duration_cast<seconds>(now.time_since_epoch()).count();
  const std::int64_t local = utc + zone.OffsetAt(utc);
  const sys_days day = floor<days>(sys_seconds{seconds{local}});
  return storeengine::formatLocalStoreAnalyticsDate(year_month_day{day});
}

struct SaplanFlags {
  std::string requirements;
  std::string workspaceRoot;
  std::string asOf;
};

// Hands over the full plan together with its summary, so the output file can hold the plan while
// the summary is what gets printed.
cobracmd::Result saplanPrint(cobracmd::Command& c, const std::string& output, const storeengine::LocalStoreAnalyticsDataPlan& plan) {
  const jsonstrict::Value summary =
      storeengine::localStoreAnalyticsDataPlanSummaryJSON(storeengine::summarizeLocalStoreAnalyticsDataPlan(output, plan));
  auto written = writeSuccessEnvelopeJSONWithOutputProjection(&c, storeengine::localStoreAnalyticsDataPlanJSON(plan), summary);
  if (!written) return std::unexpected(written.error());
  return {};
}

// Set when the file at the plan output may be replaced by this command's
// error envelope (a failed envelope, or unreadable inside the store dir).
struct SaplanRunState {
  std::string output;
  std::string absoluteOutput;
  bool mayReplace = false;
};

// The order matters: the requirement is read and hashed first, then the turn guard is consulted,
// then a file already at the output, and only then is a new plan made. The first two can finish
// the run early by reusing a frozen plan. Failures are returned as they occur, and `state` tells
// the caller what may happen to the output file.
cobracmd::Result saplanRun(cobracmd::Command& c, const SaplanFlags& flags,
                           const std::function<std::chrono::system_clock::time_point()>& now, SaplanRunState& state) {
  auto ws = storeengine::resolveLocalStoreAnalyticsWorkspace(flags.workspaceRoot);
  if (!ws) return std::unexpected(ws.error());
  auto reqPath = ws->resolveRelative(flags.requirements, "--requirements", storeengine::PathPresence::Required);
  if (!reqPath) return std::unexpected(reqPath.error());
  // Read through the opened descriptor, whose real path is checked, so a
  // link swapped in after the path check cannot lead outside the workspace.
  auto reqFD = storeengine::openLocalStoreAnalyticsWorkspaceFile(*ws, reqPath->Absolute, "--requirements", O_RDONLY);
  if (!reqFD) return std::unexpected(reqFD.error());
  auto reqBytes = pathutils::ReadDescriptor(pathutils::UniqueFd(*reqFD), reqPath->Absolute);
  if (!reqBytes) return std::unexpected(reqBytes.error());
  auto requirement = storeengine::decodeLocalStoreAnalyticsRequirement(*reqBytes);
  if (!requirement) return std::unexpected(requirement.error());

  std::string zoneName = strutil::Trim(requirement->Timezone);
  // The effective zone name goes into both the date and the hash below, so a blank field is
  // treated as the default zone in both places.
  if (zoneName.empty()) zoneName = std::string(storeengine::localStoreAnalyticsDefaultTimezone);
  std::string asOf = strutil::Trim(flags.asOf);
  // The zone is loaded only when today's date has to be worked out; a given date is used after
  // trimming.
  if (asOf.empty()) {
    auto zone = biztime::LoadZone(zoneName);
    if (!zone) {
      return std::unexpected(storeengine::invalidLocalStoreAnalyticsRequirement("timezone is invalid", "requirement_timezone_invalid"));
    }
    // An empty clock function means the system clock; tests pass their own.
    asOf = saplanToday(now ? now() : std::chrono::system_clock::now(), *zone);
  }
  auto reqHash = storeengine::hashLocalStoreAnalyticsRequirement(*requirement, zoneName);
  if (!reqHash) return std::unexpected(reqHash.error());

  // Taken before the bind below, which may rewrite the flag to an absolute path. The later steps
  // and the summary therefore work with the path as the user gave it.
  const std::string output = commandOutputPath(&c);
  state.output = output;
  // Run looks at this path after a failure, so it is stored before the steps that can refuse to
  // overwrite a file.
  if (!output.empty()) state.absoluteOutput = saplanAbsoluteOutput(*ws, output);
  auto bound = localStoreAnalyticsBindCommandOutputToWorkspace(c, ws->Root, output);
  if (!bound) return std::unexpected(bound.error());

  const LocalStoreAnalyticsCoveragePaths coverage = localStoreAnalyticsCoveragePathsForPlanOutput(*ws, output);
  auto guardLoc = storeengine::localStoreAnalyticsTurnPlanGuardPath(*ws, output);
  if (!guardLoc) return std::unexpected(guardLoc.error());
  // Without a turn identity the guard steps are skipped, and only a plan already at the output can
  // hold the command to an earlier result.
  const bool turn = guardLoc->HasIdentity;

  if (turn) {
    auto guard = storeengine::readLocalStoreAnalyticsTurnPlanGuard(guardLoc->Path);
    if (!guard) return std::unexpected(guard.error());
    if (guard->has_value()) {
      // A repeat within the turn: same requirement and date must give the
      // same plan; the round's later outputs stay in place.
      const storeengine::LocalStoreAnalyticsTurnPlanGuard& g = **guard;
      auto verdict = storeengine::checkLocalStoreAnalyticsTurnPlanGuard(g, *reqHash, asOf);
      if (!verdict) return std::unexpected(verdict.error());
      // The plan is computed again from the requirement, not read from the output, so a repeat
      // works even when the file is gone.
      auto plan = storeengine::planLocalStoreAnalyticsRequirement(*requirement, asOf);
      if (!plan) return std::unexpected(plan.error());
      std::string frozenHash = g.PlanHash;
      // "attempted" means an earlier run recorded its start but not a plan hash. This run
      // completes the record with its own hash, so the comparison below can fail only for a guard
      // that already held one.
      if (g.Status == "attempted") {
        auto w = storeengine::writeLocalStoreAnalyticsTurnPlanGuard(guardLoc->Path, plan->RequirementHash, plan->AsOf,
                                                       plan->PlanHash);
        if (!w) return std::unexpected(w.error());
        frozenHash = plan->PlanHash;
      }
      if (plan->PlanHash != frozenHash) return std::unexpected(storeengine::localStoreAnalyticsPlanFrozenHashMismatchError());
      auto cov = saplanWriteCoverage(*ws, coverage, *plan);
      if (!cov) return std::unexpected(cov.error());
      return saplanPrint(c, output, *plan);
    }
  }

  if (!output.empty()) {
    const std::string absolute = saplanAbsoluteOutput(*ws, output);
    struct stat st {};
    // stat follows links. Only a missing file leads on to fresh planning; other errors, such as a
    // denied directory, end the run because it is unknown what would be overwritten.
    if (::stat(absolute.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::unexpected(errors::FromErrno("stat", absolute, errno));
    } else {
      auto existing = storeengine::readLocalStoreAnalyticsDataPlan(absolute);
      if (existing) {
        // Both parts must match. The same requirement with another date resolves to other periods,
        // so that file is refused too.
        if (existing->RequirementHash != *reqHash || existing->AsOf != asOf) {
          return std::unexpected(storeengine::invalidLocalStoreAnalyticsRequirement(
              "plan output already contains a frozen plan for a different requirement or as-of date",
              "plan_already_frozen"));
        }
        // Cleanup has to come before the coverage write, because coverage-request.json is one of
        // the names it deletes. Unlike the guarded repeat above, reusing a plan this way starts a
        // new round, so later outputs go.
        auto cleaned = cleanLocalStoreAnalyticsRoundArtifactsForPlan(*ws, output, &c.ErrOrStderr());
        if (!cleaned) return std::unexpected(cleaned.error());
        auto cov = saplanWriteCoverage(*ws, coverage, *existing);
        if (!cov) return std::unexpected(cov.error());
        // Binds the turn to the reused plan, so the next call in this turn takes the guarded path
        // and keeps the round's outputs.
        if (turn) {
          auto w = storeengine::writeLocalStoreAnalyticsTurnPlanGuard(guardLoc->Path, existing->RequirementHash, existing->AsOf,
                                                         existing->PlanHash);
          if (!w) return std::unexpected(w.error());
        }
        // The file is already the plan: leave it untouched, summary to stdout.
        c.Annotations[std::string(kPreserveSuccessfulOutput)] = "true";
        auto written = writeSuccessEnvelopeJSON(
            &c, storeengine::localStoreAnalyticsDataPlanSummaryJSON(storeengine::summarizeLocalStoreAnalyticsDataPlan(output, *existing)));
        if (!written) return std::unexpected(written.error());
        return {};
      }
      // A file that does not read as a plan may belong to the user. Unless it is a failed envelope
      // or sits in the store directory, the read error is returned and the file stays.
      if (!localStoreAnalyticsPlanOutputCanRegenerate(*ws, absolute)) return std::unexpected(existing.error());
      state.mayReplace = true;
    }
  }

  if (turn) {
    // Recorded before cleanup and planning, so if either fails or the process stops, a retry in
    // the same turn finds the attempt and is held to this requirement and date.
    auto w = storeengine::writeLocalStoreAnalyticsTurnPlanAttemptGuard(guardLoc->Path, *reqHash, asOf);
    if (!w) return std::unexpected(w.error());
  }
  // As above, this must precede the coverage write, or the new request would be deleted with the
  // old ones.
  auto cleaned = cleanLocalStoreAnalyticsRoundArtifactsForPlan(*ws, output, &c.ErrOrStderr());
  if (!cleaned) return std::unexpected(cleaned.error());
  auto plan = storeengine::planLocalStoreAnalyticsRequirement(*requirement, asOf);
  if (!plan) return std::unexpected(plan.error());
  if (turn) {
    auto w = storeengine::writeLocalStoreAnalyticsTurnPlanGuard(guardLoc->Path, plan->RequirementHash, plan->AsOf, plan->PlanHash);
    if (!w) return std::unexpected(w.error());
  }
  // If this write fails, the turn guard already holds the plan hash, and a repeat within the turn
  // writes the request again.
  auto cov = saplanWriteCoverage(*ws, coverage, *plan);
  if (!cov) return std::unexpected(cov.error());
  return saplanPrint(c, output, *plan);
}

}  // namespace

// Returns workspace-relative paths in the plan's own directory: "r/plan.json" gives
// "r/coverage-request.json" and "r/coverage.json". It does not fail; an unusable output yields the
// defaults.
LocalStoreAnalyticsCoveragePaths localStoreAnalyticsCoveragePathsForPlanOutput(
    const storeengine::LocalStoreAnalyticsWorkspace& workspace, std::string_view planOutputPath) {
  const LocalStoreAnalyticsCoveragePaths defaults{std::string(kSaplanDefaultRequest), std::string(kSaplanDefaultAnswer)};
  const std::string output = strutil::Trim(planOutputPath);
  const auto resolved = saplanResolvedOutput(workspace, output);
  if (!resolved) return defaults;
  const std::string rel = saplanRelative(fs::path(*resolved).parent_path(), workspace.Root);
  if (rel.empty() || rel.starts_with("..")) return defaults;
  // A plan directly in the root would otherwise get paths starting with "./".
  if (rel == ".") return {"coverage-request.json", "coverage.json"};
  return {rel + "/coverage-request.json", rel + "/coverage.json"};
}

bool localStoreAnalyticsRoundCleanupWouldRemove(const fs::path& directory, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    std::error_code ec;
    // The status is taken without following links, so a dangling link counts as present. An entry
    // whose status cannot be read is passed over; the answer only decides whether a warning is
    // printed.
    if (fs::symlink_status(directory / name, ec).type() != fs::file_type::not_found && !ec) return true;
  }
  return false;
}

// Deletes what earlier runs left for a round, so a new plan is not combined with old coverage or
// prepared data. A null `warnings` silences the message but not the deletion.
std::expected<void, errors::Error> cleanLocalStoreAnalyticsRoundArtifactsForPlan(
    const storeengine::LocalStoreAnalyticsWorkspace& workspace, std::string_view planOutputPath, std::ostream* warnings) {
  const std::string output = strutil::Trim(planOutputPath);
  const auto resolved = saplanResolvedOutput(workspace, output);
  if (!resolved) return {};
  const fs::path dir = fs::path(*resolved).parent_path();
  const std::string rel = saplanRelative(dir, workspace.Root);
  if (rel.empty()) return std::unexpected(errors::New("relative round directory of " + *resolved));
  // The trailing slash demands a directory below the store directory. For
  // ".sellbox_tmp/local-store-analytics/plan.json" the parent is the store directory itself, so
  // nothing is removed.
  if (!rel.starts_with(std::string(kSaplanStoreDir) + "/")) return {};

  const std::vector<std::string>& names = saplanRoundNames();
  if (warnings != nullptr && localStoreAnalyticsRoundCleanupWouldRemove(dir, names)) {
    *warnings << "warning: local-store-analytics plan is cleaning stale artifacts under " << rel << ": "
              << "coverage-request.json, coverage.json, prepare, query_results\n";
  }
  for (const std::string& name : names) {
    std::error_code ec;
    // Handles files and whole directories alike, and removes a link rather than its target. The
    // first real error stops the loop, with earlier names already gone.
    fs::remove_all(dir / name, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(errors::FromErrno("remove", (dir / name).string(), ec.value()));
    }
  }
  // A run without a round directory leaves its coverage files at the default location, where they
  // could be taken for this round's. Only these two go; other entries in the store directory stay.
  for (std::string_view stale : {kSaplanDefaultRequest, kSaplanDefaultAnswer}) {
    auto target = workspace.resolveRelative(stale, "stale local-store coverage artifact", storeengine::PathPresence::Optional);
    if (!target) return std::unexpected(target.error());
    if (fs::path(target->Absolute).parent_path() == dir) continue;
    auto removed = saplanRemoveFile(target->Absolute);
    if (!removed) return removed;
  }
  return {};
}

bool localStoreAnalyticsPlanOutputCanRegenerate(const storeengine::LocalStoreAnalyticsWorkspace& workspace,
                                                const fs::path& absolutePlanOutput) {
  if (localStoreAnalyticsFailedEnvelopeFile(absolutePlanOutput)) return true;
  const std::string rel = saplanRelative(absolutePlanOutput, workspace.Root);
  // The exact name or the name plus a slash is required, so a sibling such as
  // "local-store-analytics-other" does not match.
  return rel == kSaplanStoreDir || rel.starts_with(std::string(kSaplanStoreDir) + "/");
}

std::unique_ptr<cobracmd::Command> newLocalStoreAnalyticsPlanCommand(
    std::function<std::chrono::system_clock::time_point()> now) {
  // The flag set keeps raw pointers to these strings. The Run function holds a share of the
  // struct, which keeps them alive as long as the command can run.
  auto flags = std::make_shared<SaplanFlags>();
  auto cmd = newNoArgsCommand("plan", "Resolve a DataRequirement v1 into exact dates and coverage requirements");
  cmd->Flags().StringVar(&flags->requirements, "requirements", "", "",
                         "Workspace-relative DataRequirement v1 JSON file");
  cmd->Flags().StringVar(&flags->workspaceRoot, flagnames::kFlagWorkspaceRoot, "", "",
                         std::string(storeengine::kLocalStoreAnalyticsWorkspaceRootUsage));
  cmd->Flags().StringVar(&flags->asOf, "as-of", "", "",
                         "Planning date in requirement timezone (YYYY-MM-DD; defaults to today)");
  (void)cmd->MarkFlagRequired("requirements");
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    contract.Idempotent = true;
    contract.Constraints = {
        {"required", {"requirements", "workspace-root"}, "Requirements must be a workspace-relative DataRequirement v1 file."}};
    contract.OutputFields = {
        {"schema", "string", "Resolved data plan protocol version"},
        {"plan_hash", "string", "SHA-256 binding for plan-based prepare and downstream export"},
        {"datasets", "array", "Exact logical datasets in the frozen plan"},
        {"next_action", "string",
         "Next safe workflow step; for analysis-brief this points to plan-based prepare, not local_data_check_coverage"},
    };
    return contract;
  });
  cmd->Run = [flags, now = std::move(now)](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    SaplanRunState state;
    cobracmd::Result result = saplanRun(c, *flags, now, state);
    // Nothing needs protecting when no output was given, and a file marked replaceable may take
    // the error envelope.
    if (!result && !state.absoluteOutput.empty() && !state.mayReplace) {
      // A refusal must not put its error envelope over a plan (or any file
      // it refused to overwrite) already at the output path: the error goes
      // to standard output instead.
      std::error_code ec;
      // Looks at the entry without following links, so a dangling link is protected as well. A
      // failed envelope from an earlier run is left open to being overwritten by the new error.
      if (fs::exists(fs::symlink_status(state.absoluteOutput, ec)) &&
          !localStoreAnalyticsFailedEnvelopeFile(state.absoluteOutput)) {
        c.Annotations[std::string(kPreserveSuccessfulOutput)] = "true";
      }
    }
    return result;
  };
  return cmd;
}

}  // namespace sellbox::app::storeanalytics
