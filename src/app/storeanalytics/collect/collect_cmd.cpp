// The hidden local-store-analytics collect command: plans a full, incremental or resumed collection, runs it
// through the store engine and prints the manifest it reached. What is durable is the manifest on disk: a run
// that stops before ready (interrupted, no source runtime, still pending) records its manifest path and a resume
// command line that always waits, in the recovery context its error envelope carries.
#include "app/storeanalytics/collect/collect_cmd.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>

#include "app/frame/annotations.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/storeanalytics/shared/command_output.hpp"
#include "app/storeanalytics/shared/flags.hpp"
#include "app/storeanalytics/shared/reasons.hpp"
#include "storeengine/collect/collect_options.hpp"
#include "storeengine/collect/run_executor.hpp"
#include "storeengine/collect/run_preparation.hpp"
#include "storeengine/sources/source_invoker.hpp"
#include "storeengine/workspace.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "ctx/context.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::storeanalytics {

namespace {

using Json = nlohmann::ordered_json;

// Status value that ends the resume story. Code here compares against it to decide whether a run
// still has a resume argv, a recovery context and a `next_action` that is a command line rather
// than a sentence.
constexpr std::string_view kSacollectReady = "ready";
constexpr std::string_view kSacollectReadyNextAction =
    "Use the final manifest as the verified collection package or the next incremental base.";
// Tells a reader of the result that `next_action` is quoted for a POSIX shell and meant to be
// shown; `resume_argv` beside it carries the same arguments unquoted.
constexpr std::string_view kSacollectNextActionFormat = "posix_shell_display_only";

// The flags are read straight into the engine's options; they are
// validated when the command runs.
using SacollectFlags = storeengine::LocalStoreAnalyticsCollectOptions;

// Shared by the two ends that refuse a run short of ready: a planned run without a source runtime,
// and an executed run that is still pending. Reason is the same for both, so the subreason is what
// tells them apart.
errors::Error sacollectIncomplete(std::string message, std::string subreason, std::string action) {
  return errors::NewValidation(
      std::move(message), {errors::WithReason(reasons::kCollectionIncomplete), errors::WithSubreason(std::move(subreason)),
                           errors::WithActions({std::move(action)})});
}

// The command line that resumes the run, as a shell would take it.
std::string sacollectResumeLine(const storeengine::LocalStoreAnalyticsPreparedRun& run) {
  // Quotes argument by argument and joins with single blanks, so a root holding a blank stays one
  // shell word: `/tmp/my ws/it's` becomes `'/tmp/my ws/it'"'"'s'`. An empty argv gives an empty
  // string, which callers read as "nothing to resume".
  std::string out;
  for (const std::string& arg : localStoreAnalyticsResumeArgv(run)) {
    if (!out.empty()) out += ' ';
    out += localStoreAnalyticsPOSIXShellQuote(arg);
  }
  return out;
}

// What a run that ended before ready tells its caller. A page the source
// answered that the collector cannot use is the service's fault, not the
// caller's input: a shape or completeness refusal is an invalid answer
// (12), an explicit business failure the service's refusal (11), each with
// its cause in the message and the record's own reason in the details. A
// run stopped by a signal says to resume it. Anything else passes as it is.
errors::Error sacollectStopped(const errors::Error& err, const storeengine::LocalStoreAnalyticsPreparedRun& run,
                               bool stopRequested) {
  const errors::Structured* s = err.Find();
  // Without a structured record there is no reason to classify by, so the error goes back
  // untouched.
  if (s == nullptr) return err;
  const std::string resume = sacollectResumeLine(run);
  // The stop request is tested along with the record's reason and before the source reasons below.
  // A source refusal that arrives while a stop is pending therefore keeps its own reason and gets
  // the resume advice, instead of being rewritten as a service error.
  const bool interrupted = stopRequested || s->Reason == reasons::kRequestCanceled ||
                           s->Reason == reasons::kCliWaitCancelled;
  if (interrupted) {
    // A ready run or one without a manifest path has no command to offer, and the advice below
    // would end in nothing.
    if (resume.empty()) return err;
    // Works on a copy in which the hint and actions alone are replaced; reason, message and
    // details survive, so the caller still sees what stopped the run.
    errors::Structured record = *s;
    record.Hint.clear();
    record.Actions = {fmt::format(
        "The run was stopped before the collection finished; what it fetched is kept in error.manifest_path. "
        "Resume it with error.resume_argv: {}",
        resume)};
    return errors::FromStructured(std::move(record));
  }
  // Sorts the source reasons into two groups. `shape` later picks the invalid-response reason and
  // its wording, and what is left after the next check is a business refusal.
  const bool shape = s->Reason == reasons::kSourceContractInvalid || s->Reason == "source_completeness_invalid";
  const bool refused = s->Reason == reasons::kSourceBusinessFailure;
  if (!shape && !refused) return err;
  const std::string cause = strutil::Trim(s->Message);
  // Details can be missing or hold something other than an object, and nlohmann's string-key
  // `operator[]` throws on an array or a string. Starting from an empty object in those cases
  // keeps the two assignments below valid. Existing keys are kept, except that `cause` and
  // `source_reason` are overwritten.
  Json details = s->Details && s->Details->is_object() ? *s->Details : Json::object();
  details["cause"] = cause;
  details["source_reason"] = s->Reason;
  std::string action =
      shape ? "The service answered a page the collector cannot use (error.message says how); nothing of it was counted."
            : "The service refused a page of the collection (error.message says which source).";
  // Both wordings tell the caller to try again once the source recovers. With a manifest to
  // resume, the command line is spelled out in the text; without one, the advice is to repeat the
  // same command.
  action += resume.empty() ? " Run the same command again once the source answers normally; if it keeps answering "
                             "this way, report error.message to the MCP owner."
                           : fmt::format(" Resume with error.resume_argv once the source answers normally ({}); if "
                                         "it keeps answering this way, report error.message to the MCP owner.",
                                         resume);
  // The new error takes over the trimmed source message, while the original stays attached as its
  // cause. Options are collected in a local first because the subreason is optional.
  errors::Options options{errors::WithReason(shape ? reasons::kMcpInvalidResponse : reasons::kMcpUpstreamRejected),
                          errors::WithDetails(details), errors::WithActions({std::move(action)}),
                          errors::WithCause(err)};
  // A blank subreason is left off rather than attached as an empty value.
  if (const std::string subreason = errors::WrittenSubreason(*s); !strutil::Blank(subreason)) {
    options.push_back(errors::WithSubreason(subreason));
  }
  return errors::NewAPI(cause, options);
}

// Builds the `data` part of the success envelope. `Json` is the ordered variant, so the order of
// these assignments is the order in the printed object. Ready and pending runs share the first
// twelve keys; a run short of ready adds up to two more.
Json sacollectResultJSON(const storeengine::LocalStoreAnalyticsPreparedRun& run) {
  Json datasets = Json::array();
  // Names are taken from the plan, in plan order, not from the `--datasets` flag. They therefore
  // show what the run covers when it was resumed from a manifest.
  for (const auto& d : run.Plan.Datasets) datasets.push_back(d.Dataset);
  Json out = Json::object();
  out["status"] = run.Manifest.Status;
  out["sync_mode"] = run.Plan.SyncMode;
  out["run_id"] = run.Manifest.RunID;
  out["plan_hash"] = run.Plan.PlanHash;
  out["manifest_path"] = run.ManifestRelativePath;
  out["execution_plan_path"] = run.PlanRelativePath;
  out["datasets"] = std::move(datasets);
  out["resumed"] = run.Resumed;
  out["collection_started"] = run.CollectionStarted;
  out["source_complete"] = run.SourceComplete;
  out["task_complete"] = run.TaskComplete;
  out["next_action"] = localStoreAnalyticsCollectNextAction(run);
  // For a ready run `next_action` is a plain sentence, so neither a shell format nor an argv would
  // make sense.
  if (run.Manifest.Status != kSacollectReady) {
    out["next_action_format"] = std::string(kSacollectNextActionFormat);
    const std::vector<std::string> argv = localStoreAnalyticsResumeArgv(run);
    // When no argv can be built the key is absent, not an empty array.
    if (!argv.empty()) out["resume_argv"] = argv;
  }
  return out;
}

// The flag set is handed the addresses of the fields in `f`, so `f` has to live as long as the
// command can be parsed. The defaults given here are also what the tests expect the flags to
// report.
void sacollectRegisterFlags(cobracmd::Command& cmd, SacollectFlags& f) {
  cobracmd::FlagSet& flags = cmd.Flags();
  flags.StringVar(&f.SyncMode, "sync-mode", "", "", "Sync mode: full or incremental");
  flags.StringSliceVar(&f.Datasets, flagnames::kFlagDatasets, "", {"all"},
                       "Datasets to collect (comma-separated names or all)");
  flags.StringVar(&f.StartDate, "start-date", "", "", "Full collection start date (YYYY-MM-DD)");
  flags.StringVar(&f.EndDate, "end-date", "", "", "Collection end date (YYYY-MM-DD)");
  flags.StringVar(&f.BaseManifest, "base-manifest", "", "",
                  "Workspace-relative ready manifest used as the incremental base");
  flags.StringVar(&f.ResumeManifest, "resume-manifest", "", "",
                  "Workspace-relative planned, pending, or partial manifest to resume");
  // The registered default is 0 for both modes; nothing in this function applies the 2 that the
  // help text names for incremental runs.
  flags.Int64Var(&f.OverlapDays, "overlap-days", "", 0,
                 "Incremental overlap in days (default 2 for incremental; must be 0 for full)");
  flags.StringVar(&f.CompletionPolicy, "completion-policy", "", "wait", "Async completion policy: wait or detach");
  flags.DurationVar(&f.WaitTimeout, "wait-timeout", "", std::chrono::minutes{10}, "Maximum asynchronous wait duration");
  flags.StringVar(&f.WorkspaceRoot, flagnames::kFlagWorkspaceRoot, "", "",
                  std::string(storeengine::kLocalStoreAnalyticsWorkspaceRootUsage));
  flags.StringVar(&f.OutputDir, flagnames::kFlagOutputDir, "", ".sellbox_tmp/local-store-analytics",
                  "Workspace-relative collection output directory");
  flags.Int64Var(&f.MaxParallel, flagnames::kFlagMaxParallel, "", 1, "Source concurrency (currently frozen at 1)");
  flags.BoolVar(&f.RequireComplete, "require-complete", "", false, "Exit non-zero unless collection reaches ready");
  // Adds the shared `--format` and `--output` flags, with json as this command's default format.
  registerOutputFlagsWithDefault(cmd, "json");
}

// A description of the command, not its enforcement: the flag rules are checked when the run
// validates its options. A change to a flag rule, a result key or an exit code has to be repeated
// here, and the tests pin the order of the lists as well as their content.
StaticCommandContract sacollectContract() {
  StaticCommandContract contract;
  contract.Constraints = {
      {"mutually_exclusive",
       {"base-manifest", "resume-manifest"},
       "A new incremental run and a same-run resume are distinct operations."},
      {"conditional_required",
       {"sync-mode", "start-date", "end-date", "base-manifest"},
       "full requires start-date and end-date; incremental requires end-date and base-manifest."},
  };
  // Lists the union of the keys `sacollectResultJSON` can print. The last two,
  // `next_action_format` and `resume_argv`, are missing from a ready result.
  contract.OutputFields = {
      {"status", "string", "ready or pending; partial/failed execution exits non-zero"},
      {"sync_mode", "string", "Frozen full or incremental sync mode"},
      {"run_id", "string", "Unique local collection run identifier"},
      {"plan_hash", "string", "Deterministic plan hash excluding run id and timestamps"},
      {"manifest_path", "string", "Workspace-relative partial manifest path"},
      {"execution_plan_path", "string", "Workspace-relative immutable execution plan path"},
      {"collection_started", "boolean", "True after the verified source runtime starts"},
      {"datasets", "array", "Canonical datasets included in the run"},
      {"resumed", "boolean", "Whether this invocation resumed a persisted manifest"},
      {"source_complete", "boolean", "True only when every requested source is complete"},
      {"task_complete", "boolean", "True only when every asynchronous task is terminal-success"},
      {"next_action", "string", "POSIX-shell display-only resume command; use resume_argv for execution"},
      {"next_action_format", "string", "posix_shell_display_only for the human-readable next_action rendering"},
      {"resume_argv", "array", "Authoritative cross-platform argv for resuming a pending run"},
  };
  // 11 and 12 belong to the two reasons `sacollectStopped` hands out for a refused and an unusable
  // page.
  contract.ExitCodes = {
      {11, reasons::kMcpUpstreamRejected,
       "The service refused a page of the collection (its words in error.message); what came before is kept: resume "
       "with error.resume_argv once the source answers normally"},
      {12, reasons::kMcpInvalidResponse,
       "The service answered a page the collector cannot use (error.message says how); nothing of it was counted"},
      {33, reasons::kMissingRequiredParameter, "A flag the sync mode needs is missing (the message names it)"},
  };
  // The exits for an interrupted run are appended last, which gives the order 11, 12, 33, 130, 143
  // that the contract test compares.
  for (StaticExitCode& e : interruptedRunExits("what it fetched is kept in error.manifest_path; resume it with "
                                               "error.resume_argv")) {
    contract.ExitCodes.push_back(std::move(e));
  }
  return contract;
}

// Runs in a fixed order: clear old state, validate, prepare, check for a runtime, execute, finish.
// An error before preparation succeeds has no run behind it and so carries no recovery context;
// the later failures of the run itself store one where a manifest can be resumed.
cobracmd::Result sacollectRun(cobracmd::Command& c, const SacollectFlags& flags,
                              const storeengine::LocalStoreAnalyticsPlannerDeps& deps) {
  // A context left by an earlier run of this command object must not reach
  // this run's error envelope.
  c.Annotations.erase(std::string(kLocalStoreAnalyticsRecoveryContext));

  // Uses the injected clock when there is one, and the system clock otherwise.
  const auto now = deps.Now ? deps.Now() : std::chrono::system_clock::now();
  auto options = storeengine::validateLocalStoreAnalyticsCollectOptions(c, flags, now);
  if (!options) return std::unexpected(options.error());

  auto prepared = storeengine::prepareLocalStoreAnalyticsRun(deps, *options);
  if (!prepared) return std::unexpected(prepared.error());
  // Kept as one local object because execution works on it and both endings then read its status
  // and paths.
  storeengine::LocalStoreAnalyticsPreparedRun run = std::move(*prepared);

  // Tested after preparation on purpose: by then the plan and the partial manifest have been
  // written, so a run that cannot start can still be resumed later. Moving this check up would
  // leave nothing to resume.
  if (!deps.SourceInvoker) {
    return std::unexpected(localStoreAnalyticsCollectWithoutSourceRuntime(c, run, options->RequireComplete));
  }

  // Held in a local because its stop token is read again after a failure, to tell a run that was
  // asked to stop from one that failed by itself.
  const ctx::Context context = cli::CommandContext();
  auto executed = storeengine::executeLocalStoreAnalyticsRun(context, run, deps);
  if (!executed) {
    // The manifest is partial or pending on disk; the envelope names it.
    setLocalStoreAnalyticsRecoveryContext(&c, run);
    return std::unexpected(sacollectStopped(executed.error(), run, context.StopToken().stop_requested()));
  }
  return finishLocalStoreAnalyticsCollect(c, run, options->RequireComplete);
}

}  // namespace

