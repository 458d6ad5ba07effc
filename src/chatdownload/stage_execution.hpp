// One stage attempt of a chat-analysis download over the job runtime: the
// stage job is started, its first calls go out (or were begun before it,
// see beginStageEarlyCalls), the plan is written, the worker and the stage
// finaliser run, and the job is always finished and its lock released; and
// the clean-up of the stage jobs' scratch. The stage's policy, errors,
// attempts and snapshot reuse have headers of their own, included here so
// that one include serves a stage's callers.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chatdownload/ready/acquisition_stats.hpp"
#include "chatdownload/snapshot_reuse.hpp"
#include "chatdownload/source/remote_source.hpp"
#include "chatdownload/stage_attempts.hpp"
#include "chatdownload/stage_errors.hpp"
#include "chatdownload/stage_policy.hpp"
#include "chatdownload/stage_workflows.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "jobruntime/analysis_plan.hpp"
#include "jobruntime/fetch_byte_budget.hpp"
#include "jobruntime/object_store.hpp"
#include "jobruntime/planner.hpp"
#include "jobruntime/succeeded_checkpoint.hpp"
#include "objectmodel/reuse.hpp"
#include "objectmodel/work_item.hpp"
#include "objectmodel/worker_types.hpp"
#include "objectstore/storage.hpp"

namespace sellbox::chatdownload {

inline constexpr std::string_view kDefaultStageLockOwner = "chat-analysis-download-runner";

// Calls of a stage begun ahead of its job; they end when the last owner
// lets go.
class StageEarlyCalls;

// A run's calls share one jobruntime::FetchByteBudget, held from a call's
// start until its answer's object is committed. An item in flight holds a
// few times its object's bytes (the reply, its tree, the candidate, the
// commit's copies), so the count of items at once alone lets memory grow
// with the size of a day. One budget serves every stage of a run: the next
// stage's first calls wait while the stage before it commits a large
// object. A call is charged what it holds while its answer is read
// (kCallBytesPerObjectByte times the largest object seen), and from its
// answer on the bytes of its object, until that object is committed; calls
// waiting for room go in the worker's feeding order.
//
// What a call holds while its answer is read, per byte of the object it
// makes: the reply's text, its parsed tree and the records taken from it
// (about three times the object on days of 8,000 messages).
inline constexpr std::size_t kCallBytesPerObjectByte = 3;

// An adapter over `inner` that tells `onAll` once, from the thread of the
// answer that completes the set, as soon as `expected` distinct work items
// have had an answer with an object: before those answers are saved. A
// failed answer, or an item served without the adapter, is not counted.
class StageAnswerWatch final : public objectmodel::WorkItemAdapter {
 public:
  StageAnswerWatch(std::shared_ptr<const objectmodel::WorkItemAdapter> inner, std::size_t expected,
                   std::function<void()> onAll);

  [[nodiscard]] std::expected<objectmodel::AdapterResult, errors::Error> Execute(
      const ctx::Context* context, const objectmodel::WorkItem& item,
      const std::optional<objectmodel::WorkCheckpoint>& previous) const override;

  // Whether `onAll` was called.
  [[nodiscard]] bool told() const;

 private:
  std::shared_ptr<const objectmodel::WorkItemAdapter> inner_;
  const std::size_t expected_;
  std::function<void()> onAll_;
  mutable std::mutex mu_;
  mutable std::set<std::string, std::less<>> answered_;
  mutable bool told_ = false;
};

struct StageRunInput {
  StageSpec Stage;
  std::vector<jobruntime::AnalysisPlanItem> Items;
  jobruntime::Planner Planner;
  std::shared_ptr<jobruntime::ObjectStore> Objects;
  std::shared_ptr<const CandidateSource> Source;  // may be null
  AcquisitionStatsCollector* Collector = nullptr;  // may be null
  jobruntime::AnalysisPlanCheckpointBinding Checkpoints;
  objectmodel::RuntimeInstant Now{};
  std::string LockOwner;
  std::optional<std::set<std::string>> RetrySet;  // absent on a first attempt
  jobruntime::StageManifest* Manifest = nullptr;  // receives the stage manifest
  // Calls of this stage begun before its job started (see
  // beginStageEarlyCalls); used by a first attempt only. May be null.
  std::shared_ptr<StageEarlyCalls> EarlyCalls;
  // Called once per attempt with the started job, once the attempt's first
  // calls went out and before it plans. May be empty.
  std::function<void(const jobruntime::JobContext&)> OnStarted;
  // Called once per attempt with the started job: as soon as every item of
  // the attempt has its answer (from a worker thread, before the answers are
  // saved), or else once the worker has ended with every item done; either
  // way before the stage manifest is written and the job closed. May be
  // empty.
  std::function<void(const jobruntime::JobContext&)> OnItemsDone;
  // The run's bound on the bytes its calls hold at once; null for none.
  std::shared_ptr<jobruntime::FetchByteBudget> Budget;
};

// Begins the first calls of a fresh stage before its job is started, while
// the stage before it closes: a call changes nothing durable, and its answer
// waits in memory until this stage's worker asks for that item. Null when
// the stage is not fresh (it has a plan already), there is no source or
// store, or nothing could begin. `requestDigest` is the request's digest as
// the jobs of this request record it; `context` must outlive the result.
// With `held`, the threads pick their first items and wait: no call goes out
// before `letStageEarlyCallsGo`.
[[nodiscard]] std::shared_ptr<StageEarlyCalls> beginStageEarlyCalls(const ctx::Context* context,
                                                                    const jobruntime::Storage& control,
                                                                    const StageRunInput& input,
                                                                    std::string_view requestDigest,
                                                                    bool held = false);
void letStageEarlyCallsGo(StageEarlyCalls& calls);

// Starts the stage job, plans, runs the worker and the stage finaliser, and
// always finishes the job and releases its lock once it was started. Returns
// the stage's reuse requests when the attempt got past the worker.
[[nodiscard]] std::pair<std::vector<objectmodel::ReuseRequest>, errors::Error> runStage(
    const ctx::Context* context, const DownloadWorkflow& workflow, const jobruntime::Storage& control,
    StageRunInput& input);

// Removes the stage plan, checkpoints, work_items and failures of each stage
// job in the plan (the job context stays); every failure is ignored.
void cleanupStageScratchBestEffort(const jobruntime::Storage& control, const jobruntime::AnalysisPlan& plan,
                                   std::string_view analysisRequestID);

}  // namespace sellbox::chatdownload
