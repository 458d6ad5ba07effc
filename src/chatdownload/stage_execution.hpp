// Stage execution of a chat-analysis download: which plan items belong to a
// stage, the stage policy and worker concurrency, how stage attempts are
// judged (one retry, then skipped items make the run partial), the terminal
// state and error classification of stage job records, stage scratch
// clean-up, and the pure tests behind conversation snapshot reuse.
//
// Everything here is stateless; functions may be called from any thread.
#pragma once

#include <memory>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "jobruntime/analysis_plan.hpp"
#include "jobruntime/fetch_byte_budget.hpp"
#include "objectmodel/reuse.hpp"
#include "objectmodel/runtime_error.hpp"
#include "objectmodel/work_item.hpp"
#include "objectmodel/worker_types.hpp"
#include "ctx/context.hpp"
#include "jobruntime/object_store.hpp"
#include "objectstore/durable_store.hpp"
#include "jobruntime/planner.hpp"
#include "jobruntime/stage_finalizer.hpp"
#include "jobruntime/succeeded_checkpoint.hpp"
#include "chatdownload/ready/acquisition_stats.hpp"
#include "chatdownload/source/remote_source.hpp"
#include "objectstore/storage.hpp"
#include "chatdownload/stage_workflows.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::chatdownload {

inline constexpr std::string_view kPolicyMessageShardInteractive = "messageShardInteractive";
inline constexpr std::string_view kMsgWorkItemConcurrencyEnv = "SELLBOX_CHAT_MSG_WORKITEM_CONCURRENCY";
inline constexpr int kMaxStageWorkItemConcurrency = 32;
inline constexpr int kDefaultMessageWorkItemConcurrency = 8;

struct StagePolicy {
  bool AllowPartialReady = false;
  int MaxWorkItemConcurrency = 0;
  double MaxFailureRatio = 0;
  friend bool operator==(const StagePolicy&, const StagePolicy&) = default;
};

// Only "messageShardInteractive" (trimmed); else
// "unsupported chat-analysis policy profile %q" with the untrimmed profile.
[[nodiscard]] std::expected<StagePolicy, errors::Error> ResolveStagePolicy(std::string_view profile,
                                                                          std::string_view stageID);

// message_shard: the environment variable when it is a positive decimal
// integer, else 8; other stages: policyMax. Not yet clamped.
[[nodiscard]] int resolveWorkItemConcurrency(std::string_view stageID, int policyMax);
// Same, reading the variable's value from `envValue` (absent = unset).
[[nodiscard]] int resolveWorkItemConcurrencyFrom(std::string_view stageID, int policyMax,
                                                 const std::optional<std::string>& envValue);
// Clamped to 1..32.
[[nodiscard]] int clampWorkItemConcurrency(int concurrency);

// The items of one stage in plan order; "unsupported chat-analysis stage %q".
[[nodiscard]] std::expected<std::vector<jobruntime::AnalysisPlanItem>, errors::Error> analysisPlanItemsForStage(
    std::string_view stageID, const std::vector<jobruntime::AnalysisPlanItem>& items);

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

// --- the stage loop's judgement of attempts ---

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

struct runStagesResult {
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
[[nodiscard]] std::expected<runStagesResult, errors::Error> runStagesWith(
    const std::vector<StageRef>& stages, const std::vector<jobruntime::AnalysisPlanItem>& planItems,
    const StageAttemptRunner& attempt, const jobruntime::Storage* control = nullptr,
    const StageRetryWait& wait = stageRetryWaitOn(nullptr));

// Writes startedAt/finishedAt/wallMs into staging/<job>/job_context.json;
// every failure is ignored.
void recordStageAttemptTiming(const jobruntime::Storage& control, std::string_view downloadJobID,
                              std::chrono::system_clock::time_point started,
                              std::chrono::system_clock::time_point finished);

// Removes the stage plan, checkpoints, work_items and failures of each stage
// job in the plan (the job context stays); every failure is ignored.
void cleanupStageScratchBestEffort(const jobruntime::Storage& control, const jobruntime::AnalysisPlan& plan,
                                   std::string_view analysisRequestID);

// --- conversation snapshot reuse ---

using SnapshotInstant = std::chrono::sys_time<std::chrono::nanoseconds>;

// Whether a stored conversation snapshot over [storedStart, storedEnd) may
// answer the requested window at `now` (freshness of today's data by
// `observedThrough`).
[[nodiscard]] bool conversationSnapshotCovers(SnapshotInstant storedStart, SnapshotInstant storedEnd,
                                              SnapshotInstant requestedStart, SnapshotInstant requestedEnd,
                                              std::string_view observedThrough, SnapshotInstant now);

// Records whose latestMessage.sentAt lies in [start, end); others dropped.
[[nodiscard]] std::vector<jsonstrict::Value> filterConversationRecordsByWindow(
    const std::vector<jsonstrict::Value>& records, SnapshotInstant start, SnapshotInstant end);
// Stable sort by conversationId (byte order); every record must be an
// object with a string conversationId.
[[nodiscard]] std::expected<std::vector<jsonstrict::Value>, errors::Error> sortReusedConversationRecords(
    std::vector<jsonstrict::Value> records);

// Answers a conversation item from the first stored conversation object of
// its account that covers the window and is fresh enough; `now` reads the
// wall clock (empty = system clock). Never fails: unusable objects are
// passed over.
[[nodiscard]] ConversationSnapshotReuser newConversationSnapshotReuser(
    std::string domain, std::shared_ptr<jobruntime::DurableObjectStore> store,
    std::function<SnapshotInstant()> now = {});


// --- one stage attempt over the job runtime ---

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
  acquisitionStatsCollector* Collector = nullptr;  // may be null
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

}  // namespace sellbox::chatdownload