// The flag storage is shared between the registered flags, which point into it, and the run
// callback, which holds the owning pointer. That keeps the addresses valid after this function
// returns. `deps` is captured by value, so the caller's object need not outlive the command.
std::unique_ptr<cobracmd::Command> newLocalStoreAnalyticsCollectCommand(const storeengine::LocalStoreAnalyticsPlannerDeps& deps) {
  auto flags = std::make_shared<SacollectFlags>();
  auto cmd = cobracmd::NewCommand("collect", "Collect full or incremental local store analytics source data");
  cmd->Hidden = true;
  cmd->ArgsRule = cobracmd::NoArgs();
  // One example per way to start: full, incremental, resume. The test splits this text at the
  // newlines and expects exactly three lines.
  cmd->Example =
      "sellbox workflow local-store-analytics collect --sync-mode full --datasets all --start-date 2026-06-01 "
      "--end-date 2026-06-07 --workspace-root <workspace-root> --require-complete --format json\n"
      "sellbox workflow local-store-analytics collect --sync-mode incremental --datasets all --base-manifest "
      ".sellbox_tmp/local-store-analytics/<last-ready-run>/manifest.json --end-date 2026-06-14 --overlap-days 2 "
      "--workspace-root <workspace-root> --require-complete --format json\n"
      "sellbox workflow local-store-analytics collect --resume-manifest "
      ".sellbox_tmp/local-store-analytics/<run-id>/manifest.partial.json --workspace-root <workspace-root> "
      "--require-complete --format json";
  sacollectRegisterFlags(*cmd, *flags);
  attachStaticContract(cmd.get(), sacollectContract);
  cmd->Run = [flags, deps](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return sacollectRun(c, *flags, deps);
  };
  return cmd;
}

