// The internal worker a background chat-analysis job runs in its own process: reads its worker spec, builds the
// runtime, and runs either the chat download or a fetch-messages job, then finalises the launch.
// A download with a request id is tracked in the launch state: marked running with this pid and host before any
// work and finalised with the run's outcome after; a message job that dies early has its job file failed for it.
#include "app/chatanalysis/download/internal_worker.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <climits>
#include <iostream>

#include "app/chatanalysis/shared/reasons.hpp"
#include "app/frame/catalog/catalog_load.hpp"
#include "app/frame/catalog/catalog_session.hpp"
#include "app/chatanalysis/download/background_job.hpp"
#include "app/chatanalysis/shared/background_job_file.hpp"
#include "app/frame/global_flags.hpp"
#include "cache/store.hpp"
#include "discovery/bootstrap.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectstore/storage.hpp"
#include "chatdownload/cleanup.hpp"
#include "chatdownload/launch_state.hpp"
#include "executor/runner.hpp"
#include "logging/logging.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace dca = chatdownload;
namespace om = objectmodel;
using IwClock = std::chrono::system_clock;

dca::LaunchInstant iwNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(IwClock::now());
}

errors::Error iwContextError(const ctx::Context& context) {
  if (context.StopToken().stop_requested()) {
    return errors::WithCondition("context canceled", errors::Condition::Canceled);
  }
  return {};
}

std::expected<std::string, errors::Error> iwHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    errors::Error cause = errors::FromErrno("gethostname", "", errno);
    return std::unexpected(errors::Wrapf("resolve async worker hostname", cause));
  }
  std::string name = strutil::Trim(buf);
  if (name.empty()) return std::unexpected(errors::New("resolve async worker hostname: empty hostname"));
  return name;
}

om::RuntimeError iwRuntimeError(std::string code) { return om::RuntimeError{std::move(code), "", true}; }

// The job file of a message job that ended before its service could record
// the outcome itself.
void iwFailJobFile(const std::string& jobFile, std::string_view reason, std::string_view message) {
  if (strutil::Trim(jobFile).empty()) return;
  const std::string now = jobTimestamp(IwClock::now());
  (void)mergeJobFile(jobFile, jsonstrict::Value{{"status", "failed"},
                                                            {"updated_at", now},
                                                            {"heartbeat_at", now},
                                                            {"exit_code", 1},
                                                            {"error_reason", std::string(reason)},
                                                            {"error_message", std::string(message)}});
}

FetchMessagesOptions iwMessageOptions(const WorkerSpecV1& spec) {
  const MessageWorkerRequestV1& m = *spec.FetchMessages;
  FetchMessagesOptions o;
  o.InputFile = m.InputFile;
  o.OutputDirChanged = m.OutputDirChanged;
  o.OutputDir = m.OutputDir;
  if (strutil::Trim(o.OutputDir).empty() && !m.OutputDirChanged) o.OutputDir = "data";
  o.MaxParallel = static_cast<int>(std::min<std::int64_t>(m.MaxParallel, INT_MAX));
  o.MaxRunSeconds = m.MaxRunSeconds;
  o.ResumeManifest = m.ResumeManifest;
  o.ChunkSize = static_cast<int>(std::min<std::int64_t>(m.ChunkSize, INT_MAX));
  o.RenderCompact = m.RenderCompact;
  o.ConversationOut = m.ConversationOut;
  o.BuyerFilterID = m.BuyerFilterID;
  o.GenerateSidecars = m.GenerateSidecars;
  o.AllPending = m.AllPending;
  o.JobFile = spec.JobFile;
  o.JobResultFile = spec.ResultFile;
  return o;
}

struct IwState {
  bool lifecycle = false;
  bool serviceStarted = false;
};

}  // namespace

// --- runtime ------------------------------------------------------------------

