// One stage attempt over the job runtime: start the stage job, plan, run the
// worker and the stage finaliser, and always finish the job and release its
// lock once it was started; the watch that tells when every item of an
// attempt has its answer; and the clean-up of the stage jobs' scratch.
#include "chatdownload/stage_execution.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "chatdownload/early_calls.hpp"
#include "chatdownload/worker_adapter.hpp"
#include "jobruntime/job_manager.hpp"
#include "jobruntime/ready.hpp"
#include "jobruntime/worker.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::chatdownload {

namespace dr = sellbox::jobruntime;
namespace om = sellbox::objectmodel;

StageAnswerWatch::StageAnswerWatch(std::shared_ptr<const om::WorkItemAdapter> inner, std::size_t expected,
                                   std::function<void()> onAll)
    : inner_(std::move(inner)), expected_(expected), onAll_(std::move(onAll)) {}

std::expected<om::AdapterResult, errors::Error> StageAnswerWatch::Execute(
    const ctx::Context* context, const om::WorkItem& item, const std::optional<om::WorkCheckpoint>& previous) const {
  auto result = inner_->Execute(context, item, previous);
  bool tell = false;
  if (result && result->LatestObjectCandidate) {
    std::lock_guard<std::mutex> lock(mu_);
    answered_.insert(item.WorkItemID);
    tell = !told_ && answered_.size() == expected_;
    told_ = told_ || tell;
  }
  if (tell && onAll_) onAll_();
  return result;
}

bool StageAnswerWatch::told() const {
  std::lock_guard<std::mutex> lock(mu_);
  return told_;
}

namespace {

bool IsContextDone(const ctx::Context* context) { return context != nullptr && dr::ContextDone(*context); }

// The attempt once its job is started, up to the stage manifest, which it
// fills.
errors::Error RunStartedStage(const ctx::Context* context, const dr::Storage& control, StageRunInput& input,
                              const dr::JobSession& session, std::vector<om::ReuseRequest>& requestsOut) {
  const dr::JobContext& job = session.Context;
  auto mapped = PlannedStageItems(input, job);
  if (!mapped) return mapped.error();
  std::vector<dr::PlannedWorkItem> planned = std::move(*mapped);
  auto adapter = NewWorkerAdapter(input.Source, input.Items);
  if (!adapter) return adapter.error();
  auto policy = ResolveStagePolicy(input.Stage.Spec.PolicyProfile, input.Stage.StageID);
  if (!policy) return policy.error();
  auto resolved = StageConcurrency(input);
  if (!resolved) return resolved.error();
  const int concurrency = *resolved;
  // The first calls go out while the plan is written, unless they went out
  // before the job started; either way the calls' threads end before this
  // attempt does, whichever way it ends.
  std::shared_ptr<StageEarlyCalls> early;
  if (input.EarlyCalls && !input.RetrySet) {
    early = std::move(input.EarlyCalls);
  } else {
    early = BeginStartedStageEarlyCalls(context, control, input, job, planned, *adapter, concurrency);
  }
  input.EarlyCalls.reset();
  struct EarlyStop {
    StageEarlyCalls* calls;
    ~EarlyStop() { calls->stop(); }
  } earlyStop{early.get()};

  if (input.OnStarted) input.OnStarted(job);

  auto plan = input.Planner.Plan(context, planned, job);
  if (!plan) return plan.error();

  om::StagePlan workerPlan = plan->StagePlan;
  std::vector<om::ReuseRequest> workerRequests = plan->ReuseRequests;
  if (input.RetrySet) {
    const auto& retry = *input.RetrySet;
    std::erase_if(workerPlan.WorkItems, [&](const om::WorkItemRef& ref) {
      return !retry.contains(ref.ObjectType + "/" + ref.LogicalKey);
    });
    workerPlan.WorkItemCount = static_cast<std::int64_t>(workerPlan.WorkItems.size());
    std::erase_if(workerRequests,
                  [&](const om::ReuseRequest& req) { return !retry.contains(req.LogicalKey.String()); });
  }
  const om::RuntimeInstant now = input.Now;
  auto clock = [now] { return now; };
  // What follows the stage may begin once every answer is in: it needs
  // none of them saved. A save that fails still fails this attempt, and the
  // caller drops what began.
  std::shared_ptr<const om::WorkItemAdapter> adapterForWorker = early->adapter();
  std::shared_ptr<const StageAnswerWatch> watch;
  if (input.OnItemsDone && !workerPlan.WorkItems.empty()) {
    watch = std::make_shared<const StageAnswerWatch>(early->adapter(), workerPlan.WorkItems.size(),
                                                     [&input, &job] { input.OnItemsDone(job); });
    adapterForWorker = watch;
  }
  dr::Worker worker = dr::NewWorker(control, adapterForWorker)
                          .WithObjectStore(input.Objects)
                          .WithObjectCommitter(input.Objects)
                          .WithNowFunc(clock)
                          .WithPreparedReuseRequests(workerRequests)
                          .WithSucceededCheckpointBinding(input.Checkpoints)
                          .WithMaxConcurrency(concurrency);
  auto summary = worker.Run(context, job, workerPlan);
  if (!summary) return summary.error();
  if (input.Collector != nullptr) input.Collector->observeWorkerSummary(*summary, workerPlan);
  requestsOut = plan->ReuseRequests;
  if (IsContextDone(context)) return dr::ContextError(*context);
  // Every item is done and its object committed, and the answers did not
  // tell it before (an item was served without a call): what comes next may
  // begin while this stage writes its manifest and closes.
  if (input.OnItemsDone && (!watch || !watch->told()) && summary->FailedCount == 0 &&
      summary->SucceededCount == summary->WorkItemCount) {
    input.OnItemsDone(job);
  }

  auto manifest = dr::NewStageFinalizer(control).WithNowFunc(clock).WithObjectStore(input.Objects)
                      .Finalize(job, plan->StagePlan, policy->AllowPartialReady, policy->MaxFailureRatio,
                                summary->FailureCause);
  if (!manifest) return manifest.error();
  // The job record then says failed with the authentication code, as the run does.
  errors::Error auth = stageAuthenticationError(*manifest);
  if (input.Manifest != nullptr) *input.Manifest = std::move(*manifest);
  return auth;
}

}  // namespace

