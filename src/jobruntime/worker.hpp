// The stage worker of the download runtime: executes the entries of one
// planned stage job. Each item reuses a stored object that satisfies its
// prepared reuse request or is fetched through the source adapter (three
// attempts on retryable errors) and committed; each ends with a checkpoint,
// a failure record when it failed, and for a success the analysis-level
// succeeded checkpoint.
//
// Item failures are recorded and do not stop the run: Run succeeds with
// FailedCount above zero. Hard errors (the caller's context ending, a
// checkpoint or failure file that cannot be written, the succeeded
// checkpoint, any input error found before execution) stop the run and are
// returned; the summary is then not given.
//
// Thread safety: a Worker is an immutable value. Run uses at most 32 tasks
// plus one feeder; the object store, committer, adapter and binding it was
// given must accept concurrent calls.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.hpp"
#include "jobruntime/job_manager.hpp"
#include "objectmodel/interfaces.hpp"
#include "objectmodel/reuse.hpp"
#include "objectmodel/runtime_error.hpp"
#include "objectmodel/work_items_extra.hpp"
#include "objectmodel/worker_types.hpp"
#include "objectstore/storage.hpp"
#include "jobruntime/succeeded_checkpoint.hpp"
#include "errors/error.hpp"
#include "jobruntime/store_names.hpp"

namespace sellbox::jobruntime {

inline constexpr int kWorkerMaxConcurrency = 32;
// What the download pipeline asks for per stage.
inline constexpr int kConversationStageConcurrency = 32;
inline constexpr int kMessageStageDefaultConcurrency = 8;
inline constexpr std::string_view kMessageStageConcurrencyEnv = "SELLBOX_CHAT_MSG_WORKITEM_CONCURRENCY";

// Clamped to 1..32.
[[nodiscard]] int normalizeWorkerConcurrency(std::int64_t requested);

// The message stage's concurrency: a positive integer in
// SELLBOX_CHAT_MSG_WORKITEM_CONCURRENCY (`envValue`), else 8.
[[nodiscard]] int messageStageConcurrency(std::optional<std::string_view> envValue);

// An independent copy (an absent id list stays absent, an empty one empty).
[[nodiscard]] objectmodel::ReuseRequest cloneReuseRequest(const objectmodel::ReuseRequest& request);

struct PreparedWorkerReuseRequests {
  // Absent until WithPreparedReuseRequests; keyed by the key's raw text.
  std::optional<std::map<std::string, objectmodel::ReuseRequest, std::less<>>> byLogicalKey;
  std::int64_t suppliedCount = 0;
  bool hasDuplicate = false;  // a key supplied twice; its first request is kept
};

// The runtime error an item failure is recorded from: a copy of the one the
// error carries (trimmed; blanks filled from the fallback code and the
// error's text), else {fallbackCode, the error's text, not retryable}.
[[nodiscard]] objectmodel::RuntimeError runtimeErrorFromError(const errors::Error& err, std::string_view fallbackCode);

using WorkerNowFunc = std::function<objectmodel::RuntimeInstant()>;

// Bounds the adapter calls of one run (defined in worker.cpp).
class WorkerCallGate;

class Worker {
 public:
  // A worker without storage: Run fails with "storage is required".
  Worker() = default;

  [[nodiscard]] Worker WithObjectStore(std::shared_ptr<const objectmodel::PlannerObjectStore> store) const;
  [[nodiscard]] Worker WithObjectCommitter(std::shared_ptr<const objectmodel::WorkItemObjectCommitter> committer) const;
  [[nodiscard]] Worker WithSucceededCheckpointBinding(AnalysisPlanCheckpointBinding binding) const;
  // An empty function keeps the current clock.
  [[nodiscard]] Worker WithNowFunc(WorkerNowFunc now) const;
  [[nodiscard]] Worker WithMaxConcurrency(std::int64_t requested) const;
  // The reuse request of every entry Run will execute, by logical key.
  [[nodiscard]] Worker WithPreparedReuseRequests(const std::vector<objectmodel::ReuseRequest>& requests) const;