// The single source for resuming a run: the shell line, the JSON result and the recovery context
// are all derived from it. Arguments are raw here; quoting is added just for display.
std::vector<std::string> localStoreAnalyticsResumeArgv(const storeengine::LocalStoreAnalyticsPreparedRun& run) {
  if (run.Manifest.Status == kSacollectReady || run.ManifestRelativePath.empty()) return {};
  std::vector<std::string> argv{"sellbox", "workflow", "local-store-analytics", "collect", "--resume-manifest",
                                run.ManifestRelativePath};
  // A missing root drops both the flag and its value, giving 10 arguments instead of 12, so that
  // `--workspace-root` cannot swallow the next flag as its value.
  if (!run.Workspace.Root.empty()) {
    argv.emplace_back("--workspace-root");
    argv.push_back(run.Workspace.Root);
  }
  // A resume always waits, whatever policy started the run.
  for (const char* tail : {"--completion-policy", "wait", "--format", "json"}) argv.emplace_back(tail);
  return argv;
}

// Gives one of three results: the fixed sentence for a ready run, the quoted command line for a
// resumable one, or an empty string when there is no manifest path.
std::string localStoreAnalyticsCollectNextAction(const storeengine::LocalStoreAnalyticsPreparedRun& run) {
  if (run.Manifest.Status == kSacollectReady) return std::string(kSacollectReadyNextAction);
  return sacollectResumeLine(run);
}