std::pair<std::vector<om::ReuseRequest>, errors::Error> runStage(const ctx::Context* context,
                                                                 const DownloadWorkflow& workflow,
                                                                 const dr::Storage& control, StageRunInput& input) {
  dr::StageManifest scratch;
  if (input.Manifest == nullptr) input.Manifest = &scratch;
  *input.Manifest = dr::StageManifest{};
  const om::RuntimeInstant now = input.Now;
  dr::JobManager manager = dr::NewJobManager(control);
  manager.WithNowFunc([now] { return now; });
  std::string owner = strutil::Trim(input.LockOwner);
  if (owner.empty()) owner = std::string(kDefaultStageLockOwner);
  dr::LockOptions lock;
  lock.Owner = owner;
  lock.RecoverOrphaned = true;
  auto session = manager.Start(workflow.RunID, workflow.LaunchID, lock, input.Stage.Spec);
  if (!session) return {{}, session.error()};

  std::vector<om::ReuseRequest> requests;
  errors::Error err = RunStartedStage(context, control, input, *session, requests);
  if (err) requests.clear();
  JobFinishState finish = jobFinishOptions(err, session->Context.DownloadJobID, *input.Manifest);
  std::vector<errors::Error> all;
  if (err) all.push_back(err);
  if (auto done = manager.Finish(*session, finish.Status, finish.StageManifestRef, finish.Error); !done) {
    all.push_back(done.error());
  }
  if (auto released = session->Release(); !released) all.push_back(released.error());
  if (all.size() == 1) return {std::move(requests), all.front()};
  if (all.size() > 1) return {std::move(requests), errors::Join(std::move(all))};
  return {std::move(requests), {}};
}

void cleanupStageScratchBestEffort(const dr::Storage& control, const dr::AnalysisPlan& plan,
                                   std::string_view analysisRequestID) {
  bool hasConversation = false;
  bool hasMessage = false;
  for (const auto& item : plan.Items) {
    hasConversation = hasConversation || item.LogicalKey.ObjectKind() == "conversation";
    hasMessage = hasMessage || item.LogicalKey.ObjectKind() == "message";
  }
  std::vector<std::string_view> stages;
  if (hasConversation) stages.push_back(kStageConversationSnapshot);
  if (hasMessage) stages.push_back(kStageMessageShard);
  std::vector<std::string> jobs;
  for (std::string_view stage : stages) jobs.push_back(fmt::format("{}__{}", analysisRequestID, stage));
  // The stage plans go first: a plan whose work items are gone cannot be
  // replayed, and it would fail every later run of the request once its
  // Ready dataset has been removed. Without it a later run plans afresh.
  for (const std::string& job : jobs) (void)control.RemoveStagingSubtree(job, "plan");
  // The rest holds a file or two per work item. Each directory is emptied by
  // its own thread (a large one splits its files among several more); one
  // that cannot start is emptied here.
  std::vector<std::pair<std::string, std::string_view>> subtrees;
  for (const std::string& job : jobs) {
    for (std::string_view segment : {"checkpoints", "work_items", "failures"}) subtrees.emplace_back(job, segment);
  }
  std::vector<std::thread> removers;
  for (const auto& [job, segment] : subtrees) {
    auto remove = [&control, &job, segment] { (void)control.RemoveStagingSubtree(job, segment); };
    try {
      removers.emplace_back(remove);
    } catch (const std::system_error&) {
      remove();
    }
  }
  for (std::thread& remover : removers) remover.join();
}

}  // namespace sellbox::chatdownload
