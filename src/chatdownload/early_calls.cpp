// The early calls of a stage: the first items of a fresh stage are called
// while its plan is written, or while the stage before it closes, and their
// answers wait in memory for the worker. A call changes nothing durable, so
// beginning early costs at most a call nobody takes.
#include "chatdownload/early_calls.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

#include "chatdownload/worker_adapter.hpp"
#include "jobruntime/ready.hpp"
#include "jobruntime/work_items.hpp"

namespace sellbox::chatdownload {

namespace dr = sellbox::jobruntime;
namespace om = sellbox::objectmodel;

namespace {

// The first calls of a fresh stage, begun as soon as its job is started and
// while its work items and plan are still being written: a call changes
// nothing durable, and its answer waits in memory until the worker, past
// the sealed plan and its own reuse check, asks for that item. At most
// `limit` calls run at once, these early ones included. A thread whose call
// ends goes on to the next candidate in the worker's feeding order, so the
// call slots stay busy however long the plan takes and while the worker
// commits what it took; an item the worker asks for before anyone called it
// the worker calls itself, and the early threads pass over it. They pause
// while twice `limit` answers wait untaken, as many items as the worker
// holds in flight. Each item is called once, early or by the worker.
class EarlyCallAdapter final : public om::WorkItemAdapter {
 public:
  // True when the store cannot serve the item, so that it needs a call.
  using NeedsCall = std::function<bool(const ctx::Context&, const dr::PlannedWorkItem&)>;

  EarlyCallAdapter(std::shared_ptr<const om::WorkItemAdapter> inner, int limit,
                   std::shared_ptr<dr::FetchByteBudget> budget)
      : inner_(std::move(inner)), limit_(std::max(1, limit)), free_(std::max(1, limit)), budget_(std::move(budget)) {}
  EarlyCallAdapter(const EarlyCallAdapter&) = delete;
  EarlyCallAdapter& operator=(const EarlyCallAdapter&) = delete;
  ~EarlyCallAdapter() override { stop(); }

  // Calls the candidates, in order, that `needsCall` picks, under
  // `context`, as many at once as there are free call slots. Each thread
  // picks its own first candidate, so that the store lookups of the first
  // calls run side by side and the caller, which goes on to write the plan,
  // never waits for them. Fewer threads than slots only means fewer early
  // calls: the worker calls the rest itself.
  // With `held`, each thread picks its first candidate and then waits for
  // `letGo` before it calls.
  void begin(const ctx::Context& context, std::vector<dr::PlannedWorkItem> candidates, NeedsCall needsCall,
             bool held = false) {
    link_.emplace(context.StopToken(), [this] { stop_.request_stop(); });
    early_.emplace(context.WithStopToken(stop_.get_token()));
    candidates_ = std::move(candidates);
    for (std::size_t i = 0; i < candidates_.size(); ++i) order_.emplace(candidates_[i].WorkItem.WorkItemID, i);
    needsCall_ = std::move(needsCall);
    known_ = std::make_unique<std::atomic<signed char>[]>(candidates_.size());
    for (std::size_t i = 0; i < candidates_.size(); ++i) known_[i] = kUnknown;
    gone_ = !held;
    for (std::size_t started = 0; started < candidates_.size() && tryAcquire(); ++started) {
      try {
        threads_.emplace_back([this] {
          auto call = claimNext();
          if (!call) {
            release();
            return;
          }
          if (!waitToGo()) {
            release();
            finish(*call, std::unexpected(dr::ContextError(*early_)));
            return;
          }
          // Never wait for the budget while holding a slot or a claimed
          // call: the budget may be held by answers only a worker waiting
          // for this very slot would take. An item that does not fit goes
          // back to the worker, which calls it itself.
          std::shared_ptr<dr::FetchByteBudget::Share> share;
          if (budget_ && !(share = budget_->tryTake(estimate(), &call->awaited))) {
            release();
            handBack(*call);
            call.reset();
          }
          run(std::move(call), std::move(share));
        });
      } catch (const std::system_error&) {
        release();
        break;
      }
    }
  }