  // Executes every entry of `plan`; one result per entry, in plan order.
  [[nodiscard]] std::expected<objectmodel::WorkerRunSummary, errors::Error> Run(
      const ctx::Context* context, const JobContext& job, const objectmodel::StagePlan& plan) const;
  [[nodiscard]] std::expected<objectmodel::WorkerRunSummary, errors::Error> Run(
      const JobContext& job, const objectmodel::StagePlan& plan) const;

  [[nodiscard]] int maxConcurrency() const { return maxConcurrency_; }

  struct ItemInput {
    objectmodel::WorkItem item;
    objectmodel::ReuseRequest request;
    std::optional<objectmodel::WorkCheckpoint> previousCheckpoint;
  };

 private:
  friend Worker NewWorker(Storage storage, std::shared_ptr<const objectmodel::WorkItemAdapter> adapter);

  [[nodiscard]] objectmodel::RuntimeInstant now() const;
  [[nodiscard]] std::expected<void, errors::Error> validatePreparedReuseRequestSet(std::size_t n) const;
  [[nodiscard]] std::expected<objectmodel::WorkerRunSummary, errors::Error> runConcurrent(
      const ctx::Context& context, const std::vector<ItemInput>& inputs, const JobContext& job) const;
  // `gate`, when given, is held only around the adapter call, and
  // `commitGate` only around the object commit of what it fetched.
  [[nodiscard]] std::expected<objectmodel::WorkerItemResult, errors::Error> executeItem(
      const ctx::Context& context, const JobContext& job, const ItemInput& input, WorkerCallGate* gate,
      WorkerCallGate* commitGate) const;
  [[nodiscard]] std::expected<objectmodel::ReuseResult, errors::Error> resolveReuse(
      const ctx::Context& context, const objectmodel::ReuseRequest& request) const;
  [[nodiscard]] std::expected<objectmodel::AdapterResult, errors::Error> executeAdapterWithRetry(
      const ctx::Context& context, const std::optional<objectmodel::WorkCheckpoint>& previous,
      const objectmodel::WorkItem& item) const;
  // Takes the fetched candidate over: an object is held as few times as the
  // commit needs, by up to 32 items at once. `commitGate`, taken by the
  // caller, is given back once the object is committed and its copies are
  // gone, on every way out.
  [[nodiscard]] std::expected<objectmodel::WorkerItemResult, errors::Error> recordAdapterSuccess(
      const ctx::Context& context, std::optional<objectmodel::LatestObjectCandidate> candidate,
      std::int64_t attempt, const JobContext& job, const objectmodel::WorkItem& item,
      const objectmodel::ReuseRequest& request, WorkerCallGate* commitGate = nullptr) const;
  [[nodiscard]] std::expected<objectmodel::WorkerItemResult, errors::Error> recordSucceededCheckpoint(
      std::int64_t attempt, const std::optional<objectmodel::PublishedObjectRef>& committed,
      const std::optional<objectmodel::PublishedObjectRef>& reused, const JobContext& job,
      const objectmodel::WorkItem& item) const;
  [[nodiscard]] std::expected<objectmodel::WorkerItemResult, errors::Error> recordFailure(
      const std::optional<objectmodel::RuntimeError>& err, std::int64_t attempt, const JobContext& job,
      const objectmodel::WorkItem& item, std::string_view cause = {}) const;

  std::optional<Storage> storage_;
  std::shared_ptr<const objectmodel::WorkItemAdapter> adapter_;
  std::shared_ptr<const objectmodel::PlannerObjectStore> objectStore_;
  std::shared_ptr<const objectmodel::WorkItemObjectCommitter> objectCommitter_;
  PreparedWorkerReuseRequests preparedReuseRequests_;
  std::optional<AnalysisPlanCheckpointBinding> succeededCheckpointBinding_;
  int maxConcurrency_ = 1;
  WorkerNowFunc now_;
};

// A worker with maxConcurrency 1 and the current-time clock; the adapter
// may be absent (items that miss reuse then fail with source_required).
[[nodiscard]] Worker NewWorker(Storage storage, std::shared_ptr<const objectmodel::WorkItemAdapter> adapter);

}  // namespace sellbox::jobruntime
