// The background form of an all-pending fetch-messages run: a job file, a
// detached worker process that runs the all-pending service and keeps the job
// file up to date, and the status read that judges a job whose worker died.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/chatanalysis/collect/all_pending.hpp"
#include "app/chatanalysis/collect/fetch_messages_core.hpp"
#include "cobracmd/fwd.hpp"
#include "ctx/fwd.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

// 1: the worker executable is the running one, 2: another file.
using WorkerIdentityFunc = std::function<std::expected<int, errors::Error>(const std::string& worker)>;
// Starts a detached child writing to `outputFd`; returns its pid.
using StartDetachedFunc = std::function<std::expected<int, errors::Error>(
    const std::string& executable, const std::vector<std::string>& args, const std::vector<std::string>& env,
    int outputFd)>;

// Process-wide replaceable operations of the job start (tests swap them).
WorkerIdentityFunc& workerIdentityOp();
StartDetachedFunc& startDetachedOp();

[[nodiscard]] std::expected<int, errors::Error> workerIdentity(const std::string& worker);
// Own session, stdin /dev/null, stdout and stderr to outputFd, not waited for.
[[nodiscard]] std::expected<int, errors::Error> startDetachedCommand(const std::string& executable,
                                                                                 const std::vector<std::string>& args,
                                                                                 const std::vector<std::string>& env,
                                                                                 int outputFd);

// Writes the job file, starts the worker and returns the start payload.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> startChatAnalysisBackgroundJob(
    cobracmd::Command* cmd, const FetchMessagesOptions& options);

// The worker body: runs the all-pending service, writes the result file and
// records the outcome in the job file. Errors: the service's, or the result
// write's.
[[nodiscard]] std::expected<void, errors::Error> runChatAnalysisBackgroundWorkerService(
    const ctx::Context& context, const AllPendingDeps& deps, const FetchMessagesOptions& options);
[[nodiscard]] std::expected<void, errors::Error> runChatAnalysisBackgroundWorker(
    cobracmd::Command& cmd, const AllPendingDeps& deps, const FetchMessagesOptions& options);

// The final result once written, else the progress of the job.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> readChatAnalysisJobStatus(std::string_view jobFile);

// Unfinished, heartbeat at least 300 s old, and no live worker pid.
[[nodiscard]] bool jobIsStale(const jsonstrict::Value& job,
                                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

[[nodiscard]] std::vector<std::string> backgroundWorkerArgs(std::string_view jobFile,
                                                                        std::string_view resultFile,
                                                                        const FetchMessagesOptions& options);
// The settings of the invocation a worker needs (--debug, -v, --backend,
// --timeout, --compact-output), never --token.
[[nodiscard]] std::vector<std::string> backgroundRootArgs(const std::vector<std::string>& requestedArgs);
[[nodiscard]] std::vector<std::string> backgroundRootArgs(cobracmd::Command* cmd);

[[nodiscard]] std::expected<std::string, errors::Error> jobOutputDir(
    const FetchMessagesOptions& options);
[[nodiscard]] std::string newJobID(const FetchMessagesOptions& options,
                                               std::chrono::system_clock::time_point now);

}  // namespace sellbox::app::chatanalysis
