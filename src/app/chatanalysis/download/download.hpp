// The chat-analysis download commands of `sellbox workflow chat-analysis`
// (run, status, retry, read-ready, read-acquisition-stats, object-gc), the
// records they share and the functions one download command calls of
// another: request input and run preparation, the blocking run, error
// normalisation, result projection, the catalog gateway and the async launch.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/frame/fwd.hpp"
#include "cache/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "ctx/context.hpp"
#include "executor/fwd.hpp"
#include "jobruntime/job_manager.hpp"
#include "objectmodel/runtime_error.hpp"
#include "chatdownload/shared/request.hpp"
#include "chatdownload/source/source_client.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

#include "tarvostorage/fwd.hpp"
namespace sellbox::app::chatanalysis {

using DownloadInstant = chatdownload::Instant;
using DownloadRequest = chatdownload::Request;
using DownloadAccountBinding = jobruntime::AccountBinding;

// --- records ----------------------------------------------------------------

// The flat request flags.
struct DownloadRequestFlags {
  std::string AnalysisRequestID;        // --analysis-request-id
  std::vector<std::string> AccountIDs;  // --account-ids, each occurrence split on commas
  std::string StartDate;                // --start-date
  std::string EndDate;                  // --end-date
  std::string Include;                  // --include
  // Any trimmed text field non-empty, or at least one account value.
  [[nodiscard]] bool provided() const;
};

// The options of one download run, filled by the flags of `run` or by the
// internal worker.
struct DownloadRunOptions {
  DownloadRequestFlags RequestFlags;
  std::string RequestFile;        // --request-file ("-": standard input)
  std::string RequestJSON;        // --request
  std::string RuntimeRequestRef;  // --runtime-request-ref (hidden)
  std::string StoreRoot;          // --store-root (hidden on run)
  std::string OutputDir;          // --output-dir
  std::string DownloadNamespace;  // --download-namespace
  double MaxRunSeconds = 1200;    // --max-run-seconds; 0 disables the limit
  std::string Mode = "async";     // --mode
  std::string StorageScope = "tarvo-session";  // --storage-scope
  bool OutputDirExplicit = false;
  bool StorageScopeExplicit = false;
  bool DownloadNamespaceExplicit = false;
};

// A prepared download: the validated request, where it is stored and, for
// the session store, the account binding of the session.
struct PreparedRun {
  DownloadRequest Request;
  std::string OutputRoot;
  std::string StoreRoot;  // absolute
  std::optional<DownloadAccountBinding> Binding;
};

// The input of one blocking run.
struct DownloadRunInput {
  DownloadRequest Request;
  std::string StoreRoot;
  std::optional<DownloadAccountBinding> Binding;
  std::string LaunchID;  // empty for a blocking run and for retry
  double MaxRunSeconds = 0;  // reported back in the payload
  std::chrono::nanoseconds Timeout{0};  // zero: no time limit
};

// The example lines of run that the reading commands' examples follow: the
// default asynchronous launch, and the blocking run that seals the job before
// it answers (what retry and read-ready read).
inline constexpr std::string_view kRunExample =
    "sellbox workflow chat-analysis run --request-file input.json";
inline constexpr std::string_view kBlockingRunExample =
    "sellbox workflow chat-analysis run --request-file input.json --mode blocking --format json";

// Where a download store lies: both absolute.
struct DownloadStoreLocation {
  std::string OutputRoot;
  std::string StoreRoot;
};

// --- request input, store roots and run preparation ------------------------

// The validated request of whichever input form the options give.
[[nodiscard]] std::expected<DownloadRequest, errors::Error> resolveDownloadRequest(
    DownloadInstant now, const DownloadRunOptions& options);

// The storage-flag checks, the request and the store root (and, for the
// session store, the account binding), in that order.
[[nodiscard]] std::expected<PreparedRun, errors::Error> prepareChatAnalysisRun(
    const ctx::Context& context, DownloadInstant now, const DownloadRunOptions& options);

// The run's time limit; zero for none.
[[nodiscard]] std::expected<std::chrono::nanoseconds, errors::Error> downloadRunTimeout(double seconds);

// The store root from --store-root, else --output-dir and
// --download-namespace (default: "data/download" in the working directory).
[[nodiscard]] std::expected<DownloadStoreLocation, errors::Error> resolveStoreRoot(
    std::string_view storeRoot, std::string_view outputDir, std::string_view downloadNamespace);
// Those three flags of a command that reads an existing store: --output-dir
// (default "data"), --download-namespace and --store-root.
void addChatAnalysisStoreRootFlags(cobracmd::FlagSet& flags, std::string* outputDir, std::string* downloadNamespace,
                                   std::string* storeRoot);

// The process-wide factory of the session storage resolver (tests replace
// it); by default the resolver of the current desktop session with the leaf
// "chat_analysis".
using SessionResolverFactory = std::function<std::shared_ptr<const tarvostorage::Resolver>()>;
[[nodiscard]] SessionResolverFactory& newChatAnalysisSessionResolver();

// The binding a retry is compared against: none recorded means no check.
[[nodiscard]] std::expected<void, errors::Error> checkRetryAccountMatch(
    const std::optional<DownloadAccountBinding>& task, const std::optional<DownloadAccountBinding>& current);

// {analysisRequestId, scope{domain, accountIds}, timeRange{startDate,
// endDate, timezone}, include{conversations, messages}, policyProfile}.
[[nodiscard]] jsonstrict::Value downloadRequestJSON(const DownloadRequest& request);

// --- errors and result projection -------------------------------------------

// Exactly one structured error for a failure of the download pipeline.
[[nodiscard]] errors::Error normalizeChatAnalysisDownloadRuntimeError(const errors::Error& err);
[[nodiscard]] bool isChatAnalysisRequestBindingConflict(const errors::Error& err);
[[nodiscard]] errors::Error newChatAnalysisReadyInconsistentError();
// The committed Ready manifest itself is unreadable or invalid
// (invalid_parameter_value / ready_manifest_damaged).
[[nodiscard]] errors::Error newChatAnalysisReadyManifestDamagedError();
// The structured error of a Ready dataset that fails its integrity checks
// (damaged manifest, or files that differ from it); empty for other errors.
[[nodiscard]] errors::Error readyIntegrityError(const errors::Error& err);
[[nodiscard]] errors::Error newChatAnalysisDownloadStageFailedError();
// The `error` object of a projected result; nullopt for no record.
[[nodiscard]] std::optional<jsonstrict::Value> unifyDownloadRuntimeErrorPayload(
    const std::optional<objectmodel::RuntimeError>& error);

// The fields of a download result that its public payload shows.
struct DownloadResultProjection {
  std::string Status;
  std::string AnalysisRequestID;
  std::string RunID;
  std::string ReadyManifestRef;
  std::string ReadyToken;
  std::string RuntimeMode;
  std::optional<objectmodel::RuntimeError> Error;
  double MaxRunSeconds = 0;
  bool Partial = false;
  std::vector<std::string> Warnings;
  // Named Ready refs, each checked to lie under "ready/<analysisRequestId>/".
  std::vector<std::pair<std::string, std::string>> ReadyRefs;
  // A run's units (message days) and how many failed: the counts record of
  // the result, absent from a read of a stored one.
  std::optional<std::pair<std::int64_t, std::int64_t>> PlannedAndFailed;
};
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> projectDownloadResult(
    const DownloadResultProjection& result);

// --- the blocking run and its catalog gateway -------------------------------

// A catalog caller over the in-process tool runner; loads the catalog once,
// at construction. Accepts concurrent calls.
[[nodiscard]] std::expected<chatdownload::CatalogCallerPtr, errors::Error> newDownloadCatalogGateway(
    const ctx::Context& context, std::shared_ptr<cache::Store> store, GlobalFlags& flags,
    std::shared_ptr<executor::Runner> runner);

// One blocking run; the payload of the success envelope, or the normalised
// error. With `runtimeCause`, a failed run also leaves there the pipeline's
// own error from before the normalisation (the worker records the launch's
// runtime error from it).
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> runChatAnalysisDownload(
    const ctx::Context& context, std::shared_ptr<cache::Store> store, GlobalFlags& flags,
    std::shared_ptr<executor::Runner> runner, const DownloadRunInput& input,
    errors::Error* runtimeCause = nullptr);

// The blocking branch of `run`.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> runChatAnalysisDownloadRequest(
    cobracmd::Command& cmd, std::shared_ptr<cache::Store> store, GlobalFlags& flags,
    std::shared_ptr<executor::Runner> runner, const DownloadRunOptions& options);

// --- the asynchronous launch ------------------------------------------------

[[nodiscard]] std::expected<void, errors::Error> validateChatAnalysisDownloadRunMode(std::string_view mode);

// Records a launch in the store, starts the internal worker and returns the
// accepted reply.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> startChatAnalysisDownloadAsync(
    cobracmd::Command& cmd, const DownloadRunOptions& options);

// --- commands ---------------------------------------------------------------

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisDownloadRunCommand(
    std::shared_ptr<cache::Store> store, GlobalFlags& flags, std::shared_ptr<executor::Runner> runner);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisDownloadStatusCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisDownloadRetryCommand(
    std::shared_ptr<cache::Store> store, GlobalFlags& flags, std::shared_ptr<executor::Runner> runner);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisDownloadReadReadyCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisDownloadReadAcquisitionStatsCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisObjectGCCommand();

}  // namespace sellbox::app::chatanalysis
