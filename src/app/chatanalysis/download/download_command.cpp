// `sellbox workflow chat-analysis run`: the run options from flags, the mode
// (a detached worker by default, or blocking), and the blocking run itself
// over the download pipeline with its lazily built catalog gateway.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "app/chatanalysis/download/download.hpp"
#include "app/chatanalysis/shared/flags.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "ctx/time_limit.hpp"
#include "app/chatanalysis/download/download_run.hpp"
#include "app/chatanalysis/shared/result_writer.hpp"
#include "app/frame/catalog/heap_tuning.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "jobruntime/runtime_contracts.hpp"
#include "chatdownload/source/source_client.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace dlcmd_ca = chatdownload;
namespace dlcmd_om = objectmodel;

// The run's own time limit ended it: the chain gets the deadline condition,
// which the normaliser tests before the cancellation the pipeline saw.
errors::Error dlcmdMarkDeadline(const errors::Error& err) {
  return errors::WithCondition("chat-analysis download deadline exceeded: " + err.Text(),
                               errors::Condition::DeadlineExceeded, err);
}

std::expected<jsonstrict::Value, errors::Error> dlcmdFail(errors::Error pipelineErr, errors::Error* runtimeCause) {
  if (runtimeCause != nullptr) *runtimeCause = pipelineErr;
  return std::unexpected(normalizeChatAnalysisDownloadRuntimeError(pipelineErr));
}

}  // namespace

std::expected<jsonstrict::Value, errors::Error> runChatAnalysisDownloadWith(
    const ctx::Context& context, const DownloadRunInput& input, errors::Error* runtimeCause,
    const DownloadPipelineFunc& pipeline, const DownloadGatewayFactory& gateway) {
  const auto start = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  ctx::TimeLimit deadline(context, input.Timeout);
  const ctx::Context runContext = deadline.context();

  // Built on the pipeline's first remote call only: a download served from
  // stored objects never loads the catalog.
  dlcmd_ca::SourceClientPtr source =
      dlcmd_ca::NewLazySourceClient([gateway, runContext]() -> std::expected<dlcmd_ca::SourceClientPtr, errors::Error> {
        auto caller = gateway(runContext);
        if (!caller) return std::unexpected(caller.error());
        return dlcmd_ca::NewCatalogSource(std::move(*caller));
      });

  dlcmd_ca::RunOptions options;
  options.StorageRoot = input.StoreRoot;
  options.Now = start;
  options.LaunchID = input.LaunchID;
  options.AccountBinding = input.Binding;
  auto ran = pipeline(&runContext, std::move(source), input.Request, std::move(options));
  const bool expired = deadline.expired();
  if (!ran) return dlcmdFail(expired ? dlcmdMarkDeadline(ran.error()) : ran.error(), runtimeCause);

  const jobruntime::DownloadResult& result = ran->Result;
  // A terminal failure is an error, never a success envelope; a partial
  // Ready stays a success.
  if (result.Status == jobruntime::RuntimeStatusFailed) {
    errors::Error failed = result.Error ? dlcmd_om::RuntimeErrorValue(*result.Error)
                                        : errors::New("chat-analysis download failed without a runtime error");
    return dlcmdFail(expired ? dlcmdMarkDeadline(failed) : failed, runtimeCause);
  }

  DownloadResultProjection projection = downloadProjectionOf(result);
  projection.MaxRunSeconds = input.MaxRunSeconds;
  projection.Partial = ran->Ready.Partial;
  projection.Warnings = ran->Ready.Warnings;
  projection.PlannedAndFailed = {ran->Ready.PlannedUnits, ran->Ready.FailedUnits};
  projection.ReadyRefs = {{"conversationsReadyRef", ran->Ready.ConversationsReadyRef},
                          {"messagesReadyRef", ran->Ready.MessagesReadyRef}};
  auto payload = projectDownloadResult(projection);
  if (!payload) return std::unexpected(payload.error());
  (*payload)["request"] = downloadRequestJSON(ran->Request);
  (*payload)["storeRoot"] = input.StoreRoot;
  return payload;
}

