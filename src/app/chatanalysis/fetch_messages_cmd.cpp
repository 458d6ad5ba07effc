// `sellbox workflow chat-analysis fetch-messages`: flags into the options,
// the preparations, the job-flag checks, then exactly one mode.
#include "app/chatanalysis/ready/ready_flags.hpp"
#include "app/chatanalysis/fetch_messages_cmd.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

#include "app/chatanalysis/shared/flags.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "app/frame/catalog/catalog_load.hpp"
#include "app/chatanalysis/collect/all_pending.hpp"
#include "app/chatanalysis/collect/manifest_lock.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "storedata/chat_values.hpp"
#include "app/chatanalysis/download/background_job.hpp"
#include "app/chatanalysis/collect/buyer_message_fetch.hpp"
#include "app/chatanalysis/shared/executor.hpp"
#include "app/chatanalysis/collect/fetch_messages_core.hpp"
#include "app/chatanalysis/filters/filter_inheritance.hpp"
#include "app/chatanalysis/collect/job_flags.hpp"
#include "app/chatanalysis/shared/result_writer.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/global_flags.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "cache/store.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "ctx/context.hpp"
#include "discovery/bootstrap.hpp"
#include "executor/runner.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {
namespace {


// A buyer snapshot input targets its own messages.json; a conversation
// filter result of another filter id is inherited into --output-dir.
std::expected<FetchMessagesOptions, errors::Error> fmcPrepareBuyerOptions(
    FetchMessagesOptions options) {
  // Takes the options by value and hands them on by move, so the caller must go on with the
  // returned set; the one it passed in is spent.
  return prepareBuyerFetchMessagesOptions(std::move(options));
}
std::expected<FetchMessagesOptions, errors::Error> fmcPrepareFilterOptions(
    FetchMessagesOptions options) {
  return prepareFilterFetchMessagesOptions(std::move(options));
}

// The job-flag check sees only what is copied here, so a new option it should judge has to be
// added to this list too. The values come from the prepared options, which means InputFile may
// already differ from what the user typed.
JobFlagValues fmcJobFlagValues(const FetchMessagesOptions& o) {
  JobFlagValues v;
  v.JobStatus = o.JobStatus;
  v.Background = o.Background;
  v.BackgroundWorker = o.BackgroundWorker;
  v.AllPending = o.AllPending;
  v.Part = o.Part;
  v.RenderCompact = o.RenderCompact;
  v.JobFile = o.JobFile;
  v.JobResultFile = o.JobResultFile;
  v.InputFile = o.InputFile;
  v.ResumeManifest = o.ResumeManifest;
  return v;
}

// Handles a plain --input-file run: load the catalog, fetch, then write the result together with
// the metrics. A failure in either of the first two steps is returned before anything is written
// here.
cobracmd::Result fmcRunDirect(cobracmd::Command& cmd, const AllPendingDeps& deps,
                              const FetchMessagesOptions& options) {
  // Called without a test for being set, unlike fetch below, so whoever supplies the dependencies
  // must provide it.
  auto loaded = deps.loadCatalog(cli::CommandContext());
  if (!loaded) return std::unexpected(loaded.error());
  WorkflowMetrics metrics;
  Executor executor;
  executor.cmd = &cmd;
  // The executor only borrows the command, the catalog and the metrics through plain pointers. The
  // catalog and metrics are locals of this function and must stay alive until the fetch has
  // returned.
  executor.cat = &loaded->catalog;
  executor.runner = loaded->runner;
  executor.metrics = &metrics;
  // A supplied fetch replaces the real one; the public factory leaves it unset and so gets
  // fetchMessages.
  auto result = deps.fetch ? deps.fetch(executor, options) : fetchMessages(executor, options);
  if (!result) return std::unexpected(result.error());
  return writeChatAnalysisWorkflowResult(cmd, *result, &metrics);
}

// Prepares and checks the options, then enters the first mode that matches. The order of the tests
// decides when several flags are set. The options arrive by value, so the preparations change this
// run's copy and not the parsed flag values.
cobracmd::Result fmcRun(cobracmd::Command& cmd, FetchMessagesOptions options,
                        const AllPendingDeps& deps, const FetchMessagesRunHook& hook) {
  // Separates a directory the user named from the default: "--output-dir data" and no flag at all
  // both give "data", but only the first sets Changed. It must be recorded before the
  // preparations, which receive the options with this mark in them.
  if (const cobracmd::Flag* f = cmd.Flags().Lookup(flagnames::kFlagOutputDir)) options.OutputDirChanged = f->Changed;
  auto buyer = fmcPrepareBuyerOptions(std::move(options));
  if (!buyer) return std::unexpected(buyer.error());
  auto prepared = fmcPrepareFilterOptions(std::move(*buyer));
  if (!prepared) return std::unexpected(prepared.error());
  options = std::move(*prepared);
  // Runs after both preparations and ahead of every mode, so a refused flag combination neither
  // starts a job nor loads a catalog.
  if (auto valid = validateChatAnalysisFetchMessagesJobFlags(&cmd, fmcJobFlagValues(options)); !valid) {
    return std::unexpected(valid.error());
  }
  // A set hook takes the place of all modes. It sees the options after preparation and validation,
  // and the command then succeeds without fetching anything.
  if (hook) {
    hook(options);
    return {};
  }

  // Comes first because it only reads a job's state; with a status path given, the other modes are
  // not reached. A path made of spaces counts as absent.
  if (!strutil::Blank(options.JobStatus)) {
    auto status = readChatAnalysisJobStatus(strutil::Trim(options.JobStatus));
    if (!status) return std::unexpected(status.error());
    // Must precede the write, so that a job whose status is "failed" is still reported as a
    // successful read of that status.
    keepFailedStatusAsOutcome(cmd);
    return writeChatAnalysisWorkflowResult(cmd, *status, nullptr);
  }
  // Tested before all-pending, since --background asks for an all-pending run in a detached
  // process. With both flags set the job is started here and the command returns; the other order
  // would do the work in the foreground.
  if (options.Background) {
    auto started = startChatAnalysisBackgroundJob(&cmd, options);
    if (!started) return std::unexpected(started.error());
    return writeChatAnalysisWorkflowResult(cmd, *started, nullptr);
  }
  // Also ahead of all-pending, so that a worker which carries that flag takes the background path
  // with its job files.
  if (options.BackgroundWorker) return runChatAnalysisBackgroundWorker(cmd, deps, options);
  if (options.AllPending) {
    auto result = runChatAnalysisFetchMessagesAllPending(cmd, deps, options);
    if (!result) return std::unexpected(result.error());
    // A run that stopped on a part (the others may be fetched) or a final
    // file reports where it stands; one that fetched nothing, or found the
    // manifest held, did nothing it was asked.
    const std::string why = storedata::chatAnalysisString(jsonstrict::Member(result->payload, "error_reason"));
    // Only these two reasons let a failed status count as a failure of the command. With any other
    // text in error_reason the result is kept as the outcome.
    if (why != reasons::kCollectionFailed && why != reasons::kManifestLocked) keepFailedStatusAsOutcome(cmd);
    return writeChatAnalysisWorkflowResult(cmd, result->payload, result->metrics.get());
  }
  // A manifest wins over an input file when both are given, because the direct run is tested last.
  if (!strutil::Blank(options.ResumeManifest)) return runChatAnalysisFetchMessagesResume(cmd, deps, options);
  if (!strutil::Blank(options.InputFile)) return fmcRunDirect(cmd, deps, options);
  return std::unexpected(
      errors::NewValidation("--input-file is required",
                            {errors::WithReason(reasons::kMissingRequiredParameter),
                             errors::WithHint("Pass a JSON file containing conversations[] or object.conversations[].")}));
}

// Builds the command for both factories below: flags, static contract, run function and help
// ending. They differ only in the dependencies and the hook they pass.
std::unique_ptr<cobracmd::Command> fmcBuild(AllPendingDeps deps, FetchMessagesRunHook hook) {
  auto cmd = cobracmd::NewCommand("fetch-messages", "Fetch Veltrix IM messages from a conversation file");
  // The flags are bound to the addresses of these members, so the object must outlive this
  // function. The run function captures the shared pointer and keeps it alive along with the
  // command.
  auto values = std::make_shared<FetchMessagesOptions>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&values->InputFile, flagnames::kFlagInputFile, "", "",
              "Conversation JSON input; a canonical buyers/<buyer>/conversations.json writes messages beside the input");
  f.StringVar(&values->OutputDir, flagnames::kFlagOutputDir, "", "data", "Directory for output files");
  f.IntVar(&values->MaxParallel, flagnames::kFlagMaxParallel, "", 16, "Maximum concurrent conversation fetches");
  f.Float64Var(&values->MaxRunSeconds, flagnames::kFlagMaxRunSeconds, "", 0,
               "Stop before this runtime budget and return a resume manifest");
  f.StringVar(&values->ResumeManifest, "resume-manifest", "", "", "Resume from a fetch-messages manifest");
  f.IntVar(&values->Part, "part", "", 0, "Run only one split part from --resume-manifest");
  f.IntVar(&values->ChunkSize, flagnames::kFlagChunkSize, "", 20, "Conversation count per auto split part");
  f.BoolVar(&values->RenderCompact, "render-compact", "", true, "Render compact Markdown after JSON output");
  f.BoolVar(&values->AllPending, "all-pending", "", false,
            "Automatically run all pending manifest parts and merge final messages");
  f.BoolVar(&values->Background, "background", "", false, "Run --all-pending in a detached background worker");
  f.StringVar(&values->JobStatus, "job-status", "", "", "Read a background fetch-messages job status file");
  f.BoolVar(&values->BackgroundWorker, "background-worker", "", false, "internal background worker mode");
  f.StringVar(&values->JobFile, "job-file", "", "", "internal background job file");
  f.StringVar(&values->JobResultFile, "job-result-file", "", "", "internal background job result file");
  // Hiding a flag affects the help only; these three still parse, which the detached worker
  // depends on.
  for (const char* hidden : {"background-worker", "job-file", "job-result-file"}) (void)f.MarkHidden(hidden);
  registerOutputFlagsWithDefault(*cmd, "json");

