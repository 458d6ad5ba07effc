// Where an analysis request stands now, read from the download store alone:
// async launch records, the sealed plan, each stage's job record and stage
// manifest, and the committed Ready dataset. Writes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chatdownload/launch_state.hpp"
#include "chatdownload/stage_workflows.hpp"
#include "jobruntime/analysis_plan.hpp"
#include "jobruntime/ready.hpp"
#include "objectstore/storage.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::chatdownload {

// The status code of a stage whose run stopped before it finished (killed,
// crashed): shown, never written to the store.
inline constexpr std::string_view kDownloadRunStoppedCode = "download_run_stopped";

struct StageStatus {
  std::string StageID;         // "stageId"
  std::string Status;          // "status"
  std::int64_t SucceededCount = 0;
  std::int64_t FailedCount = 0;
  std::int64_t WorkItemCount = 0;
  double FailureRatio = 0;
  std::optional<objectmodel::RuntimeError> Error;  // omitted when none
  // "cause": what failed behind the failed items' fixed codes (the upstream
  // text or the check that failed), from their failure files; omitted when
  // none kept one.
  std::string Cause;
  std::string LaunchID;        // not serialised
  bool JobRecordPresent = false;  // not serialised
};

struct DownloadStatusResult {
  jobruntime::DownloadResult Result;
  std::vector<StageStatus> Stages;
};

// A stage's error as the status answer shows it: {code, message, retryable},
// retryable written also when false.
[[nodiscard]] jsonstrict::Value RuntimeErrorJSON(const objectmodel::RuntimeError& err);

// Zero `now` = current time. An unknown request gives the not-found
// validation error (reason not_found, subreason unknown_analysis_request_id).
[[nodiscard]] std::expected<DownloadStatusResult, errors::Error> Status(std::string_view analysisRequestID,
                                                                        std::string_view storeRoot,
                                                                        LaunchInstant now);

// --- steps, exposed for the tests ---

struct AsyncLaunchProjection {
  std::string Status;
  std::string LaunchID;  // the launch whose error is reported
  std::optional<objectmodel::RuntimeError> Error;
  bool Found = false;
};

[[nodiscard]] errors::Error unknownAnalysisRequestIDError(std::string_view analysisRequestID);
// A stage whose "running" record belongs to a run that is gone (its job
// lock's owner exited) reads "failed" with kDownloadRunStoppedCode;
// `liveness` empty = the local process liveness.
[[nodiscard]] std::expected<StageStatus, errors::Error> probeStage(const jobruntime::Storage& storage,
                                                                   std::string_view analysisRequestID,
                                                                   std::string_view stageID,
                                                                   const jobruntime::ProcessLivenessFunc& liveness = {});
[[nodiscard]] std::expected<std::vector<StageStatus>, errors::Error> probeStages(
    const jobruntime::Storage& storage, const jobruntime::AnalysisPlan& plan,
    const jobruntime::ProcessLivenessFunc& liveness = {});
[[nodiscard]] std::string extractRunID(const jobruntime::Storage& storage, std::string_view analysisRequestID);
// With no stage job running and nothing committed, a run whose own lock
// names an owner that is gone reads "failed" with kDownloadRunStoppedCode.
[[nodiscard]] jobruntime::DownloadResult aggregateDownloadStatus(const jobruntime::Storage& storage,
                                                                      std::string_view analysisRequestID,
                                                                      const std::vector<StageStatus>& stages,
                                                                      const jobruntime::ProcessLivenessFunc& liveness = {});
// `liveness` empty = the store's local process liveness.
[[nodiscard]] std::expected<AsyncLaunchProjection, errors::Error> projectAsyncLaunch(
    const jobruntime::Storage& storage, std::string_view analysisRequestID, LaunchInstant now,
    const jobruntime::ProcessLivenessFunc& liveness = {});

}  // namespace sellbox::chatdownload