std::expected<jsonstrict::Value, errors::Error> runChatAnalysisDownload(
    const ctx::Context& context, std::shared_ptr<cache::Store> store, GlobalFlags& flags,
    std::shared_ptr<executor::Runner> runner, const DownloadRunInput& input,
    errors::Error* runtimeCause) {
  GlobalFlags* globals = &flags;
  tuneHeapForDownload();
  return runChatAnalysisDownloadWith(
      context, input, runtimeCause,
      [](const ctx::Context* runContext, dlcmd_ca::SourceClientPtr source, const DownloadRequest& request,
         dlcmd_ca::RunOptions options) { return dlcmd_ca::Run(runContext, std::move(source), request, std::move(options)); },
      [store, globals, runner](const ctx::Context& gatewayContext) {
        return newDownloadCatalogGateway(gatewayContext, store, *globals, runner);
      });
}

std::expected<jsonstrict::Value, errors::Error> runChatAnalysisDownloadRequest(
    cobracmd::Command&, std::shared_ptr<cache::Store> store, GlobalFlags& flags,
    std::shared_ptr<executor::Runner> runner, const DownloadRunOptions& options) {
  const ctx::Context context = cli::CommandContext();
  auto timeout = downloadRunTimeout(options.MaxRunSeconds);
  if (!timeout) return std::unexpected(timeout.error());
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  auto prepared = prepareChatAnalysisRun(context, now, options);
  if (!prepared) return std::unexpected(prepared.error());
  DownloadRunInput input;
  input.Request = std::move(prepared->Request);
  input.StoreRoot = std::move(prepared->StoreRoot);
  input.Binding = std::move(prepared->Binding);
  input.MaxRunSeconds = options.MaxRunSeconds;
  input.Timeout = *timeout;
  return runChatAnalysisDownload(context, std::move(store), flags, std::move(runner), input);
}

namespace {

cobracmd::Result dlcmdRun(cobracmd::Command& cmd, DownloadRunOptions options,
                          const DownloadRunModes& modes) {
  options.Mode = strutil::Trim(options.Mode);
  if (auto valid = validateChatAnalysisDownloadRunMode(options.Mode); !valid) return std::unexpected(valid.error());
  const auto changed = [&cmd](std::string_view name) {
    const cobracmd::Flag* flag = cmd.Flags().Lookup(name);
    return flag != nullptr && flag->Changed;
  };
  options.OutputDirExplicit = changed("output-dir");
  options.StorageScopeExplicit = changed("storage-scope");
  options.DownloadNamespaceExplicit = changed("download-namespace");
  auto payload = options.Mode == "async" ? modes.Async(cmd, options) : modes.Blocking(cmd, options);
  if (!payload) return std::unexpected(payload.error());
  return writeChatAnalysisWorkflowResult(cmd, *payload, nullptr);
}

StaticCommandContract dlcmdContract() {
  StaticCommandContract contract;
  contract.Mutating = true;
  contract.Idempotent = true;
  contract.OutputFields = downloadRunOutputFields({
      {"pollAfterMs", "number", "Async: suggested wait before the first status poll"},
      {"storeRoot", "string", "Resolved runtime store root path used by read-ready"},
      {"pollCommandArgs", "array", "Async: status command to poll the accepted run"},
      {"requestFile", "string", "Async: persisted request handed to the detached child"},
      {"logFile", "string", "Async: detached child log file"},
  });
  contract.Constraints = {oneOfFlags({"request-file", "request", "account-ids+start-date+end-date"})};
  contract.InputFiles = {
      {"request-file", "json",
       "The download request the agent writes (the same JSON --request takes inline): the accounts, the Asia/Shanghai "
       "date range and what to include; unknown fields are refused",
       staticInputSchema(R"({"type":"object","required":["scope","timeRange","include"],"properties":{
  "analysisRequestId":{"type":"string","description":"Snapshot ID; a new one for fresh current-day data"},
  "scope":{"type":"object","required":["accountIds"],"additionalProperties":false,"properties":{
    "domain":{"const":"ulvo"},"accountIds":{"type":"array","minItems":1,"items":{"type":"string","pattern":"^[0-9]+$"}}}},
  "timeRange":{"type":"object","required":["startDate","endDate"],"additionalProperties":false,"properties":{
    "startDate":{"type":"string","pattern":"^[0-9]{4}-[0-9]{2}-[0-9]{2}$"},
    "endDate":{"type":"string","pattern":"^[0-9]{4}-[0-9]{2}-[0-9]{2}$"},"timezone":{"const":"Asia/Shanghai"}}},
  "include":{"type":"object","additionalProperties":false,"properties":{
    "conversations":{"type":"boolean"},"messages":{"type":"boolean"}}},
  "policyProfile":{"const":"messageShardInteractive"}},"additionalProperties":false,
  "example":{"analysisRequestId":"ca-1767052800000-messages","scope":{"domain":"ulvo","accountIds":["2201234567"]},
             "timeRange":{"startDate":"2026-12-23","endDate":"2026-12-29","timezone":"Asia/Shanghai"},
             "include":{"conversations":true,"messages":true},"policyProfile":"messageShardInteractive"}})"),
       ""}};
  contract.ExitCodes = downloadExitCodes();
  contract.ExampleNeeds = std::string(kDesktopSessionExampleNeeds);
  return contract;
}

}  // namespace

