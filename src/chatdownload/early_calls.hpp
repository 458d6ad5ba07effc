// Early calls of a stage, inside the package: the handle that owns them
// and what the stage attempt shares with them (the stage's planned items and
// its concurrency), so that an attempt that found no early calls begun
// before its job begins its own the same way.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "chatdownload/stage_execution.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "jobruntime/job_manager.hpp"
#include "jobruntime/planner.hpp"
#include "objectmodel/worker_types.hpp"

namespace sellbox::chatdownload {

class StageEarlyCalls {
 public:
  StageEarlyCalls(std::shared_ptr<const objectmodel::WorkItemAdapter> adapter, std::function<void()> stop,
                  std::function<void()> letGo = {})
      : adapter_(std::move(adapter)), stop_(std::move(stop)), letGo_(std::move(letGo)) {}
  StageEarlyCalls(const StageEarlyCalls&) = delete;
  StageEarlyCalls& operator=(const StageEarlyCalls&) = delete;
  ~StageEarlyCalls() { stop(); }

  const std::shared_ptr<const objectmodel::WorkItemAdapter>& adapter() const { return adapter_; }
  // Ends the calls and waits for their threads; answers nobody took are
  // dropped.
  void stop() {
    if (stop_) stop_();
  }
  void letGo() {
    if (letGo_) letGo_();
  }

 private:
  std::shared_ptr<const objectmodel::WorkItemAdapter> adapter_;
  std::function<void()> stop_;
  std::function<void()> letGo_;
};

// The stage's items as work items of `job`, each with its reuse request.
[[nodiscard]] std::expected<std::vector<jobruntime::PlannedWorkItem>, errors::Error> PlannedStageItems(
    const StageRunInput& input, const jobruntime::JobContext& job);

// The stage's worker concurrency under its policy, clamped.
[[nodiscard]] std::expected<int, errors::Error> StageConcurrency(const StageRunInput& input);

// Begins the first calls of an attempt whose job has started, over
// `adapter`, while the attempt writes its plan; on a retry, or once the
// stage has a plan, the handle begins none and only passes the worker's
// calls through. `context` (null for none) must outlive the result.
[[nodiscard]] std::shared_ptr<StageEarlyCalls> BeginStartedStageEarlyCalls(
    const ctx::Context* context, const jobruntime::Storage& control, const StageRunInput& input,
    const jobruntime::JobContext& job, const std::vector<jobruntime::PlannedWorkItem>& planned,
    std::shared_ptr<const objectmodel::WorkItemAdapter> adapter, int concurrency);

}  // namespace sellbox::chatdownload
