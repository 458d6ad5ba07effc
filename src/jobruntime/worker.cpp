// Runs the items of one planned stage job: each reuses a stored object or is fetched through the adapter (retrying
// retryable errors) and committed, then leaves its checkpoint, failure record or succeeded checkpoint.
// Every input is checked before any item runs. Item positions leave one unbuffered queue in order; a call gate bounds
// adapter calls and commits, and the first hard error or the caller's end cancels the whole run.
#include "jobruntime/worker.hpp"

#include "errors/display.hpp"
#include "errors/rate_limit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "jobruntime/analysis_plan.hpp"
#include "objectstore/durable_root.hpp"
#include "jobruntime/object_store.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/errorkind.hpp"
#include "jobruntime/planner.hpp"
#include "objectstore/publisher.hpp"
#include "objectstore/reuse_resolver.hpp"
#include "jobruntime/runtime_contracts.hpp"
#include "jobruntime/work_items.hpp"
#include "logging/logging.hpp"
#include "errors/try.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::jobruntime {
namespace {

namespace oc = objectcontract;
namespace om = objectmodel;

// Counts the first call too, so a retryable error leads to at most two waits.
constexpr int kWkAdapterAttempts = 3;
// The wait doubles after each failed call: 500 ms after the first and 1000 ms after the second.
constexpr std::chrono::milliseconds kWkFirstRetryWait{500};
// A service may ask for a longer pause than the run's own. Up to this length the run sleeps it
// out; beyond it the item gives up at once.
constexpr std::chrono::milliseconds kWkLongestServiceWait{errors::kLongestInRunWaitMS};

errors::Error wkPlanError(std::string_view detail) { return oc::WrapErrorKind(ErrInvalidDownloadRuntimePlan(), detail); }

// The message is looked up from the code instead of being passed in, so both match what the check
// on persisted errors demands when the record is read again.
om::RuntimeError wkCode(std::string_view code, om::Retry retry) {
  return om::RuntimeError{std::string(code), persistedRuntimeErrorMessage(code), retry == om::Retry::Yes};
}

// Only an error that carries a runtime error marked retryable is tried again. A plain error
// without a code counts as final.
bool wkRetryableAdapterError(const errors::Error& err) {
  const om::RuntimeError* found = om::FindRuntimeError(err);
  return found != nullptr && found->Retryable;
}

// Sleeps for `wait` unless the context ends first; true when it ended.
bool wkSleepOrDone(const ctx::Context& context, std::chrono::milliseconds wait) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  std::stop_token token = context.StopToken();
  // Nothing notifies this local condition variable and the predicate stays false, so a spurious
  // wake-up goes back to waiting and only the time limit or the stop token ends it. The return
  // value is false in both cases, hence the token is asked afterwards.
  cv.wait_for(lock, token, wait, [] { return false; });
  return token.stop_requested();
}

// An unbuffered queue of item positions: a send completes only once a task
// has taken the position, so positions leave in order and none is stranded
// in a buffer when the run stops.
class WkPositionQueue {
 public:
  // Meant for a single sender: the slot is overwritten without a look at whether it is free, which
  // holds because the previous send returned only after its position was taken or withdrawn.
  bool send(std::size_t position, const std::stop_token& stop) {
    std::unique_lock<std::mutex> lock(mu_);
    slot_ = position;
    filled_.notify_one();
    taken_.wait(lock, stop, [&] { return !slot_.has_value(); });
    // The slot decides, not the stop token. If a task took the position just as the stop fired,
    // the send still counts as done; if the slot is full, the position is withdrawn so that no
    // task can pick it up later.
    if (slot_.has_value()) {
      slot_.reset();  // stopped before any task took it
      return false;
    }
    return true;
  }
  // Returns nothing only when the queue is closed and the slot is empty; a position still in the
  // slot is handed out first. The wait does not watch a stop token, so idle tasks depend on
  // close() to be released.
  std::optional<std::size_t> receive() {
    std::unique_lock<std::mutex> lock(mu_);
    filled_.wait(lock, [&] { return slot_.has_value() || closed_; });
    if (!slot_.has_value()) return std::nullopt;
    std::size_t position = *slot_;
    slot_.reset();
    taken_.notify_one();
    return position;
  }
  void close() {
    std::lock_guard<std::mutex> guard(mu_);
    // Set under the lock, so a task that is between testing the condition and going to sleep
    // cannot miss it. All tasks are woken, as each of them has to see the end for itself. Calling
    // it again changes nothing.
    closed_ = true;
    filled_.notify_all();
  }

 private:
  // One waker per event: a filled slot wakes one task, a taken slot the
  // feeder, so 32 idle tasks are not all woken for every position.
  std::mutex mu_;
  std::condition_variable filled_;
  // The plain condition variable has no wait that takes a stop token, so the sender's side needs
  // this type; the receiving side does without.
  std::condition_variable_any taken_;
  std::optional<std::size_t> slot_;
  bool closed_ = false;
};