std::unique_ptr<cobracmd::Command> newChatAnalysisDownloadRunCommandWithModes(DownloadRunModes modes) {
  auto cmd = cobracmd::NewCommand(
      "run", "Validate and start a chat-analysis DownloadRuntime request",
      "Start a chat-analysis download.\n"
      "Flat input: --account-ids IDS --start-date YYYY-MM-DD --end-date YYYY-MM-DD.\n"
      "Defaults: messages, async, 1200 seconds, and a generated ID. Flat flags,\n"
      "--request, and --request-file are mutually exclusive. IDs seal snapshots;\n"
      "use a new ID for fresh current-day data.");
  cmd->Example = std::string(kRunExample) + "\n" + std::string(kRunExample) +
                 " --format json\n" + std::string(kBlockingRunExample);
  cmd->ArgsRule = cobracmd::NoArgs();
  auto values = std::make_shared<DownloadRunOptions>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringSliceVar(&values->RequestFlags.AccountIDs, flagnames::kFlagAccountIds, "", {},
                   "Comma-separated numeric ULVO account IDs; quote on Windows/PowerShell");
  f.StringVar(&values->RequestFlags.StartDate, flagnames::kFlagStartDate, "", "",
              "Start date YYYY-MM-DD (Asia/Shanghai)");
  f.StringVar(&values->RequestFlags.EndDate, flagnames::kFlagEndDate, "", "", "End date YYYY-MM-DD (Asia/Shanghai)");
  f.StringVar(&values->RequestFlags.Include, "include", "", "",
              "What to download: messages (conversations + messages, default) or conversations");
  f.StringVar(&values->RequestFlags.AnalysisRequestID, flagnames::kFlagAnalysisRequestId, "", "",
              "Snapshot ID; default ca-<timestamp_ms>-<include>");
  f.StringVar(&values->RequestFile, flagnames::kFlagRequestFile, "", "",
              "JSON request file, or - for stdin; alternative to flat flags");
  (void)describeInputFileFlag(*cmd, flagnames::kFlagRequestFile, "JSON");
  f.StringVar(&values->RequestJSON, "request", "", "", "Inline JSON request; alternative to flat flags");
  f.StringVar(&values->RuntimeRequestRef, "runtime-request-ref", "", "", "");
  f.StringVar(&values->StoreRoot, flagnames::kFlagStoreRoot, "", "", "");
  f.StringVar(&values->OutputDir, flagnames::kFlagOutputDir, "", "",
              "Dev/smoke/CI output parent; omit for the Tarvo session store");
  f.StringVar(&values->DownloadNamespace, flagnames::kFlagDownloadNamespace, "", "",
              "download/ child directory; only with --output-dir");
  f.Float64Var(&values->MaxRunSeconds, flagnames::kFlagMaxRunSeconds, "", 1200,
               "Maximum runtime in seconds; 0 disables the limit");
  f.StringVar(&values->Mode, "mode", "", "async", "async returns a poll handle; blocking waits for completion");
  f.StringVar(&values->StorageScope, flagnames::kFlagStorageScope, "", "tarvo-session",
              "Storage scope; use --output-dir to override tarvo-session");
  for (const char* hidden : {"runtime-request-ref", "store-root"}) (void)f.MarkHidden(hidden);
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), dlcmdContract);

  auto shared = std::make_shared<DownloadRunModes>(std::move(modes));
  cmd->Run = [values, shared](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // Each run starts from the parsed flag values.
    return dlcmdRun(c, *values, *shared);
  };
  return cmd;
}