  // Lets held calls go out; nothing when they were not held.
  void letGo() {
    {
      // Set under the lock the waiters test it under, so none misses it.
      std::lock_guard<std::mutex> lock(mu_);
      gone_ = true;
    }
    go_.notify_all();
  }

  // Ends the early calls (an answer nobody took is dropped) and waits for
  // their threads.
  void stop() {
    stop_.request_stop();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
    link_.reset();
  }

  [[nodiscard]] std::expected<om::AdapterResult, errors::Error> Execute(
      const ctx::Context* context, const om::WorkItem& item,
      const std::optional<om::WorkCheckpoint>& previous) const override {
    std::shared_ptr<Call> call;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (auto found = calls_.find(item.WorkItemID); found != calls_.end()) {
        call = std::move(found->second);
        calls_.erase(found);
        --untaken_;
        taken_.notify_all();
      } else {
        // Nobody called this item early: the worker calls it itself, and
        // the early threads pass over it. From now on the worker makes the
        // calls: early answers it has not reached would hold memory beside
        // the budget its own calls count.
        claimed_.insert(item.WorkItemID);
        workerCalls_ = true;
      }
      if (call) {
        const std::stop_token token = context != nullptr ? context->StopToken() : std::stop_token();
        if (!call->done && budget_) {
          call->awaited = true;
          budget_->nudge();
        }
        call->answered.wait(lock, token, [&] { return call->done; });
        if (!call->done) return std::unexpected(dr::ContextError(*context));
        if (!call->handedBack) {
          if (const dr::FetchByteBudget::Share* share = shareOf(*call->result)) budget_->setUntaken(*share, false);
          return std::move(*call->result);
        }
      }
    }
    const std::stop_token token = context != nullptr ? context->StopToken() : std::stop_token();
    if (!acquire(token)) return std::unexpected(dr::ContextError(*context));
    std::shared_ptr<dr::FetchByteBudget::Share> share;
    if (budget_ && !(share = budget_->take(estimate(), token, &kAwaited, orderOf(item)))) {
      release();
      return std::unexpected(dr::ContextError(*context));
    }
    auto result = callWith(std::move(share), context, item, previous);
    release();
    return result;
  }

 private:
  struct Call {
    om::WorkItem item;
    bool done = false;
    std::optional<std::expected<om::AdapterResult, errors::Error>> result;
    // Done without a call: the worker calls the item itself.
    bool handedBack = false;
    // Set once the worker waits for this call: its share may then pass
    // answers it has not taken yet.
    std::atomic<bool> awaited{false};
    // Only the task that took this call waits for it: one shared condition
    // woke every waiting task at each answer, and the calling thread then
    // queued behind them for the lock before its next call.
    std::condition_variable_any answered;
  };

  // Runs `call`, holding the call slot taken for it, and then the next
  // candidates. The slot is freed between calls: a thread waiting for the
  // worker to take answers holds none, so the worker's own calls never wait
  // on it.
  // The share of the budget is taken before the next candidate is claimed,
  // so that the calls take their shares in the worker's feeding order.
  // With no `call`, it starts at the next candidate. It waits for room in
  // the budget holding neither a slot nor a call, and takes its share
  // without waiting once it holds a slot.
  void run(std::shared_ptr<Call> call, std::shared_ptr<dr::FetchByteBudget::Share> share) {
    const std::stop_token stop = stop_.get_token();
    for (;;) {
      if (call) {
        auto result = callWith(std::move(share), &*early_, call->item, std::nullopt);
        release();
        finish(*call, std::move(result));
        call.reset();
      }
      if (!waitForRoom()) return;
      if (budget_ && !budget_->waitRoom(estimate(), stop)) return;
      if (!acquire(stop)) return;
      if (budget_ && !(share = budget_->tryTake(estimate()))) {
        // Another call took the room first.
        release();
        continue;
      }
      call = claimNext(/*roomChecked=*/true);
      if (!call) {
        release();
        return;
      }
    }
  }