// The run's cancellation: the caller's end or the first hard error of a
// task, whichever comes first, is kept as the cause.
class WkRunCancel {
 public:
  // The cause is stored before the stop is requested, so whoever sees the stop can already find
  // the reason. The lock is dropped first because request_stop runs the registered stop callbacks
  // on this very thread.
  void cancel(const errors::Error& cause) {
    {
      std::lock_guard<std::mutex> guard(mu_);
      // An error that holds nothing tests false, so only the first cause is kept. Later ones are
      // often just the cancellation coming back from other tasks.
      if (!cause_) cause_ = cause;
    }
    stop_.request_stop();
  }
  // Returns a copy taken under the lock; it is empty when the run was not cancelled.
  errors::Error cause() const {
    std::lock_guard<std::mutex> guard(mu_);
    return cause_;
  }
  std::stop_source& source() { return stop_; }

 private:
  mutable std::mutex mu_;
  errors::Error cause_;
  std::stop_source stop_;
};

// The checkpoint of `item` in `job` at `attempt` with `status`; the caller
// adds the objects or the error and the time.
om::WorkCheckpoint wkCheckpoint(const JobContext& job, const om::WorkItem& item, std::string_view status,
                                std::int64_t attempt) {
  om::WorkCheckpoint checkpoint;
  checkpoint.SchemaVersion = std::string(om::kWorkCheckpointSchemaVersion);
  checkpoint.AnalysisRequestID = job.AnalysisRequestID;
  checkpoint.DownloadJobID = job.DownloadJobID;
  checkpoint.StageID = job.StageID;
  checkpoint.WorkItemID = item.WorkItemID;
  checkpoint.Status = std::string(status);
  checkpoint.Attempt = attempt;
  return checkpoint;
}

}  // namespace