std::vector<StaticOutputField> downloadRunOutputFields(std::vector<StaticOutputField> modeFields) {
  std::vector<StaticOutputField> fields = {
      {"status", "string", "Download runtime status"},
      {"analysisRequestId", "string", "Validated analysis request id"},
      {"runId", "string", "Analysis job id"},
      {"readyManifestRef", "string", "Download-root-relative DatasetManifest reference"},
      {"readyToken", "string", "SHA-256 of the exact DatasetManifest bytes"},
      {"runtimeMode", "string", "Download runtime mode"},
      {"conversationsReadyRef", "string", "Conversation Ready artifact reference"},
      {"messagesReadyRef", "string", "Message Ready artifact reference"},
      {"partial", "boolean", "Whether the Ready result is partial"},
      {"warnings", "array", "Ready warnings"},
      {"request", "object", "Resolved chat-analysis request"},
      {"maxRunSeconds", "number", "Requested blocking runtime limit"},
      outcomeCountsOutputField(),
  };
  fields.insert(fields.end(), modeFields.begin(), modeFields.end());
  fields.push_back({"error", "object", "Terminal runtime error when present"});
  return fields;
}

const std::vector<StaticExitCode>& downloadExitCodes() {
  static const std::vector<StaticExitCode> codes = {
      {0, "success", "Download completed and Ready artifacts were committed"},
      {10, reasons::kMcpUnclassifiedError, "Chat-analysis Source request should be retried"},
      {11, reasons::kMcpUpstreamRejected, "The source refused the request (its text kept), or a rate or resource contract rejected it"},
      {12, reasons::kMcpInvalidResponse, "Source data or pagination contract was invalid"},
      {11, reasons::kMcpRateLimited, "The source's rate limit turned a call away: retry after error.retry_after_ms"},
      {13, reasons::kTransportError, "Chat-analysis Source transport is unavailable"},
      {13, reasons::kGatewayHttpError, "The gateway answered a stage's call with an HTTP error status (its text kept)"},
      {20, reasons::kAuthError, "Chat-analysis Source authentication failed"},
      {30, reasons::kValidationError, "The request or command input is invalid"},
      {70, reasons::kCliInternalError, "A runtime, dependency, or storage invariant failed"},
      {70, reasons::kCliUnclassifiedError,
       "A stage failed locally with no reason of its own: its cause in error.details.cause"},
      reportedFailureExit("The download ended failed (status \"failed\") with no runtime error of a reason above, "
                          "or every message day failed (subreason all_message_days_failed, the sealed partial "
                          "dataset kept): the result, its stages and partial state in error.details"),
  };
  return codes;
}

std::unique_ptr<cobracmd::Command> newChatAnalysisDownloadRunCommand(std::shared_ptr<cache::Store> store,
                                                                     GlobalFlags& flags,
                                                                     std::shared_ptr<executor::Runner> runner) {
  GlobalFlags* globals = &flags;
  DownloadRunModes modes;
  modes.Async = [](cobracmd::Command& c, const DownloadRunOptions& options) {
    return startChatAnalysisDownloadAsync(c, options);
  };
  modes.Blocking = [store, globals, runner](cobracmd::Command& c, const DownloadRunOptions& options) {
    return runChatAnalysisDownloadRequest(c, store, *globals, runner, options);
  };
  return newChatAnalysisDownloadRunCommandWithModes(std::move(modes));
}

}  // namespace sellbox::app::chatanalysis