  (void)describeInputFileFlag(*cmd, "input-file", "JSON");
  (void)describeInputFileFlag(*cmd, "resume-manifest", "JSON");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    contract.InputFiles = {
        conversationsInputFile("input-file", "A conversations JSON the chat-analysis steps wrote: conversations_*.json from fetch-conversations or a buyer snapshot's buyers/<buyer>/conversations.json"),
        producedInputFile("resume-manifest", "json",
                          "The parts manifest split-conversations wrote (each --part fetched updates it)",
                          fmt::format("sellbox workflow chat-analysis split-conversations --input-file {} --format json",
                                      kSelfConversations)),
    };
    // The same sample path stands in the split-conversations example above, so the two examples
    // fit together.
    contract.Samples["input-file"] = std::string(kSelfConversations);
    contract.OutputFields = {
        {"status", "string", "Collection status"},
        {"conversation_file", "string", "Canonical conversation input paired with the message output"},
        {"output_file", "string", "Message JSON output path"},
        {"compact_file", "string", "Compact Markdown output path"},
        {"totalInputConversations", "integer", "Conversations included in the message collection scope"},
        {"totalConversationsWithMessages", "integer",
         "Conversations containing at least one message in the requested period"},
        {"totalMessages", "integer", "Messages collected across conversations with messages"},
        {"failure_summary_file", "string", "Failure summary JSON path when collection failures exist"},
        {"merchant_file", "string", "Merchant-readable failure summary path when collection failures exist"},
        {"merchantMessage", "string", "Merchant-readable failure disclosure when collection failures exist"},
    };
    contract.RequiredFlags["input-file"] = true;
    contract.ExitCodes.push_back(gatewayTokenMissingExit());
    contract.ExitCodes.push_back(invalidInputFileExit());
    contract.ExitCodes.push_back(manifestLockedExit());
    // Matches the collection_failed test in fmcRun, which leaves that result to be reported as an
    // error. A change to one needs the other.
    contract.ExitCodes.push_back(reportedFailureExit(
        "Every conversation of the input failed (status \"failed\"): subreason collection_failed, the result in "
        "error.details"));
    return contract;
  });

  // Moved into shared ownership so that copying the run function copies a pointer, not the whole
  // set of dependencies.
  auto shared = std::make_shared<AllPendingDeps>(std::move(deps));
  cmd->Run = [values, shared, hook](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // Each run starts from the parsed flag values.
    return fmcRun(c, *values, *shared, hook);
  };
  // Describes the two places where fmcRun keeps a failed status as the outcome: the job status
  // read and the all-pending run. Keep the text in step with those branches.
  endHelpWithReportedOutcome(*cmd,
                             "A result with status \"failed\" of an all-pending run that stopped on a part (the "
                             "others may be fetched) or on its final files, or of a background job's status "
                             "(--job-status)",
                             "read status and error_reason, and run the next command the result names");
  return cmd;
}

}  // namespace