// At most `limit` adapter calls at once. Tasks outnumber the slots so that
// one task's local work (reuse lookup, object commit, checkpoints) overlaps
// another's remote call instead of holding a call slot idle.
class WorkerCallGate {
 public:
  explicit WorkerCallGate(int limit) : free_(limit) {}
  // False when `stop` fired before a slot came free.
  bool acquire(const std::stop_token& stop) {
    std::unique_lock<std::mutex> lock(mu_);
    // The wait reports whether a slot is free, not whether a stop fired, so a caller can get true
    // after the stop if a slot was open. True means that a slot is held and must be given back
    // with release(); false means that none is held.
    if (!freed_.wait(lock, stop, [&] { return free_ > 0; })) return false;
    --free_;
    return true;
  }
  // The count changes under the lock and one waiter is woken after it is dropped, so the woken
  // task need not block on the mutex at once. One freed slot can serve one waiter, so waking more
  // would be wasted.
  void release() {
    {
      std::lock_guard<std::mutex> guard(mu_);
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any freed_;
  int free_;
};

// Clamping happens in 64 bits before the cast, so a huge request cannot wrap round: zero and
// negative values become 1, and anything above the limit becomes the limit.
int normalizeWorkerConcurrency(std::int64_t requested) {
  return static_cast<int>(std::clamp<std::int64_t>(requested, 1, kWorkerMaxConcurrency));
}

// Reads the setting leniently: " 8 " gives 8, while "", "0", "-2", "8x" and numbers too large for
// int all give the default. There is no upper limit here; normalizeWorkerConcurrency applies that
// later.
int messageStageConcurrency(std::optional<std::string_view> envValue) {
  if (!envValue) return kMessageStageDefaultConcurrency;
  const std::string text = strutil::Trim(*envValue);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end pointer must have reached the end of the text, since from_chars stops at the first odd
  // character and would otherwise accept "8x" as 8.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1) {
    return kMessageStageDefaultConcurrency;
  }
  return value;
}

om::ReuseRequest cloneReuseRequest(const om::ReuseRequest& request) {
  // Plain values: the optional id list is copied as present, empty or absent.
  return request;
}

// A runtime error found in the chain wins, with blanks filled from the fallback code and the
// error's text. Otherwise the fallback code is used with the raw text and no retry. The message
// may thus be free text, which recordFailure replaces before anything is stored.
om::RuntimeError runtimeErrorFromError(const errors::Error& err, std::string_view fallbackCode) {
  if (err) {
    if (const om::RuntimeError* found = om::FindRuntimeError(err)) {
      om::RuntimeError copy{strutil::Trim(found->Code), strutil::Trim(found->Message), found->Retryable};
      if (copy.Code.empty()) copy.Code = std::string(fallbackCode);
      if (copy.Message.empty()) copy.Message = err.Text();
      return copy;
    }
  }
  return om::RuntimeError{std::string(fallbackCode), err ? err.Text() : std::string(), false};
}

// Object store, committer, checkpoint binding and prepared requests are still unset. Run refuses a
// plan with items when the binding or the requests are missing; a missing store, committer or
// adapter shows up only as failed items that needed it.
Worker NewWorker(Storage storage, std::shared_ptr<const om::WorkItemAdapter> adapter) {
  Worker worker;
  worker.storage_ = std::move(storage);
  worker.adapter_ = std::move(adapter);
  return worker;
}

// Like the other With methods, it changes a copy and leaves this worker as it was, so the result
// has to be kept. The copies share the collaborators held by shared pointer.
Worker Worker::WithObjectStore(std::shared_ptr<const om::PlannerObjectStore> store) const {
  Worker next = *this;
  next.objectStore_ = std::move(store);
  return next;
}

Worker Worker::WithObjectCommitter(std::shared_ptr<const om::WorkItemObjectCommitter> committer) const {
  Worker next = *this;
  next.objectCommitter_ = std::move(committer);
  return next;
}

Worker Worker::WithSucceededCheckpointBinding(AnalysisPlanCheckpointBinding binding) const {
  Worker next = *this;
  next.succeededCheckpointBinding_ = std::move(binding);
  return next;
}

Worker Worker::WithNowFunc(WorkerNowFunc now) const {
  Worker next = *this;
  // An empty function is ignored and the clock set earlier stays in force.
  if (now) next.now_ = std::move(now);
  return next;
}

Worker Worker::WithMaxConcurrency(std::int64_t requested) const {
  Worker next = *this;
  next.maxConcurrency_ = normalizeWorkerConcurrency(requested);
  return next;
}

// The requests are only gathered here, because this method has no way to report an error.
// Duplicates and counts are noted for Run, which refuses them through
// validatePreparedReuseRequestSet.
Worker Worker::WithPreparedReuseRequests(const std::vector<om::ReuseRequest>& requests) const {
  Worker next = *this;
  PreparedWorkerReuseRequests prepared;
  // The map is created even for an empty list, so "supplied but empty" differs from "not
  // supplied".
  prepared.byLogicalKey.emplace();
  for (const om::ReuseRequest& request : requests) {
    // On a duplicate key emplace keeps the first request and drops the second, so the map alone
    // would hide the clash. For keys A, A, B the map holds 2 entries while suppliedCount is 3.
    if (!prepared.byLogicalKey->emplace(request.LogicalKey.String(), cloneReuseRequest(request)).second) {
      prepared.hasDuplicate = true;
    }
  }
  prepared.suppliedCount = static_cast<std::int64_t>(requests.size());
  next.preparedReuseRequests_ = std::move(prepared);
  return next;
}

om::RuntimeInstant Worker::now() const {
  if (now_) return now_();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Looks at the set as a whole and at each request by itself. Whether a request fits its item is
// settled later in Run, once the item has been read from the store.
std::expected<void, errors::Error> Worker::validatePreparedReuseRequestSet(std::size_t n) const {
  const PreparedWorkerReuseRequests& prepared = preparedReuseRequests_;
  if (!prepared.byLogicalKey) return std::unexpected(wkPlanError("prepared reuse requests are required"));
  if (prepared.hasDuplicate) return std::unexpected(wkPlanError("prepared reuse requests contain duplicate logicalKeys"));
  const auto expected = static_cast<std::int64_t>(n);
  // Both the number supplied and the number of distinct keys must equal the item count. The
  // message reports the supplied number only.
  if (prepared.suppliedCount != expected || static_cast<std::int64_t>(prepared.byLogicalKey->size()) != expected) {
    return std::unexpected(wkPlanError(
        fmt::format("prepared reuse request count {} differs from WorkItem count {}", prepared.suppliedCount, n)));
  }
  const oc::ResourceLimits limits = oc::DefaultResourceLimits();
  for (const auto& [key, request] : *prepared.byLogicalKey) {
    if (auto checked = prepareReuseRequest(limits, request); !checked) {
      return std::unexpected(wkPlanError("invalid prepared reuse request: " + checked.error().Text()));
    }
  }
  return {};
}

std::expected<om::WorkerRunSummary, errors::Error> Worker::Run(const JobContext& job,
                                                               const om::StagePlan& plan) const {
  // The context lives on this frame, which is enough because the other overload joins its threads
  // before it returns.
  const ctx::Context background;
  return Run(&background, job, plan);
}

// An error from here means that the run did not complete; an item that failed in an orderly way is
// counted in the summary instead. Checkpoints written before a late error stay on disk and are
// read as previous checkpoints by the next run.
std::expected<om::WorkerRunSummary, errors::Error> Worker::Run(const ctx::Context* context, const JobContext& job,
                                                               const om::StagePlan& plan) const {
  if (!storage_) return std::unexpected(wkPlanError("storage is required"));
  if (context == nullptr) return std::unexpected(wkPlanError("Worker context is required"));
  SELLBOX_TRY(validateWorkerInputs(storage_->Root(), job, plan));
  // A plan without items needs neither binding nor requests. It has passed the input check only
  // because the plan allows being empty.
  if (!plan.WorkItems.empty()) {
    if (!succeededCheckpointBinding_) return std::unexpected(wkPlanError("SucceededCheckpoint binding is required"));
    // The evidence for finished items is written through this binding, so one made for another
    // analysis request would credit the work to the wrong analysis.
    if (succeededCheckpointBinding_->AnalysisRequestID() != job.AnalysisRequestID) {
      return std::unexpected(ErrAnalysisPlanBindingMismatch());
    }
    SELLBOX_TRY(validatePreparedReuseRequestSet(plan.WorkItems.size()));
  }
  SELLBOX_TRY(ensureWorkerDirs(*storage_, job.DownloadJobID));

  // Every input is read and checked before any item runs, so a bad entry
  // stops the run with nothing executed.
  std::vector<ItemInput> inputs;
  inputs.reserve(plan.WorkItems.size());
  std::set<std::string, std::less<>> seenKeys;
  for (const om::WorkItemRef& entry : plan.WorkItems) {
    // Checked before each item because reading a large plan takes many file reads, and the caller
    // may end the run meanwhile.
    if (ContextDone(*context)) return std::unexpected(ContextError(*context));
    SELLBOX_ASSIGN_OR_RETURN(om::WorkItem item, readWorkItem(*storage_, job, entry));
    SELLBOX_ASSIGN_OR_RETURN(WorkItemCoverage coverage, workItemCoverage(item));
    // The key is tested against the binding now; otherwise a key that the analysis does not expect
    // would surface only after its object had been fetched and committed.
    SELLBOX_TRY(succeededCheckpointBinding_->validateKey(coverage.Key));
    SELLBOX_ASSIGN_OR_RETURN(std::optional<om::WorkCheckpoint> previous,
                             readPreviousCheckpoint(*storage_, item.WorkItemID, job));
    // Dereferencing the map is valid here: the loop has entries only for a non-empty plan, and for
    // such a plan the set was checked to be present.
    auto request = preparedReuseRequests_.byLogicalKey->find(coverage.Key.String());
    if (request == preparedReuseRequests_.byLogicalKey->end()) {
      return std::unexpected(
          wkPlanError("prepared reuse request is missing for WorkItem " + QuoteText(item.WorkItemID)));
    }
    // Joins the three views of one item: its key, its coverage and the prepared request. A request
    // found under the right key may still ask for something else.
    SELLBOX_TRY(validatePreparedReuseRequestForWorkItem(coverage.Key, item, coverage.Coverage, request->second));
    seenKeys.insert(coverage.Key.String());
    inputs.push_back(ItemInput{std::move(item), cloneReuseRequest(request->second), std::move(previous)});
  }
  const std::size_t prepared =
      preparedReuseRequests_.byLogicalKey ? preparedReuseRequests_.byLogicalKey->size() : 0;
  // Catches what the equal counts let through. Requests for A and B with two items that both
  // resolve to A give counts 2 and 2, but only one key is seen. For an empty plan it also refuses
  // requests that were supplied needlessly.
  if (seenKeys.size() != prepared) {
    return std::unexpected(wkPlanError("prepared reuse requests contain keys absent from the StagePlan"));
  }
  return runConcurrent(*context, inputs, job);
}

// The calling thread starts the tasks and one feeder, joins them all and only then reads the
// results, so inputs and locals can be shared by reference.
std::expected<om::WorkerRunSummary, errors::Error> Worker::runConcurrent(const ctx::Context& context,
                                                                         const std::vector<ItemInput>& inputs,
                                                                         const JobContext& job) const {
  om::WorkerRunSummary summary;
  summary.WorkItemCount = static_cast<std::int64_t>(inputs.size());
  // Sized in advance so that each task writes only the element of its own position. The vector
  // does not grow during the run, so these writes need no lock, and the results stay in plan order
  // whatever order the items finish in.
  summary.Results.resize(inputs.size());
  if (inputs.empty()) return summary;

  WkRunCancel run;
  const std::stop_token runToken = run.source().get_token();
  // Items see the run's token rather than the caller's. The callback below passes the caller's end
  // on to it, so one token covers both an end from outside and a hard error in another task.
  const ctx::Context runContext = context.WithStopToken(runToken);
  WkPositionQueue positions;
  {
    // Declared after `run` so that it is gone before `run` is.
    std::stop_callback onCallerEnd(context.StopToken(), [&] { run.cancel(ContextError(context)); });

    // One call at a time keeps the plain one-item-after-another order; with
    // more, twice the tasks share the call slots.
    const int callSlots = normalizeWorkerConcurrency(maxConcurrency_);
    WorkerCallGate gate(callSlots);
    // With a single slot there is a single task, so nothing competes and the gates are left out.
    WorkerCallGate* sharedGate = callSlots > 1 ? &gate : nullptr;
    // A commit holds several copies of its object while it canonicalizes,
    // merges and checks it; half the call slots commit at once, so the
    // items in flight hold about one copy each while they wait.
    WorkerCallGate commits(std::max(1, callSlots / 2));
    WorkerCallGate* commitGate = callSlots > 1 ? &commits : nullptr;
    // With 4 slots there are 8 tasks and 2 commits at once; a plan of 3 items gets 3 tasks, since
    // more would only sit idle.
    const std::size_t wanted = callSlots > 1 ? 2 * static_cast<std::size_t>(callSlots) : 1;
    const auto taskCount = std::min<std::size_t>(wanted, inputs.size());
    auto task = [&] {
      while (std::optional<std::size_t> position = positions.receive()) {
        // A position may have been handed over just before the stop. It is dropped without a
        // result, which does no harm because a stopped run returns its cause and not the summary.
        if (runToken.stop_requested()) return;
        auto result = executeItem(runContext, job, inputs[*position], sharedGate, commitGate);
        // Only a hard error arrives here as an error. A failed item comes back as a result with
        // its failure already recorded, and the task goes on to the next position.
        if (!result) {
          run.cancel(result.error());
          return;
        }
        summary.Results[*position] = std::move(*result);
      }
    };
    auto feed = [&] {
      for (std::size_t position = 0; position < inputs.size(); ++position) {
        if (!positions.send(position, runToken)) break;
      }
      // Reached after the last position and after a stop alike. Without it idle tasks would wait
      // in receive() for ever and the joins below would hang.
      positions.close();
    };
    std::vector<std::thread> tasks;
    std::thread feeder;
    try {
      // Done before any thread exists, so adding a started thread to the vector needs no new
      // memory and cannot fail with some threads already running.
      tasks.reserve(taskCount);
      for (std::size_t t = 0; t < taskCount; ++t) tasks.emplace_back(task);
      // Started last, so if a task cannot be started no feeder exists yet, and the handler can
      // close the queue in its place.
      feeder = std::thread(feed);
    } catch (const std::system_error& e) {
      // Threads already started must still be joined; stop them instead of
      // letting the exception end the process.
      run.cancel(errors::New(std::string("start worker task: ") + e.what()));
      // The feeder that would have closed the queue is not running, so tasks already waiting for a
      // position are released here.
      positions.close();
    }
    for (std::thread& started : tasks) started.join();
    // The feeder is not joinable if its start failed. Otherwise it ends by itself, because every
    // position has been taken or the stop has ended its wait.
    if (feeder.joinable()) feeder.join();
  }
  // Read after the block has ended: the threads are joined and the stop callback is gone, and its
  // destructor waits for a call in progress on another thread, so the cause can no longer change.
  errors::Error cause = run.cause();
  // Requested after a good run too, so whatever still holds the token learns that the run is over.
  // It goes to the source directly and leaves no cause behind.
  run.source().request_stop();
  // The caller's end turns the run into an error even if the last item had just finished, as long
  // as it was noticed before the callback was removed.
  if (cause) return std::unexpected(cause);

  const logging::Logger log = logging::LoggerFromContext(context);
  for (const om::WorkerItemResult& result : summary.Results) {
    if (result.Status == om::WorkItemStatusSucceeded) ++summary.SucceededCount;
    if (result.Status == om::WorkItemStatusFailed) {
      ++summary.FailedCount;
      logging::LogWorkItemFailure(log, job.StageID, result.WorkItemID, result.Error ? result.Error->Code : "",
                                  result.Cause);
      // The loop follows plan order, so this is the first failed item of the plan and not the one
      // that failed first in time.
      if (!summary.FailureCause && result.Error) summary.FailureCause = om::cloneRuntimeError(result.Error);
    }
  }
  return summary;
}

// Two ways of going wrong are kept apart. An error returned from here stops the whole run, as for
// a cancelled context or a record that cannot be written; a fault of the item is written down by
// recordFailure and returned as a result.
std::expected<om::WorkerItemResult, errors::Error> Worker::executeItem(const ctx::Context& context,
                                                                       const JobContext& job,
                                                                       const ItemInput& input,
                                                                       WorkerCallGate* gate,
                                                                       WorkerCallGate* commitGate) const {
  // Counts runs of the item and not calls to the adapter: a previous checkpoint with attempt 2
  // gives 3, however often the adapter is called this time.
  const std::int64_t attempt = input.previousCheckpoint ? input.previousCheckpoint->Attempt + 1 : 1;
  auto resolved = resolveReuse(context, input.request);
  if (!resolved) {
    // An ended context also makes the lookup fail. Recording that would blame the item, so the end
    // is passed on and the previous checkpoint stays as it is.
    if (ContextDone(context)) return std::unexpected(ContextError(context));
    return recordFailure(runtimeErrorFromError(resolved.error(), "object_reuse_resolve_failed"), attempt, job,
                         input.item);
  }
  const om::ReuseResult& reuse = *resolved;
  if (reuse.Disposition == om::ReuseHit) {
    auto ref = publishedObjectRefFromReuse(input.request.LogicalKey, now(), input.item, reuse);
    if (!ref) return recordFailure(runtimeErrorFromError(ref.error(), "object_reuse_failed"), attempt, job, input.item);
    return recordSucceededCheckpoint(attempt, std::nullopt, *ref, job, input.item);
  }
  if (reuse.Disposition == om::ReuseRetryRead) {
    // Marked retryable and recorded without a fetch; the item is left to a later run.
    return recordFailure(wkCode("object_reuse_retry_read", om::Retry::Yes), attempt, job, input.item);
  }
  if (reuse.Disposition == om::ReuseNeedsFullRefetch) {
    // The adapter is looked for only when a fetch is needed, so a run in which every object is
    // reused works without one.
    if (!adapter_) return recordFailure(wkCode("source_required", om::Retry::Yes), attempt, job, input.item);
    // The slot is held across all retries, waits included, so an item that backs off also lowers
    // the number of calls under way.
    if (gate != nullptr && !gate->acquire(context.StopToken())) return std::unexpected(ContextError(context));
    auto fetched = executeAdapterWithRetry(context, input.previousCheckpoint, input.item);
    // Given back before the result is looked at, so the failure path releases it too, and before
    // the commit gate is asked, so no task holds one slot while waiting for the other.
    if (gate != nullptr) gate->release();
    if (!fetched) {
      if (ContextDone(context)) return std::unexpected(ContextError(context));
      // A failure no code names keeps its text beside the fixed one.
      std::string cause;
      if (om::FindRuntimeError(fetched.error()) == nullptr) {
        cause = fetched.error().Text();
        const errors::Structured* s = fetched.error().Find();
        // The upstream message is added only if the text does not contain it already, which avoids
        // storing the same sentence twice.
        if (s != nullptr && !s->UpstreamMessage.empty() && cause.find(s->UpstreamMessage) == std::string::npos) {
          cause += ": " + s->UpstreamMessage;
        }
      }
      return recordFailure(runtimeErrorFromError(fetched.error(), "adapter_failed"), attempt, job, input.item, cause);
    }
    if (commitGate != nullptr && !commitGate->acquire(context.StopToken())) {
      return std::unexpected(ContextError(context));
    }
    // The commit slot taken above passes to this call, which gives it back on every way out; it
    // must not be released here as well.
    return recordAdapterSuccess(context, std::move(fetched->LatestObjectCandidate), attempt, job, input.item,
                                input.request, commitGate);
  }
  // Reached for a disposition that none of the branches above handles. It is recorded as final,
  // since trying again would give no reason for a different answer.
  return recordFailure(wkCode("object_reuse_resolve_failed", om::Retry::No), attempt, job, input.item);
}

std::expected<om::ReuseResult, errors::Error> Worker::resolveReuse(const ctx::Context& context,
                                                                   const om::ReuseRequest& request) const {
  // A missing store is an ordinary error here, so executeItem records it as a failure of each item
  // and the run goes on.
  if (!objectStore_) return std::unexpected(oc::WrapErrorKind(ErrInvalidDownloadRuntimeObject(), "ObjectStore is required"));
  return objectStore_->ResolveContext(&context, cloneReuseRequest(request));
}

std::expected<om::AdapterResult, errors::Error> Worker::executeAdapterWithRetry(
    const ctx::Context& context, const std::optional<om::WorkCheckpoint>& previous, const om::WorkItem& item) const {
  // The loop has no end condition of its own; the third failed call returns from inside, before
  // any further wait.
  for (int attempt = 1;; ++attempt) {
    // Each call gets its own copy, so nothing done to it can carry over into the next attempt or
    // into the record written afterwards.
    const om::WorkItem copy = item;
    auto result = adapter_->Execute(&context, copy, previous);
    if (result) return result;
    if (ContextDone(context) || !wkRetryableAdapterError(result.error()) || attempt == kWkAdapterAttempts) {
      return result;
    }
    // Shifting by the attempt gives 500 ms after the first call and 1000 ms after the second.
    std::chrono::milliseconds wait = kWkFirstRetryWait * (1 << (attempt - 1));
    // A retry never comes sooner than the service asked.
    if (const auto delay = om::FindRetryDelay(result.error())) {
      const std::chrono::milliseconds asked{*delay};
      if (asked > kWkLongestServiceWait) return result;
      // The longer wait wins: after the first call, a request for 2000 ms waits 2000 ms and a
      // request for 100 ms still waits 500 ms.
      wait = std::max(wait, asked);
    }
    if (wkSleepOrDone(context, wait)) {
      return std::unexpected(ContextError(context));
    }
  }
}

std::expected<om::WorkerItemResult, errors::Error> Worker::recordAdapterSuccess(
    const ctx::Context& context, std::optional<om::LatestObjectCandidate> candidate, std::int64_t attempt,
    const JobContext& job, const om::WorkItem& item, const om::ReuseRequest& request,
    WorkerCallGate* commitGate) const {
  // The gate bounds the copies of objects being committed; the checkpoints
  // that follow hold none, so the next commit need not wait for them.
  struct WkCommitHold {
    // Owns one slot from entry on, so each early return below releases it through the destructor.
    // The pointer is cleared after a release, which keeps the destructor from giving the same slot
    // back twice.
    WorkerCallGate* gate;
    void release() {
      if (gate != nullptr) gate->release();
      gate = nullptr;
    }
    ~WkCommitHold() { release(); }
  } hold{commitGate};
  if (!candidate) return recordFailure(wkCode("object_build_failed", om::Retry::No), attempt, job, item);
  if (!objectCommitter_) return recordFailure(wkCode("object_commit_failed", om::Retry::No), attempt, job, item);
  // Checked before the commit, so an object built for another item does not reach the committer.
  // This is also what entitles the commit below to say that the candidate was checked.
  if (auto valid = validateCandidateForWorkItem(item, *candidate); !valid) {
    return recordFailure(runtimeErrorFromError(valid.error(), "object_build_failed"), attempt, job, item);
  }
  // Copied out because the candidate is moved into the commit further down, while its key is still
  // needed to check the returned ref.
  const oc::LogicalKey key = candidate->LogicalKey;
  std::expected<om::PublishedObjectRef, errors::Error> committed = std::unexpected(errors::Error());
  {
    // Checked above, so named by its checksum alone rather than a copy.
    om::WorkItemObjectCommit commit{item, cloneReuseRequest(request), std::nullopt, /*CanonicalObject=*/{},
                                    CandidateChecksum(*candidate), /*CandidateCheckedForItem=*/true};
    // Moved in only now because the checksum in the initialiser above has to read the candidate
    // while it is still whole.
    commit.LatestObjectCandidate = std::move(candidate);
    committed = objectCommitter_->CommitObject(&context, commit);
  }
  // Moving from an optional leaves it engaged with an emptied value; the reset drops that
  // remainder before the slot is given to the next commit.
  candidate.reset();
  hold.release();
  if (!committed) {
    if (ContextDone(context)) return std::unexpected(ContextError(context));
    const errors::Error& err = committed.error();
    // A commit that was itself cancelled is not the item's fault.
    if (errors::Is(err, errors::Condition::Canceled) || errors::Is(err, errors::Condition::DeadlineExceeded)) {
      return std::unexpected(err);
    }
    // The error chooses its own fallback code through commitFailureCode, used only if it carries
    // no runtime error of its own.
    return recordFailure(runtimeErrorFromError(err, commitFailureCode(err)), attempt, job, item);
  }
  // The committer's answer is not taken on trust: its ref has to name the object of this item and
  // of the candidate's key before a checkpoint points to it.
  if (auto valid = validateCommittedObjectRef(*committed, item, key); !valid) {
    return recordFailure(runtimeErrorFromError(valid.error(), commitFailureCode(valid.error())), attempt, job, item);
  }
  return recordSucceededCheckpoint(attempt, *committed, std::nullopt, job, item);
}

std::expected<om::WorkerItemResult, errors::Error> Worker::recordSucceededCheckpoint(
    std::int64_t attempt, const std::optional<om::PublishedObjectRef>& committed,
    const std::optional<om::PublishedObjectRef>& reused, const JobContext& job, const om::WorkItem& item) const {
  // Equal flags mean that both refs or neither were given. The check on stored checkpoints refuses
  // both forms, so such a record is stopped before it is written.
  if (committed.has_value() == reused.has_value()) {
    return std::unexpected(wkPlanError("succeeded checkpoint requires exactly one object ref"));
  }
  om::WorkCheckpoint checkpoint = wkCheckpoint(job, item, om::WorkItemStatusSucceeded, attempt);
  checkpoint.ReusedObject = reused;
  checkpoint.CommittedObject = committed;
  checkpoint.UpdatedAt = now();
  // The analysis-level evidence reads nothing the stage's checkpoint writes
  // (both only name the object, which is committed already), so it is
  // written beside it; each is a durable write of its own. The failures are
  // reported as before: the checkpoint's, then the evidence's.
  auto coverage = workItemCoverage(item);
  // Empty as long as the writer thread has not run, which is how the code below knows that it must
  // write the evidence itself.
  std::optional<std::expected<SucceededCheckpoint, errors::Error>> evidence;
  std::exception_ptr evidenceThrown;
  // Declared after the values it writes to. If something throws before the join below, this thread
  // is destroyed, and thereby joined, while those values still exist.
  std::jthread evidenceWriter;
  if (coverage && succeededCheckpointBinding_) {
    try {
      evidenceWriter = std::jthread([&] {
        try {
          evidence = succeededCheckpointBinding_->CommitSucceeded(coverage->Key);
        } catch (...) {
          evidenceThrown = std::current_exception();  // raised below, as if thrown here
        }
      });
    } catch (const std::system_error&) {
      // No thread to spare: written after the checkpoint, as before.
    }
  }
  auto written = writeCheckpoint(*storage_, checkpoint);
  // The old failure record goes only after the new checkpoint is in place. If the checkpoint
  // cannot be written, the earlier failure stays readable.
  if (written) written = removeFailureArtifact(*storage_, job.DownloadJobID, item.WorkItemID);
  // The join comes before any return and before evidence is read, which makes the plain variables
  // shared with the thread usable without a lock.
  if (evidenceWriter.joinable()) evidenceWriter.join();
  if (evidenceThrown) std::rethrow_exception(evidenceThrown);
  // The evidence may already have been written when the checkpoint failed, as the two writes run
  // side by side.
  if (!written) return std::unexpected(written.error());
  if (!coverage) return std::unexpected(coverage.error());
  if (!succeededCheckpointBinding_) return std::unexpected(wkPlanError("SucceededCheckpoint binding is required"));
  // Takes over when no thread could be started. At this point the coverage, the binding and the
  // checkpoint are all known to be good.
  if (!evidence) evidence = succeededCheckpointBinding_->CommitSucceeded(coverage->Key);
  if (!*evidence) {
    return std::unexpected(errors::Wrap("commit SucceededCheckpoint for " + coverage->Key.String() + ": " +
                                            evidence->error().Text(),
                                        evidence->error()));
  }
  om::WorkerItemResult result;
  result.WorkItemID = item.WorkItemID;
  result.Status = std::string(om::WorkItemStatusSucceeded);
  result.ReusedObject = reused;
  result.CommittedObject = committed;
  return result;
}

std::expected<om::WorkerItemResult, errors::Error> Worker::recordFailure(const std::optional<om::RuntimeError>& err,
                                                                         std::int64_t attempt, const JobContext& job,
                                                                         const om::WorkItem& item,
                                                                         std::string_view cause) const {
  const std::string fallback(kCodeRuntimeError);
  // One cleaned error goes into the failure record, the checkpoint and the result, so the three
  // agree. Free text left by runtimeErrorFromError would be refused when the records are read
  // back. A missing error becomes the general code, without a retry.
  std::optional<om::RuntimeError> sanitized =
      sanitizeRuntimeErrorForPersistence(err ? err : std::optional(wkCode(fallback, om::Retry::No)), fallback);
  // Taken once, so the failure record and the checkpoint of one attempt bear the same time.
  const om::RuntimeInstant at = now();

  om::WorkFailure failure;
  failure.SchemaVersion = std::string(om::kWorkFailureSchemaVersion);
  failure.AnalysisRequestID = job.AnalysisRequestID;
  failure.DownloadJobID = job.DownloadJobID;
  failure.StageID = job.StageID;
  failure.WorkItemID = item.WorkItemID;
  failure.Error = sanitized;
  failure.CreatedAt = at;
  // The cause is the one place for text that the fixed message cannot hold. It is quoted and
  // limited first, and stays empty if the caller gave none.
  if (!cause.empty()) failure.Cause = errors::QuoteUpstream(cause, 300);
  SELLBOX_ASSIGN_OR_RETURN(std::string path,
                           storage_->StagingFilePath(job.DownloadJobID, {std::string(kFailuresDirName),
                                                                         item.WorkItemID + ".json"}));
  // The details are written before the checkpoint, so a failed checkpoint from this attempt has
  // its failure record beside it. If this write fails, the previous checkpoint is untouched and
  // the error ends the run.
  SELLBOX_TRY(storage_->WriteJSON(path, WorkFailureToJSON(failure)));

  om::WorkCheckpoint checkpoint = wkCheckpoint(job, item, om::WorkItemStatusFailed, attempt);
  checkpoint.Error = sanitized;
  checkpoint.UpdatedAt = at;
  SELLBOX_TRY(writeCheckpoint(*storage_, checkpoint));

  om::WorkerItemResult result;
  result.WorkItemID = item.WorkItemID;
  result.Status = std::string(om::WorkItemStatusFailed);
  // The path is moved only after its last use, and it lets the caller open the failure record
  // without rebuilding the name.
  result.FailurePath = std::move(path);
  result.Error = std::move(sanitized);
  result.Cause = failure.Cause;
  return result;
}

}  // namespace sellbox::jobruntime