  // Gives a claimed call back to the worker uncalled: it stays registered,
  // so that early threads pass over it and the worker, finding it, calls the
  // item itself.
  void handBack(Call& call) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      call.handedBack = true;
      call.done = true;
    }
    call.answered.notify_all();
  }

  // The inner call under `share`: settled to the bytes of the object it
  // brought, which then hold it until they go.
  std::expected<om::AdapterResult, errors::Error> callWith(std::shared_ptr<dr::FetchByteBudget::Share> share,
                                                           const ctx::Context* context, const om::WorkItem& item,
                                                           const std::optional<om::WorkCheckpoint>& previous) const {
    auto result = inner_->Execute(context, item, previous);
    if (share && result && result->LatestObjectCandidate) {
      om::LatestObjectCandidate& candidate = *result->LatestObjectCandidate;
      const std::size_t bytes = candidate.Object.size();
      budget_->settle(*share, bytes);
      std::size_t seen = stageLargest_.load();
      while (seen < bytes && !stageLargest_.compare_exchange_weak(seen, bytes)) {
      }
      candidate.Hold = std::move(share);
    }
    return result;
  }

  // The budget's share an answer holds; null for none.
  static const dr::FetchByteBudget::Share* shareOf(const std::expected<om::AdapterResult, errors::Error>& result) {
    if (!result || !result->LatestObjectCandidate) return nullptr;
    return static_cast<const dr::FetchByteBudget::Share*>(result->LatestObjectCandidate->Hold.get());
  }

  // A call's share before its object is known: what a call holds while its
  // answer is read (see kCallBytesPerObjectByte) for the largest object of
  // this stage so far, or before any the largest of the run (the stage
  // before it), the best guess at hand. Charging the object's bytes alone
  // let as many days as there are workers hold their trees at once, so the
  // peak followed the number of days up to the worker count.
  std::size_t estimate() const {
    const std::size_t seen = stageLargest_.load();
    return kCallBytesPerObjectByte * (seen > 0 ? seen : budget_->largestObject());
  }

  // The item's place in the feeding order; last for an item not fed early.
  std::size_t orderOf(const om::WorkItem& item) const {
    const auto found = order_.find(item.WorkItemID);
    return found != order_.end() ? found->second : dr::FetchByteBudget::kLastInOrder;
  }

  // False when a stop came while twice `limit` answers lay untaken.
  bool waitForRoom() {
    std::unique_lock<std::mutex> lock(mu_);
    return taken_.wait(lock, stop_.get_token(), [&] { return untaken_ < 2 * limit_; });
  }

  // False when a stop came before the calls were let go. Until then the
  // thread looks up which of the later candidates the store cannot serve,
  // so that the lookups are not made between calls. A lookup that the
  // store outdates only costs a call the worker does not take, or leaves an
  // item to the worker.
  bool waitToGo() {
    for (std::size_t i = looked_++; i < candidates_.size() && !gone_.load() && !stop_.stop_requested();
         i = looked_++) {
      known_[i] = needsCall_(*early_, candidates_[i]) ? kCall : kNoCall;
    }
    std::unique_lock<std::mutex> lock(mu_);
    return go_.wait(lock, stop_.get_token(), [&] { return gone_.load(); });
  }

  void finish(Call& call, std::expected<om::AdapterResult, errors::Error> result) {
    if (const dr::FetchByteBudget::Share* share = shareOf(result)) budget_->setUntaken(*share, true);
    {
      std::lock_guard<std::mutex> lock(mu_);
      call.result = std::move(result);
      call.done = true;
    }
    call.answered.notify_all();
  }

  // The next candidate that needs a call and that the worker has not called
  // itself, registered as called early; none once the candidates are used
  // up or a stop came.
  // None either while twice `limit` answers lie untaken, unless the caller
  // has waited for room itself (`roomChecked`), or once the worker makes its
  // own calls.
  std::shared_ptr<Call> claimNext(bool roomChecked = false) {
    const std::stop_token stop = stop_.get_token();
    for (;;) {
      const dr::PlannedWorkItem* candidate = nullptr;
      std::size_t at = 0;
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (!roomChecked && untaken_ >= 2 * limit_) return nullptr;
        if (stop.stop_requested() || workerCalls_ || next_ >= candidates_.size()) return nullptr;
        at = next_++;
        candidate = &candidates_[at];
        if (claimed_.contains(candidate->WorkItem.WorkItemID)) continue;
      }
      const signed char known = known_[at].load();
      if (known == kNoCall || (known == kUnknown && !needsCall_(*early_, *candidate))) continue;
      std::lock_guard<std::mutex> lock(mu_);
      if (claimed_.contains(candidate->WorkItem.WorkItemID)) continue;
      auto call = std::make_shared<Call>();
      call->item = candidate->WorkItem;
      calls_.emplace(call->item.WorkItemID, call);
      ++untaken_;
      return call;
    }
  }

  bool tryAcquire() {
    std::lock_guard<std::mutex> lock(slotMu_);
    if (free_ == 0) return false;
    --free_;
    return true;
  }
  bool acquire(const std::stop_token& token) const {
    std::unique_lock<std::mutex> lock(slotMu_);
    if (!freed_.wait(lock, token, [&] { return free_ > 0; })) return false;
    --free_;
    return true;
  }
  void release() const {
    {
      std::lock_guard<std::mutex> lock(slotMu_);
      ++free_;
    }
    freed_.notify_one();
  }

  std::shared_ptr<const om::WorkItemAdapter> inner_;
  const std::size_t limit_;
  mutable std::mutex slotMu_;
  mutable std::condition_variable_any freed_;
  mutable int free_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any taken_;
  std::condition_variable_any go_;
  // Whether the calls were let go: read without the lock by the look-ahead,
  // waited for under it.
  std::atomic<bool> gone_{true};
  // Per candidate: whether it needs a call, as looked up ahead while held.
  static constexpr signed char kUnknown = 0;
  static constexpr signed char kCall = 1;
  static constexpr signed char kNoCall = 2;
  std::unique_ptr<std::atomic<signed char>[]> known_;
  std::atomic<std::size_t> looked_{0};
  mutable std::map<std::string, std::shared_ptr<Call>, std::less<>> calls_;
  mutable std::set<std::string, std::less<>> claimed_;
  mutable bool workerCalls_ = false;
  // The worker's own calls are always awaited.
  static inline const std::atomic<bool> kAwaited{true};
  std::shared_ptr<dr::FetchByteBudget> budget_;
  mutable std::atomic<std::size_t> stageLargest_{0};
  mutable std::size_t untaken_ = 0;
  std::vector<dr::PlannedWorkItem> candidates_;
  // Each candidate's place in the feeding order, set before any call.
  std::map<std::string, std::size_t, std::less<>> order_;
  std::size_t next_ = 0;
  NeedsCall needsCall_;
  std::stop_source stop_;
  std::optional<ctx::Context> early_;
  std::optional<std::stop_callback<std::function<void()>>> link_;
  std::vector<std::thread> threads_;
};