std::unique_ptr<cobracmd::Command> newChatAnalysisFetchMessagesCommand(std::shared_ptr<cache::Store> store,
                                                                       GlobalFlags& flags,
                                                                       std::shared_ptr<executor::Runner> runner) {
  AllPendingDeps deps;
  // Captured as a pointer so that the loader reads the global flags when the command runs, after
  // parsing, and not as they stand now. The flags object must therefore outlive the command.
  GlobalFlags* g = &flags;
  // The store and runner are captured as shared pointers, which keeps them alive for as long as
  // the loader exists.
  deps.loadCatalog = [store, g, runner](const ctx::Context& context) {
    return loadCatalogFromBackendWithBootstrap(context, store.get(), *g, runner, discovery::bootstrapCatalog);
  };
  // The empty hook tests false in fmcRun, so the real modes run.
  return fmcBuild(std::move(deps), {});
}

// Lets the caller supply the catalog loader and the fetch, and optionally a hook that receives the
// final options instead of a run.
std::unique_ptr<cobracmd::Command> newChatAnalysisFetchMessagesCommandWithDeps(AllPendingDeps deps,
                                                                               FetchMessagesRunHook hook) {
  return fmcBuild(std::move(deps), std::move(hook));
}

}  // namespace sellbox::app::chatanalysis
