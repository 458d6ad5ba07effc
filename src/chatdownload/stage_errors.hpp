// How a stage's outcome reads as an error: whether its manifest lets later
// stages depend on it, which failures no retry cures, and the error record
// and terminal state its job keeps.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "jobruntime/analysis_plan.hpp"
#include "jobruntime/stage_finalizer.hpp"
#include "objectmodel/runtime_error.hpp"

namespace sellbox::chatdownload {

// The error that keeps a stage from being depended on; empty when ready.
[[nodiscard]] errors::Error stageAdvanceError(const jobruntime::StageManifest& manifest);
// The attempt error joined with the advance error where both apply.
[[nodiscard]] errors::Error stageCompletionError(const errors::Error& attemptErr,
                                                 const jobruntime::StageManifest& manifest);
// Every message day failed for a reason a retry may cure (not auth, contract
// or object errors) and nothing else went wrong.
[[nodiscard]] bool isCompleteMessageWorkItemFailure(const std::vector<jobruntime::AnalysisPlanItem>& stageItems,
                                                    const errors::Error& attemptErr, std::string_view stageID,
                                                    const jobruntime::StageManifest& manifest);
// The run's error when a work item of the stage failed authentication or
// was refused by the source, else empty: no retry cures either, and the
// items it cost are no partial result.
[[nodiscard]] errors::Error stageAuthenticationError(const jobruntime::StageManifest& manifest);

// Raw logical keys of the manifest's published objects ("<type>/<key>").
[[nodiscard]] std::set<std::string> stageManifestObjectKeys(const jobruntime::StageManifest& manifest);

// The persisted error record of a stage failure.
[[nodiscard]] std::optional<objectmodel::RuntimeError> classifyRuntimeError(const errors::Error& err);

struct JobFinishState {
  std::string Status;
  std::string StageManifestRef;
  std::optional<objectmodel::RuntimeError> Error;
  friend bool operator==(const JobFinishState&, const JobFinishState&) = default;
};
// The terminal state of a stage job's record.
[[nodiscard]] JobFinishState jobFinishOptions(const errors::Error& stageErr, std::string_view downloadJobID,
                                              const jobruntime::StageManifest& manifest);

}  // namespace sellbox::chatdownload
