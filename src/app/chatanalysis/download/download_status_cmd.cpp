// `sellbox workflow chat-analysis status` and `retry`: where a download
// stands, read from its store alone, and a blocking re-run of a sealed
// download from the request its job context recorded.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "app/frame/output/json_envelope.hpp"
#include "app/chatanalysis/download/download.hpp"
#include "app/chatanalysis/download/download_input.hpp"
#include "app/chatanalysis/download/download_read.hpp"
#include "app/chatanalysis/download/download_run.hpp"
#include "app/chatanalysis/shared/flags.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "app/chatanalysis/shared/result_writer.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "cli/tool_run.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "cobracmd/command.hpp"
#include "jobruntime/job_manager.hpp"
#include "jobruntime/ready.hpp"
#include "objectstore/storage.hpp"
#include "strutil/strutil.hpp"
#include "chatdownload/shared/request.hpp"
#include "chatdownload/status.hpp"
#include "strutil/utf8.hpp"
#include "tarvostorage/resolver.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace dlstDR = jobruntime;
namespace dlstCA = chatdownload;
using DlstJSON = jsonstrict::Value;

// Where the session store of the sample session lies; the example value
// stands for the storeRoot run printed.
constexpr const char* kDlstSampleStoreRoot =
    "/home/seller/.tarvo/accounts/space-1/download/ulvo/a-2201234567/chat_analysis";

struct DlstOptions {
  std::string AnalysisRequestID;
  std::string OutputDir = "data";
  std::string DownloadNamespace;
  std::string StoreRoot;
  double MaxRunSeconds = 0;
};

// The trimmed id, checked.
std::expected<std::string, errors::Error> dlstRequestID(std::string_view raw) {
  std::string id(strutil::TrimSpace(raw));
  if (id.empty()) {
    return std::unexpected(errors::NewValidation("--analysis-request-id is required",
                                                 {errors::WithReason(reasons::kMissingRequiredParameter)}));
  }
  if (auto valid = dlstCA::ValidateAnalysisRequestID(id); !valid) return std::unexpected(valid.error());
  return id;
}

void dlstStoreFlags(cobracmd::FlagSet& f, DlstOptions& o, const char* idUsage) {
  f.StringVar(&o.AnalysisRequestID, flagnames::kFlagAnalysisRequestId, "", "", idUsage);
  addChatAnalysisStoreRootFlags(f, &o.OutputDir, &o.DownloadNamespace, &o.StoreRoot);
}

// The id and the store root come from run's answer: a download in the Tarvo
// session store is found only through the storeRoot run printed, as its poll
// arguments give it.
void dlstNotePrintedFlags(cobracmd::Command& cmd) {
  notePrintedIdFlags(cmd, {flagnames::kFlagAnalysisRequestId, flagnames::kFlagStoreRoot});
}

void dlstPrintedInputs(StaticCommandContract& contract, std::string_view madeBy) {
  contract.InputFiles = {
      printedIdInput(flagnames::kFlagAnalysisRequestId, "The analysisRequestId run printed", std::string(madeBy),
                     "analysisRequestId"),
      printedIdInput(flagnames::kFlagStoreRoot,
                     "The absolute storeRoot run printed (its pollCommandArgs carry it); without it the command "
                     "reads the development store under --output-dir",
                     std::string(madeBy), "storeRoot"),
  };
  contract.Samples[flagnames::kFlagAnalysisRequestId] = "ca-1767052800000-messages";
  contract.Samples[flagnames::kFlagStoreRoot] = kDlstSampleStoreRoot;
}

std::string dlstExamples(std::string_view command) {
  const std::string line = fmt::format("sellbox workflow chat-analysis {} --analysis-request-id <{}> --store-root <{}>",
                                       command, flagnames::kFlagAnalysisRequestId, flagnames::kFlagStoreRoot);
  return line + "\n" + line + " --format json";
}

std::expected<DlstJSON, errors::Error> dlstStatus(const DlstOptions& options) {
  auto id = dlstRequestID(options.AnalysisRequestID);
  if (!id) return std::unexpected(id.error());
  auto location = resolveStoreRoot(options.StoreRoot, options.OutputDir, options.DownloadNamespace);
  if (!location) return std::unexpected(location.error());
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  auto status = dlstCA::Status(*id, location->StoreRoot, dlstCA::LaunchInstant{now.time_since_epoch()});
  if (!status) {
    if (errors::Error integrity = readyIntegrityError(status.error())) return std::unexpected(integrity);
    return std::unexpected(status.error());
  }
  return downloadStatusPayload(*status, location->StoreRoot);
}

}  // namespace

jsonstrict::Value downloadStageEntry(const chatdownload::StageStatus& stage) {
  DlstJSON entry = DlstJSON::object();
  entry["stageId"] = stage.StageID;
  entry["status"] = stage.Status;
  entry["succeededCount"] = stage.SucceededCount;
  entry["failedCount"] = stage.FailedCount;
  entry["workItemCount"] = stage.WorkItemCount;
  entry["failureRatio"] = stage.FailureRatio;
  entry["error"] = stage.Error ? chatdownload::RuntimeErrorJSON(*stage.Error) : DlstJSON(nullptr);
  if (!stage.Cause.empty()) entry["cause"] = stage.Cause;
  return entry;
}

