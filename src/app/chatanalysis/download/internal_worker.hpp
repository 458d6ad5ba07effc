// The hidden internal worker: what a detached child runs for a worker spec
// (an async download launch or a background message collection).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/chatanalysis/download/download.hpp"
#include "app/chatanalysis/download/worker_launch.hpp"
#include "app/chatanalysis/shared/fwd.hpp"
#include "ctx/context.hpp"
#include "objectstore/fwd.hpp"
#include "objectstore/lock.hpp"
#include "objectmodel/runtime_error.hpp"
#include "errors/error.hpp"
#include "logging/logging.hpp"

namespace sellbox::app::chatanalysis {

// The few global settings one worker process rebuilds.
struct WorkerRuntime {
  std::shared_ptr<cache::Store> cacheStore;
  std::shared_ptr<GlobalFlags> flags;
  std::shared_ptr<executor::Runner> runner;
  logging::Logger logger;  // the worker's log, handed on through the run's context
};

struct WorkerRuntimeBundle {
  WorkerRuntime runtime;
  std::function<void()> cleanup;  // closes the log file; never empty
};

// Fails for an absent or cancelled context and for a backend other than
// "kestrel-gateway" or "remote-registry" (blank is the default).
[[nodiscard]] std::expected<WorkerRuntimeBundle, errors::Error> newChatAnalysisWorkerRuntime(
    const ctx::Context* context, std::string_view backend, std::int64_t timeoutSeconds, bool debug);

// The launch state's runtime error for a failed run: deadline, cancellation,
// a runtime error the chain carries, else the generic worker failure.
[[nodiscard]] objectmodel::RuntimeError asyncWorkerRuntimeError(const errors::Error& err);

// Records the terminal status of a launch (no storage or request: nothing)
// and then runs the retention sweep; failures go to `errOut`.
void finalizeDownloadLaunch(const objectstore::Storage* storage,
                                        const DownloadWorkerRequestV1* request, std::string_view status,
                                        const std::optional<objectmodel::RuntimeError>& runtimeError,
                                        std::ostream& errOut);

// What the worker calls of the rest of the program; tests replace members.
struct InternalWorkerOps {
  std::function<std::expected<WorkerRuntimeBundle, errors::Error>(const ctx::Context*, std::string_view,
                                                                              std::int64_t, bool)>
      newRuntime;
  std::function<std::expected<std::chrono::nanoseconds, errors::Error>(double)> runTimeout;
  std::function<std::expected<PreparedRun, errors::Error>(const ctx::Context&, DownloadInstant,
                                                                      const DownloadRunOptions&)>
      prepare;
  std::function<std::expected<jsonstrict::Value, errors::Error>(const ctx::Context&, const WorkerRuntime&,
                                                                const DownloadRunInput&, errors::Error*)>
      runDownload;
  std::function<std::expected<void, errors::Error>(const ctx::Context&, const WorkerRuntime&,
                                                   const FetchMessagesOptions&)>
      runFetchMessages;
};
[[nodiscard]] InternalWorkerOps& internalWorkerOpsRef();
[[nodiscard]] InternalWorkerOps defaultInternalWorkerOps();

// The worker body; `errOut` receives the notes of the finaliser.
[[nodiscard]] errors::Error runChatAnalysisInternalWorkerSpec(const ctx::Context& context, const std::string& specPath,
                                                              std::ostream& errOut);

}  // namespace sellbox::app::chatanalysis

namespace sellbox::app::chatanalysis {

// What the async launch calls of the rest of the program; tests replace
// members (the detached start itself is startDetachedOp).
struct AsyncLaunchOps {
  std::function<std::expected<std::chrono::nanoseconds, errors::Error>(double)> runTimeout;
  std::function<std::expected<PreparedRun, errors::Error>(const ctx::Context&, DownloadInstant,
                                                                      const DownloadRunOptions&)>
      prepare;
  std::function<std::expected<std::string, errors::Error>()> executable;  // the running executable
  std::function<std::expected<std::string, errors::Error>()> hostname;
};
[[nodiscard]] AsyncLaunchOps& asyncLaunchOpsRef();
[[nodiscard]] AsyncLaunchOps defaultAsyncLaunchOps();

// "<unix ms>_<pid>_<16 lowercase hex digits of random>".
[[nodiscard]] std::expected<std::string, errors::Error> newChatAnalysisAsyncLaunchID(
    std::chrono::system_clock::time_point now, int pid);

// Retries a busy lock every 25 ms for up to 5 s (the busy error then), and
// ends early when the context is cancelled.
[[nodiscard]] std::expected<objectstore::LockHandle, errors::Error> acquireChatAnalysisAsyncLaunchLock(
    const ctx::Context& context, const objectstore::Storage& storage, std::string_view analysisRequestID);

}  // namespace sellbox::app::chatanalysis
