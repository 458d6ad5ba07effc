// The stage loop's judgement of attempts: a first attempt, one retry of what
// it missed, then acceptance with skipped items or the stage's error; and
// the loop over a run's stages that times each attempt into its job.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "jobruntime/analysis_plan.hpp"
#include "jobruntime/stage_finalizer.hpp"
#include "jobruntime/store_names.hpp"
#include "objectmodel/reuse.hpp"

namespace sellbox::chatdownload {

struct StageAttemptOutcome {
  errors::Error Err;
  jobruntime::StageManifest Manifest;
  std::vector<objectmodel::ReuseRequest> Requests;
};
// Runs one attempt; `retrySet` is absent on the first attempt.
using StageAttemptFunc = std::function<StageAttemptOutcome(const std::optional<std::set<std::string>>& retrySet)>;

struct AcceptedStage {
  jobruntime::StageManifest Manifest;
  std::vector<objectmodel::ReuseRequest> Requests;
  std::vector<std::string> SkippedKeys;  // plan order
  std::vector<std::string> Warnings;     // plan order
};

// Waits before a stage's second attempt; false when the run was stopped
// meanwhile.
using StageRetryWait = std::function<bool(std::chrono::milliseconds)>;
// A wait on the context's stop token (never stopped without a context).
[[nodiscard]] StageRetryWait stageRetryWaitOn(const ctx::Context* context);

// A first attempt, a retry of what it missed when it is partial or a complete
// message failure, then acceptance with skipped items or the completion error.
// A retry after a rate limit that named its delay waits at least that long
// (`wait`); a delay longer than a run waits out ends the stage with the rate
// limit instead, the delay kept for the run's error.
[[nodiscard]] std::expected<AcceptedStage, errors::Error> runStageAttempts(
    std::string_view stageID, const std::vector<jobruntime::AnalysisPlanItem>& stageItems,
    const StageAttemptFunc& attempt, const StageRetryWait& wait = stageRetryWaitOn(nullptr));

struct RunStagesResult {
  std::vector<jobruntime::StageManifest> manifests;
  std::vector<objectmodel::ReuseRequest> requests;
  std::map<std::string, bool> skippedKeys;
  std::vector<std::string> warnings;
  // The last attempt's timing, still being written to its job context: it
  // ends with the result, and nothing before then reads it.
  std::jthread timingWriter;
};

struct StageRef {
  std::string StageID;
  std::string DownloadJobID;
};
// One accepted stage per entry, or the first failure. `attempt` runs one
// attempt of the given stage; every stage's items are checked and all of them
// together must cover the plan.
using StageAttemptRunner = std::function<StageAttemptOutcome(
    const StageRef& stage, const std::vector<jobruntime::AnalysisPlanItem>& stageItems,
    const std::optional<std::set<std::string>>& retrySet)>;
[[nodiscard]] std::expected<RunStagesResult, errors::Error> runStagesWith(
    const std::vector<StageRef>& stages, const std::vector<jobruntime::AnalysisPlanItem>& planItems,
    const StageAttemptRunner& attempt, const jobruntime::Storage* control = nullptr,
    const StageRetryWait& wait = stageRetryWaitOn(nullptr));

// Writes startedAt/finishedAt/wallMs into staging/<job>/job_context.json;
// every failure is ignored.
void recordStageAttemptTiming(const jobruntime::Storage& control, std::string_view downloadJobID,
                              std::chrono::system_clock::time_point started,
                              std::chrono::system_clock::time_point finished);

}  // namespace sellbox::chatdownload
