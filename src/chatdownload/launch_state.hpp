// Durable records of detached (async) chat-analysis downloads.
//
// runs/.async/<request>/current-launch names the request's latest launch;
// runs/.async/<request>/<launch>/launch-state follows that launch through
// accepted -> running -> ready | failed. The first write happens under the
// request's launch lock (the submitter holds it); every later change goes
// through TransitionLaunchState under the launch's transition lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "objectstore/lock.hpp"
#include "objectmodel/runtime_error.hpp"
#include "objectmodel/work_item.hpp"
#include "objectstore/storage.hpp"
#include "errors/error.hpp"

namespace sellbox::chatdownload {

using LaunchInstant = objectmodel::RuntimeInstant;

inline constexpr std::string_view kCurrentLaunchSchemaVersion = "chat_analysis_async_current_launch_v1";
inline constexpr std::string_view kLaunchStateSchemaVersion = "chat_analysis_async_launch_v1";
inline constexpr std::string_view kCurrentLaunchFileName = "current-launch";
inline constexpr std::string_view kLaunchStateFileName = "launch-state";
inline constexpr std::string_view kAsyncRunsDirName = ".async";

inline constexpr std::string_view kLaunchStatusAccepted = "accepted";
inline constexpr std::string_view kLaunchStatusRunning = "running";
inline constexpr std::string_view kLaunchStatusReady = "ready";
inline constexpr std::string_view kLaunchStatusFailed = "failed";

inline constexpr std::string_view kAsyncWorkerFailedCode = "async_worker_failed";
inline constexpr std::string_view kAsyncWorkerExitedCode = "async_worker_exited";
inline constexpr std::string_view kAsyncWorkerDeadlineExceededCode = "async_worker_deadline_exceeded";
inline constexpr std::string_view kAsyncTransitionLockOwner = "chat-analysis-async-transition";

struct CurrentLaunch {
  std::string SchemaVersion;
  std::string AnalysisRequestID;
  std::string LaunchID;
  LaunchInstant UpdatedAt{};
};

struct LaunchState {
  std::string SchemaVersion;
  std::string AnalysisRequestID;
  std::string LaunchID;
  std::string Status;
  std::int64_t PID = 0;  // omitted when 0
  std::string Hostname;  // omitted when empty
  LaunchInstant CreatedAt{};
  std::optional<LaunchInstant> StartedAt;
  std::optional<LaunchInstant> DeadlineAt;
  std::optional<LaunchInstant> FinishedAt;
  LaunchInstant UpdatedAt{};
  std::optional<objectmodel::RuntimeError> Error;

  friend bool operator==(const LaunchState&, const LaunchState&) = default;
};

// What a reader should believe about a launch right now.
struct LaunchEvaluation {
  std::string Status;
  std::optional<objectmodel::RuntimeError> Error;  // failed only
};

// "chat_analysis_async_" + hex SHA-256 of the trimmed request id.
[[nodiscard]] std::string AsyncLaunchLockID(std::string_view analysisRequestID);
// "chat_analysis_async_transition_" + hex SHA-256 of trimmed request, NUL,
// trimmed launch.
[[nodiscard]] std::string asyncLaunchTransitionLockID(std::string_view analysisRequestID, std::string_view launchID);

[[nodiscard]] LaunchState NewAcceptedLaunchState(std::string_view analysisRequestID, std::string_view launchID,
                                                 LaunchInstant now);

[[nodiscard]] std::expected<void, errors::Error> validateCurrentLaunch(const CurrentLaunch& current);
[[nodiscard]] std::expected<void, errors::Error> validateLaunchState(const LaunchState& state);
[[nodiscard]] bool sameLaunchImmutableFields(const LaunchState& stored, const LaunchState& next);

// The paths (the run-file path rules refuse unsafe segments).
[[nodiscard]] std::expected<std::string, errors::Error> currentLaunchPath(const objectstore::Storage& storage,
                                                                          std::string_view analysisRequestID);
[[nodiscard]] std::expected<std::string, errors::Error> launchStatePath(const objectstore::Storage& storage,
                                                                        std::string_view analysisRequestID,
                                                                        std::string_view launchID);

[[nodiscard]] std::expected<void, errors::Error> WriteCurrentLaunch(const objectstore::Storage& storage,
                                                                    const CurrentLaunch& current);
// A missing file keeps the not-exist condition (errors::Is(..., NotExist)).
[[nodiscard]] std::expected<CurrentLaunch, errors::Error> ReadCurrentLaunch(const objectstore::Storage& storage,
                                                                            std::string_view analysisRequestID);
[[nodiscard]] std::expected<void, errors::Error> WriteLaunchState(const objectstore::Storage& storage,
                                                                  const LaunchState& state);
[[nodiscard]] std::expected<LaunchState, errors::Error> ReadLaunchState(const objectstore::Storage& storage,
                                                                        std::string_view analysisRequestID,
                                                                        std::string_view launchID);

// Retries a held lock for up to 5 s.
[[nodiscard]] std::expected<objectstore::LockHandle, errors::Error> acquireAsyncLaunchTransitionLock(
    const objectstore::Storage* storage, std::string_view analysisRequestID, std::string_view launchID);

// Moves a launch to running, ready or failed; returns the stored state
// unchanged when nothing had to change.
[[nodiscard]] std::expected<LaunchState, errors::Error> TransitionLaunchState(
    const objectstore::Storage* storage, std::string_view analysisRequestID, std::string_view launchID,
    std::string_view target, std::int64_t pid, std::string_view hostname,
    const std::optional<objectmodel::RuntimeError>& runtimeError, LaunchInstant now);

// Never writes. A running launch whose local process is gone, or whose
// deadline passed more than 300 s ago while its process cannot be examined,
// evaluates as failed.
[[nodiscard]] std::expected<LaunchEvaluation, errors::Error> EvaluateLaunch(
    LaunchInstant now, std::string_view hostname, const objectstore::ProcessLivenessFunc& liveness,
    const LaunchState& state);

// This computer's host name; "" when it cannot be determined.
[[nodiscard]] std::string launchLocalHostname();

}  // namespace sellbox::chatdownload