// The items of a fresh first attempt in the worker's feeding order (work
// item id), for the early calls to pick from. None on a retry or once the
// stage has a plan: an earlier attempt may have left items done or a plan
// that this one does not match.
std::vector<dr::PlannedWorkItem> EarlyCallCandidates(const ctx::Context* context, const dr::Storage& control,
                                                     const StageRunInput& input, const dr::JobContext& job,
                                                     const std::vector<dr::PlannedWorkItem>& planned) {
  std::vector<dr::PlannedWorkItem> out;
  if (input.RetrySet || !input.Source || !input.Objects || context == nullptr) return out;
  auto planPath = control.StagingFilePath(job.DownloadJobID, {std::string(dr::kPlanDirName),
                                                              std::string(dr::kStagePlanFileName)});
  if (!planPath) return out;
  nlohmann::ordered_json existing;
  if (auto read = control.ReadJSON(*planPath, existing); read || !errors::Is(read.error(), errors::Condition::NotExist)) {
    return out;
  }
  out = planned;
  std::stable_sort(out.begin(), out.end(), [](const dr::PlannedWorkItem& a, const dr::PlannedWorkItem& b) {
    return a.WorkItem.WorkItemID < b.WorkItem.WorkItemID;
  });
  return out;
}

// Whether the store cannot serve an item, so that it needs a call.
EarlyCallAdapter::NeedsCall NeedsCallOf(std::shared_ptr<dr::ObjectStore> objects) {
  return [objects = std::move(objects)](const ctx::Context& context, const dr::PlannedWorkItem& item) {
    auto resolved = objects->ResolveContext(&context, item.ReuseRequest);
    return resolved && resolved->Disposition == om::ReuseNeedsFullRefetch;
  };
}

}  // namespace