std::expected<jsonstrict::Value, errors::Error> downloadStatusPayload(
    const chatdownload::DownloadStatusResult& status, std::string_view storeRoot) {
  const dlstDR::DownloadResult& r = status.Result;
  DownloadResultProjection projection = downloadProjectionOf(r);
  projection.Partial = r.Status == "partial_ready";
  auto payload = projectDownloadResult(projection);
  if (!payload) return std::unexpected(payload.error());
  if (payload->is_object()) {
    payload->erase("maxRunSeconds");
    payload->erase("warnings");
  }
  DlstJSON stages = DlstJSON::array();
  for (const auto& stage : status.Stages) stages.push_back(downloadStageEntry(stage));
  (*payload)["stages"] = std::move(stages);
  (*payload)["storeRoot"] = std::string(storeRoot);
  // A stopped run names the retry that continues it, with its own values.
  if (DlstJSON* error = payload->contains("error") ? &(*payload)["error"] : nullptr;
      error != nullptr && error->is_object() && error->value("reason", "") == reasons::kRequestCanceled) {
    (*error)["next_action"] = fmt::format(
        "The run stopped before it finished. Continue it with `sellbox workflow chat-analysis retry "
        "--analysis-request-id {} --store-root {}`; work items that already succeeded are not downloaded again.",
        r.AnalysisRequestID, strutil::POSIXShellWord(storeRoot));
  }
  return payload;
}

std::expected<std::pair<DownloadRequest, std::optional<DownloadAccountBinding>>, errors::Error>
recoverChatAnalysisRequestFromJobContext(std::string_view storeRoot, std::string_view analysisRequestID) {
  const dlstDR::Storage storage = dlstDR::NewStorage(storeRoot);
  std::vector<std::string> looked;
  for (const char* stage : {"conversation_snapshot", "message_shard"}) {
    const std::string job = std::string(analysisRequestID) + "__" + stage;
    auto path = storage.StagingFilePath(job, {std::string(dlstDR::kJobContextFileName)});
    if (!path) return std::unexpected(errors::Wrapf(std::string("read job_context for stage ") + stage, path.error()));
    looked.push_back(*path);
    auto context = dlstDR::ReadJobContextFile(storage, *path);
    if (!context) {
      if (errors::Is(context.error(), errors::Condition::NotExist)) continue;
      return std::unexpected(errors::Wrapf(std::string("read job_context for stage ") + stage, context.error()));
    }
    if (strutil::TrimSpace(context->NormalizedRequest).empty()) continue;
    auto request = dlstCA::DecodeNormalizedRequest(context->NormalizedRequest);
    if (!request) return std::unexpected(request.error());
    return std::pair{std::move(*request), context->AccountBinding};
  }
  // The state an earlier run leaves is missing, not a flag of this call.
  return std::unexpected(errors::NewValidation(
      "no sealed download job for analysisRequestId " + std::string(analysisRequestID) + ": no job context at " +
          strutil::Join(looked, " or "),
      {errors::WithReason(reasons::kMissingRequiredFile), errors::WithSubreason("download_job_not_sealed"),
       errors::WithHint("Start the download first with `sellbox workflow chat-analysis run --request-file "
                        "<request.json>`, then retry it where run put it: --store-root with the storeRoot run printed "
                        "(a run without --output-dir uses the Tarvo session store), or the same --output-dir and "
                        "--download-namespace; retry resumes only a job that run sealed, so an asynchronous run "
                        "must be polled with status until it is no longer running.")}));
}

std::expected<jsonstrict::Value, errors::Error> retryChatAnalysisDownloadRequest(
    cobracmd::Command&, std::shared_ptr<cache::Store> store, GlobalFlags& flags,
    std::shared_ptr<executor::Runner> runner, std::string_view analysisRequestID, std::string_view outputDir,
    std::string_view downloadNamespace, std::string_view storeRoot, double maxRunSeconds) {
  auto id = dlstRequestID(analysisRequestID);
  if (!id) return std::unexpected(id.error());
  const ctx::Context context = cli::CommandContext();
  auto timeout = downloadRunTimeout(maxRunSeconds);
  if (!timeout) return std::unexpected(timeout.error());
  auto location = resolveStoreRoot(storeRoot, outputDir, downloadNamespace);
  if (!location) return std::unexpected(location.error());
  auto recovered = recoverChatAnalysisRequestFromJobContext(location->StoreRoot, *id);
  if (!recovered) return std::unexpected(recovered.error());
  auto& [request, taskBinding] = *recovered;

  // A job recorded without a session (development store) needs no session.
  if (taskBinding) {
    const auto& factory = newChatAnalysisSessionResolver();
    std::shared_ptr<const tarvostorage::Resolver> resolver = factory ? factory() : nullptr;
    if (!resolver) return std::unexpected(errors::NewInternal("chat-analysis session resolver is unavailable"));
    auto current = resolver->ResolveCurrentAccountBinding(context, request.Scope.Domain);
    if (!current) return std::unexpected(current.error());
    if (auto match = checkRetryAccountMatch(taskBinding, toChatAnalysisDownloadAccountBinding(*current)); !match) {
      return std::unexpected(match.error());
    }
  }

  DownloadRunInput input;
  input.Request = request;
  input.StoreRoot = location->StoreRoot;
  input.Binding = taskBinding;
  input.MaxRunSeconds = maxRunSeconds;
  input.Timeout = *timeout;
  if (const auto& run = retryRunOverride()) return run(input);
  return runChatAnalysisDownload(context, std::move(store), flags, std::move(runner), input);
}