std::expected<WorkerRuntimeBundle, errors::Error> newChatAnalysisWorkerRuntime(const ctx::Context* context,
                                                                                          std::string_view backend,
                                                                                          std::int64_t timeoutSeconds,
                                                                                          bool debug) {
  if (context == nullptr) return std::unexpected(errors::New("chat-analysis worker context is required"));
  if (errors::Error err = iwContextError(*context)) return std::unexpected(err);
  const std::string trimmed = strutil::Trim(backend);
  if (!trimmed.empty() && trimmed != "kestrel-gateway" && trimmed != "remote-registry") {
    return std::unexpected(errors::New(
        fmt::format("invalid chat-analysis worker backend {}", jsonstrict::Encode(jsonstrict::Value(std::string(backend))))));
  }
  auto flags = std::make_shared<GlobalFlags>();
  flags->Backend = trimmed;
  flags->Timeout = timeoutSeconds < 1 || timeoutSeconds > INT_MAX ? (timeoutSeconds < 1 ? 30 : INT_MAX)
                                                                   : static_cast<int>(timeoutSeconds);
  flags->Debug = debug;

  const std::string configDir = configDirectory();
  auto log = std::make_shared<logging::FileLogger>(logging::Setup(configDir));
  if (debug) log->SetLevel(logging::Level::Debug);
  auto store = std::make_shared<cache::Store>(configDir + "/cache", [] { return IwClock::now(); });
  (void)store->EnsureFormatVersion(1);
  WorkerRuntimeBundle bundle;
  bundle.runtime.cacheStore = store;
  bundle.runtime.flags = flags;
  bundle.runtime.runner = newRuntimeRunner(*flags, log->Logger(), configDir);
  bundle.runtime.logger = log->Logger();
  bundle.cleanup = [log] { (void)log->Close(); };
  return bundle;
}

// --- runtime error of a failed run ---------------------------------------------

om::RuntimeError asyncWorkerRuntimeError(const errors::Error& err) {
  if (errors::Is(err, errors::Condition::DeadlineExceeded)) return iwRuntimeError("deadline_exceeded");
  if (errors::Is(err, errors::Condition::Canceled)) return iwRuntimeError("context_canceled");
  if (const om::RuntimeError* found = om::FindRuntimeError(err)) return *found;
  return iwRuntimeError(std::string(dca::kAsyncWorkerFailedCode));
}

// --- finalisation ---------------------------------------------------------------

void finalizeDownloadLaunch(const objectstore::Storage* storage,
                                        const DownloadWorkerRequestV1* request, std::string_view status,
                                        const std::optional<om::RuntimeError>& runtimeError, std::ostream& errOut) {
  if (storage == nullptr || request == nullptr) return;
  auto state = dca::TransitionLaunchState(storage, request->AnalysisRequestID, request->LaunchID, status, 0, "",
                                          runtimeError, iwNow());
  if (!state) {
    errOut << "record async launch terminal state: " << state.error().Text() << "\n";
    return;
  }
  if (state->Status != dca::kLaunchStatusReady && state->Status != dca::kLaunchStatusFailed) return;
  if (auto gc = dca::RunAsyncLaunchGC(storage, dca::LaunchInstant{}); !gc) {
    errOut << "run async launch retention cleanup: " << gc.error().Err.Text() << "\n";
  }
}

// --- seams ----------------------------------------------------------------------

InternalWorkerOps defaultInternalWorkerOps() {
  InternalWorkerOps ops;
  ops.newRuntime = newChatAnalysisWorkerRuntime;
  ops.runTimeout = downloadRunTimeout;
  ops.prepare = prepareChatAnalysisRun;
  ops.runDownload = [](const ctx::Context& context, const WorkerRuntime& rt,
                       const DownloadRunInput& input, errors::Error* cause) {
    return runChatAnalysisDownload(context, rt.cacheStore, *rt.flags, rt.runner, input, cause);
  };
  ops.runFetchMessages = [](const ctx::Context& context, const WorkerRuntime& rt,
                            const FetchMessagesOptions& options) {
    AllPendingDeps deps;
    std::shared_ptr<cache::Store> store = rt.cacheStore;
    std::shared_ptr<GlobalFlags> flags = rt.flags;
    std::shared_ptr<executor::Runner> runner = rt.runner;
    deps.loadCatalog = [store, flags, runner](const ctx::Context& c) {
      return loadCatalogFromBackendWithBootstrap(c, store.get(), *flags, runner, discovery::bootstrapCatalog);
    };
    return runChatAnalysisBackgroundWorkerService(context, deps, options);
  };
  return ops;
}

InternalWorkerOps& internalWorkerOpsRef() {
  static InternalWorkerOps ops = defaultInternalWorkerOps();
  return ops;
}

// --- the worker -------------------------------------------------------------------