void setLocalStoreAnalyticsRecoveryContext(cobracmd::Command* cmd, const storeengine::LocalStoreAnalyticsPreparedRun& run) {
  // Stricter than the argv builder, which accepts an empty root: a context must name both the
  // manifest and its workspace, since the manifest path is relative to it.
  if (cmd == nullptr || run.ManifestRelativePath.empty() || run.Workspace.Root.empty()) return;
  std::vector<std::string> argv = localStoreAnalyticsResumeArgv(run);
  // Paths are known to be present here, so an empty argv means the run is ready.
  if (argv.empty()) return;
  std::string text;
  // `dump` throws on bytes that are not UTF-8, for example a root of `/ws/\xff`. The text is built
  // in a local and stored after the block, so a failure leaves the annotation as it was.
  try {
    Json doc = Json::object();
    doc["manifest_path"] = run.ManifestRelativePath;
    doc["workspace_root"] = run.Workspace.Root;
    doc["resume_argv"] = std::move(argv);
    text = doc.dump();
  } catch (const std::exception&) {
    // Text that is not valid UTF-8 cannot be encoded: no context then.
    return;
  }
  cmd->Annotations[std::string(kLocalStoreAnalyticsRecoveryContext)] = std::move(text);
}

errors::Error localStoreAnalyticsCollectWithoutSourceRuntime(cobracmd::Command& cmd,
                                                             const storeengine::LocalStoreAnalyticsPreparedRun& run,
                                                             bool requireComplete) {
  // Stored before the branch so that both errors below come with the context.
  setLocalStoreAnalyticsRecoveryContext(&cmd, run);
  // The flag chooses which error is returned, not whether the command fails: with it the run
  // counts as an incomplete collection, without it as an unavailable source.
  if (requireComplete) {
    return sacollectIncomplete(
        "local store analytics collection is planned but has not started", "collection_not_started",
        fmt::format("Resume from {} after a verified source runtime is available.", run.ManifestRelativePath));
  }
  return storeengine::localStoreAnalyticsSourceUnavailable("local store analytics source runtime is not configured");
}

std::expected<void, errors::Error> finishLocalStoreAnalyticsCollect(cobracmd::Command& cmd,
                                                                    const storeengine::LocalStoreAnalyticsPreparedRun& run,
                                                                    bool requireComplete) {
  // A pending run is refused here on request only. Without `requireComplete` it is printed as a
  // success with status `pending`, and its resume argv travels in the result, so no recovery
  // context is needed.
  if (requireComplete && run.Manifest.Status != kSacollectReady) {
    setLocalStoreAnalyticsRecoveryContext(&cmd, run);
    return std::unexpected(sacollectIncomplete(
        "local store analytics collection did not reach ready", "collection_pending",
        fmt::format("Resume from {} to continue pending tasks.", run.ManifestRelativePath)));
  }
  // A failure to write the envelope becomes the command's error, even though the collection itself
  // went through.
  auto written = writeSuccessEnvelopeJSONWithMeta(&cmd, sacollectResultJSON(run), nullptr);
  if (!written) return std::unexpected(written.error());
  return {};
}

}  // namespace sellbox::app::storeanalytics