RetryRunFunc& retryRunOverride() {
  static RetryRunFunc run;
  return run;
}

std::unique_ptr<cobracmd::Command> newChatAnalysisDownloadStatusCommand() {
  auto cmd = newNoArgsCommand("status", "Read the current status of a chat-analysis download");
  auto values = std::make_shared<DlstOptions>();
  dlstStoreFlags(cmd->Flags(), *values, "Analysis request id to probe");
  registerOutputFlagsWithDefault(*cmd, "json");
  cmd->Example = dlstExamples("status");
  dlstNotePrintedFlags(*cmd);

  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    dlstPrintedInputs(contract, kRunExample);
    contract.RequiredFlags = {{"analysis-request-id", true}};
    contract.ExitCodes = {{30, "not_found", "No download was started for this analysisRequestId"}};
    contract.OutputFields = {
        {"status", "string", "Download runtime status"},
        {"analysisRequestId", "string", "Analysis request id"},
        {"runId", "string", "Analysis job id"},
        {"readyManifestRef", "string", "Download-root-relative DatasetManifest reference"},
        {"readyToken", "string", "SHA-256 of the exact DatasetManifest bytes"},
        {"partial", "boolean", "True when the committed Ready is partial; retry can complete the missing items"},
        {"runtimeMode", "string", "Download runtime mode"},
        {"stages", "array",
         "Per-stage status details; a stage with failed items adds cause (the upstream text or the check "
         "that failed) when its failure files kept one"},
        {"storeRoot", "string", "Resolved runtime store root (echo of the probe target)"},
        {"error", "object", "Terminal runtime error when present"},
    };
    // Reading changes nothing, so polling is always safe.
    contract.Idempotent = true;
    return contract;
  });

  cmd->Run = [values](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    auto payload = dlstStatus(*values);
    if (!payload) return std::unexpected(payload.error());
    // It reads a download's state: a failed download is what it found.
    keepFailedStatusAsOutcome(c);
    return writeChatAnalysisWorkflowResult(c, *payload, nullptr);
  };
  endHelpWithReportedOutcome(*cmd, "A download whose status is \"failed\"", "read status, stages and error");
  return cmd;
}

std::unique_ptr<cobracmd::Command> newChatAnalysisDownloadRetryCommand(std::shared_ptr<cache::Store> store,
                                                                       GlobalFlags& flags,
                                                                       std::shared_ptr<executor::Runner> runner) {
  auto cmd = newNoArgsCommand(
      "retry", "Retry a previously sealed chat-analysis download by analysisRequestId",
      "Retry a previously sealed chat-analysis download by analysisRequestId.\n"
      "\n"
      "The request is recovered from the persisted job context; no request file is\n"
      "needed. The runtime reuses the sealed AnalysisPlan and only re-fetches work\n"
      "items that have not already succeeded.");
  auto values = std::make_shared<DlstOptions>();
  dlstStoreFlags(cmd->Flags(), *values, "Analysis request id of a previously sealed download");
  cmd->Flags().Float64Var(&values->MaxRunSeconds, flagnames::kFlagMaxRunSeconds, "", 0,
             "Maximum blocking runtime in seconds");
  registerOutputFlagsWithDefault(*cmd, "json");
  cmd->Example = dlstExamples("retry");
  dlstNotePrintedFlags(*cmd);

  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    // Only a job run sealed can be retried: the blocking run has sealed it
    // when it answers.
    dlstPrintedInputs(contract, kBlockingRunExample);
    contract.Mutating = true;
    contract.Idempotent = true;
    contract.RequiredFlags = {{"analysis-request-id", true}};
    contract.OutputFields = downloadRunOutputFields({});
    contract.ExitCodes = downloadExitCodes();
    contract.ExitCodes.push_back({30, "missing_required_file",
                                  "No download job was sealed for this analysisRequestId under the store root: the "
                                  "message names the job context files looked for, the hint the run that seals one"});
    return contract;
  });

  GlobalFlags* g = &flags;
  cmd->Run = [values, store, g, runner](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    auto payload = retryChatAnalysisDownloadRequest(c, store, *g, runner, values->AnalysisRequestID, values->OutputDir,
                                                    values->DownloadNamespace, values->StoreRoot,
                                                    values->MaxRunSeconds);
    if (!payload) return std::unexpected(payload.error());
    return writeChatAnalysisWorkflowResult(c, *payload, nullptr);
  };
  return cmd;
}

}  // namespace sellbox::app::chatanalysis