errors::Error runChatAnalysisInternalWorkerSpec(const ctx::Context& context, const std::string& specPath,
                                                std::ostream& errOut) {
  auto spec = readChatAnalysisWorkerSpecV1(specPath);
  if (!spec) {
    return errors::NewValidation("invalid chat-analysis worker spec: " + spec.error().Text(),
                                 {errors::WithReason(reasons::kInvalidParameterValue), errors::WithCause(spec.error())});
  }
  const InternalWorkerOps& ops = internalWorkerOpsRef();
  const bool downloadKind = spec->Kind == kWorkerKindDownload;
  const DownloadWorkerRequestV1* download = spec->Download ? &*spec->Download : nullptr;
  IwState st;
  st.lifecycle = downloadKind && download != nullptr && !strutil::Trim(download->AnalysisRequestID).empty();

  std::optional<objectstore::RuntimeStorage> store;
  if (st.lifecycle) {
    auto opened = objectstore::OpenExistingRuntimeStorage(download->StoreRoot,
                                                              objectcontract::DefaultResourceLimits());
    if (!opened) return errors::Wrapf("open async launch storage", opened.error());
    store = std::move(*opened);
    auto closeStore = [&] { (void)store->Close(); };
    auto host = iwHostname();
    if (!host) {
      closeStore();
      return host.error();
    }
    auto running = dca::TransitionLaunchState(&store->Control, download->AnalysisRequestID, download->LaunchID,
                                              dca::kLaunchStatusRunning, ::getpid(), *host, std::nullopt, iwNow());
    if (!running) {
      closeStore();
      return errors::Wrapf("mark async launch running", running.error());
    }
  }
  const objectstore::Storage* control = store ? &store->Control : nullptr;

  errors::Error result;
  errors::Error runtimeCause;
  std::function<void()> cleanup;
  try {
    auto bundle = ops.newRuntime(&context, spec->Runtime.Backend, spec->Runtime.TimeoutSeconds, spec->Runtime.Debug);
    if (!bundle) {
      result = bundle.error();
    } else {
      cleanup = bundle->cleanup;
      const WorkerRuntime& rt = bundle->runtime;
      if (downloadKind) {
        auto limit = ops.runTimeout(download->MaxRunSeconds);
        if (!limit) {
          result = limit.error();
        } else {
          DownloadRunOptions options;
          options.Mode = "blocking";
          options.RuntimeRequestRef = download->RuntimeRequestRef;
          options.StoreRoot = download->StoreRoot;
          options.StorageScope = download->StorageScope;
          options.StorageScopeExplicit = !strutil::Trim(download->StorageScope).empty();
          options.MaxRunSeconds = download->MaxRunSeconds;
          auto prepared = ops.prepare(context, iwNow(), options);
          if (!prepared) {
            result = prepared.error();
          } else {
            DownloadRunInput input;
            input.Request = prepared->Request;
            input.StoreRoot = prepared->StoreRoot;
            input.Binding = prepared->Binding;
            input.LaunchID = download->LaunchID;
            input.MaxRunSeconds = download->MaxRunSeconds;
            input.Timeout = *limit;
            auto ran = ops.runDownload(logging::WithLogger(context, rt.logger), rt, input, &runtimeCause);
            if (!ran) result = ran.error();
          }
        }
      } else if (spec->Kind == kWorkerKindFetchMessages) {
        FetchMessagesOptions options = iwMessageOptions(*spec);
        st.serviceStarted = true;
        if (auto ran = ops.runFetchMessages(context, rt, options); !ran) result = ran.error();
      } else {
        result = errors::New(fmt::format("unsupported chat-analysis worker kind {}",
                                         jsonstrict::Encode(jsonstrict::Value(spec->Kind))));
      }
    }
  } catch (...) {
    if (cleanup) cleanup();
    if (st.lifecycle) {
      finalizeDownloadLaunch(control, download, dca::kLaunchStatusFailed, iwRuntimeError("worker_panic"),
                                         errOut);
    } else if (spec->Kind == kWorkerKindFetchMessages) {
      iwFailJobFile(spec->JobFile, "worker_panic", "internal worker panic");
    }
    if (store) (void)store->Close();
    throw;
  }

  if (cleanup) cleanup();
  if (st.lifecycle) {
    if (!result) {
      finalizeDownloadLaunch(control, download, dca::kLaunchStatusReady, std::nullopt, errOut);
    } else {
      // The pipeline's own error keeps the precise runtime code that the
      // normalised result no longer carries; the context's error shows an
      // interrupt that the run's error may not.
      std::vector<errors::Error> chain;
      if (runtimeCause) chain.push_back(runtimeCause);
      chain.push_back(result);
      if (errors::Error c = iwContextError(context)) chain.push_back(c);
      finalizeDownloadLaunch(control, download, dca::kLaunchStatusFailed,
                                         asyncWorkerRuntimeError(errors::Join(chain)), errOut);
    }
  } else if (result && spec->Kind == kWorkerKindFetchMessages && !st.serviceStarted) {
    iwFailJobFile(spec->JobFile, "worker_failed", result.Text());
  }
  if (store) (void)store->Close();
  return result;
}

}  // namespace sellbox::app::chatanalysis