// The stage's items as work items of `job`, each with its reuse request.
std::expected<std::vector<dr::PlannedWorkItem>, errors::Error> PlannedStageItems(const StageRunInput& input,
                                                                                 const dr::JobContext& job) {
  std::vector<dr::PlannedWorkItem> planned;
  planned.reserve(input.Items.size());
  for (const auto& item : input.Items) {
    auto work = MapAnalysisPlanItemToWorkItem(item, job, job.CreatedAt);
    if (!work) return std::unexpected(work.error());
    om::ReuseRequest request;
    request.LogicalKey = item.LogicalKey;
    request.RequiredCoverage = item.RequiredCoverage();
    planned.push_back(dr::PlannedWorkItem{std::move(*work), std::move(request)});
  }
  return planned;
}

std::expected<int, errors::Error> StageConcurrency(const StageRunInput& input) {
  auto policy = ResolveStagePolicy(input.Stage.Spec.PolicyProfile, input.Stage.StageID);
  if (!policy) return std::unexpected(policy.error());
  return clampWorkItemConcurrency(resolveWorkItemConcurrency(input.Stage.StageID, policy->MaxWorkItemConcurrency));
}

void letStageEarlyCallsGo(StageEarlyCalls& calls) { calls.letGo(); }

std::shared_ptr<StageEarlyCalls> beginStageEarlyCalls(const ctx::Context* context, const dr::Storage& control,
                                                      const StageRunInput& input, std::string_view requestDigest,
                                                      bool held) {
  if (context == nullptr || input.RetrySet || !input.Source || !input.Objects) return nullptr;
  // The job is not started yet: its items take the identity it will have.
  // The calls read only an item's identity, never the job's record.
  dr::JobContext job;
  job.AnalysisRequestID = input.Stage.Spec.AnalysisRequestID;
  job.DownloadJobID = input.Stage.Spec.DownloadJobID;
  job.StageID = input.Stage.Spec.StageID;
  job.RequestDigest = std::string(requestDigest);
  job.CreatedAt = input.Now;
  auto planned = PlannedStageItems(input, job);
  if (!planned) return nullptr;
  auto candidates = EarlyCallCandidates(context, control, input, job, *planned);
  if (candidates.empty()) return nullptr;
  auto adapter = NewWorkerAdapter(input.Source, input.Items);
  if (!adapter) return nullptr;
  auto concurrency = StageConcurrency(input);
  if (!concurrency) return nullptr;
  auto early = std::make_shared<EarlyCallAdapter>(*adapter, *concurrency, input.Budget);
  early->begin(*context, std::move(candidates), NeedsCallOf(input.Objects), held);
  return std::make_shared<StageEarlyCalls>(early, [early] { early->stop(); }, [early] { early->letGo(); });
}

std::shared_ptr<StageEarlyCalls> BeginStartedStageEarlyCalls(const ctx::Context* context, const dr::Storage& control,
                                                             const StageRunInput& input, const dr::JobContext& job,
                                                             const std::vector<dr::PlannedWorkItem>& planned,
                                                             std::shared_ptr<const om::WorkItemAdapter> adapter,
                                                             int concurrency) {
  auto fresh = std::make_shared<EarlyCallAdapter>(std::move(adapter), concurrency, input.Budget);
  auto early = std::make_shared<StageEarlyCalls>(fresh, [fresh] { fresh->stop(); });
  if (context != nullptr) {
    fresh->begin(*context, EarlyCallCandidates(context, control, input, job, planned), NeedsCallOf(input.Objects));
  }
  return early;
}

}  // namespace sellbox::chatdownload
