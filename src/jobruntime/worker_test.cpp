// Pins the stage worker: fetch, commit and reuse on the next run, retries of retryable source errors, each item
// failure's persisted code, bounded tasks and commits, a stopped run resuming without refetching, and bad input
// stopping the run before any item. WktScriptedStore answers reuse lookups as a test scripts and commits nowhere;
// WktCountingCommitter commits to the real store, counting and holding commits in flight.
#include "jobruntime/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "objectstore/durable_root.hpp"
#include "objectcontract/errorkind.hpp"
#include "jobruntime/planner_test_support.hpp"
#include "jobruntime/runtime_contracts.hpp"
#include "jobruntime/work_items.hpp"

namespace sellbox::jobruntime {
// A named namespace of its own: test sources may share one translation unit.
namespace worker_tests {

using namespace stage_testing;

errors::Error wktRuntimeError(std::string_view code, bool retryable) {
  return om::RuntimeErrorValue(om::RuntimeError{std::string(code), "from the source", retryable});
}

om::WorkCheckpoint wktCheckpoint(const StageStore& store, const JobContext& job, const std::string& id) {
  auto read = readPreviousCheckpoint(store.control(), id, job);
  if (!read || !read->has_value()) throw std::runtime_error("no checkpoint for " + id);
  return **read;
}

bool wktExists(const std::string& path) { return std::filesystem::exists(path); }

// An object store whose answers a test scripts; commits go nowhere.
class WktScriptedStore final : public om::PlannerObjectStore, public om::WorkItemObjectCommitter {
 public:
  std::function<std::expected<om::ReuseResult, errors::Error>()> resolve;
  std::function<std::expected<om::PublishedObjectRef, errors::Error>()> commit;

  std::expected<om::VerifiedConversationSnapshot, errors::Error> ReadVerifiedConversationSnapshotContext(
      const ctx::Context*, const oc::LogicalKey&) const override {
    return std::unexpected(errors::New("not used"));
  }
  std::expected<om::ReuseResult, errors::Error> ResolveContext(const ctx::Context*,
                                                               const om::ReuseRequest&) const override {
    return resolve();
  }
  std::expected<om::PublishedObjectRef, errors::Error> CommitObject(const ctx::Context*,
                                                                    const om::WorkItemObjectCommit&) const override {
    return commit();
  }
};

om::ReuseResult wktMiss() { return {std::string(om::ReuseNeedsFullRefetch), {}, {}, {}}; }

TEST(WorkerRunTest, FetchesAndCommitsThenReusesOnTheNextRun) {
  StageStore store;
  const std::vector<StageObject> objects = ConversationObjects(4);
  const PlannedStage stage = PlanStage(store, kStageConversationSnapshot, objects);
  auto adapter = std::make_shared<FakeAdapter>();
  const Worker worker = StageWorker(store, stage, adapter, 4);

  auto first = worker.Run(stage.Job, stage.Planned.StagePlan);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->WorkItemCount, 4);
  EXPECT_EQ(first->SucceededCount, 4);
  EXPECT_EQ(first->FailedCount, 0);
  EXPECT_FALSE(first->FailureCause.has_value());
  EXPECT_EQ(adapter->calls.load(), 4);
  for (std::size_t i = 0; i < 4; ++i) {
    const om::WorkerItemResult& result = first->Results[i];
    EXPECT_EQ(result.WorkItemID, stage.Planned.StagePlan.WorkItems[i].WorkItemID);
    ASSERT_TRUE(result.CommittedObject.has_value());
    EXPECT_FALSE(result.ReusedObject.has_value());
    const om::WorkCheckpoint checkpoint = wktCheckpoint(store, stage.Job, result.WorkItemID);
    EXPECT_EQ(checkpoint.Status, "succeeded");
    EXPECT_EQ(checkpoint.Attempt, 1);
    EXPECT_EQ(checkpoint.CommittedObject, result.CommittedObject);
  }
  for (const StageObject& object : objects) EXPECT_TRUE(stage.Binding.ReadSucceeded(object.Key)) << object.Key.String();

  const om::RuntimeInstant reusedAt = kJobCreated + std::chrono::hours(2);
  auto second = worker.WithNowFunc([&] { return reusedAt; }).Run(stage.Job, stage.Planned.StagePlan);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->SucceededCount, 4);
  EXPECT_EQ(adapter->calls.load(), 4);  // nothing fetched again
  for (std::size_t i = 0; i < 4; ++i) {
    const om::WorkerItemResult& result = second->Results[i];
    ASSERT_TRUE(result.ReusedObject.has_value());
    EXPECT_EQ(result.ReusedObject->PublishedAt, reusedAt);
    EXPECT_EQ(result.ReusedObject->Checksum, first->Results[i].CommittedObject->Checksum);
    const om::WorkCheckpoint checkpoint = wktCheckpoint(store, stage.Job, result.WorkItemID);
    EXPECT_EQ(checkpoint.Attempt, 2);
    EXPECT_EQ(checkpoint.ReusedObject, result.ReusedObject);
  }
}

TEST(WorkerRunTest, RetriesRetryableSourceErrorsWithGrowingWaits) {
  StageStore store;
  const PlannedStage stage = PlanStage(store, kStageConversationSnapshot, ConversationObjects(1));
  auto adapter = std::make_shared<FakeAdapter>(
      std::chrono::milliseconds(0),
      [](const ctx::Context*, const om::WorkItem& item, int call) -> std::expected<om::AdapterResult, errors::Error> {
        if (call < 3) return std::unexpected(errors::Wrap("fetch page", wktRuntimeError("source_retryable", true)));
        return om::AdapterResult{CandidateForItem(item)};
      });
  auto run = StageWorker(store, stage, adapter, 1).Run(stage.Job, stage.Planned.StagePlan);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->SucceededCount, 1);
  ASSERT_EQ(adapter->calls.load(), 3);
  using std::chrono::milliseconds;
  EXPECT_GE(adapter->callTimes[1] - adapter->callTimes[0], milliseconds(500));
  EXPECT_GE(adapter->callTimes[2] - adapter->callTimes[1], milliseconds(1000));
  EXPECT_LT(adapter->callTimes[2] - adapter->callTimes[1], milliseconds(1400));
  // Adapter attempts are not item executions.
  EXPECT_EQ(wktCheckpoint(store, stage.Job, run->Results[0].WorkItemID).Attempt, 1);
}

TEST(WorkerRunTest, FailedItemsAreRecordedAndRecoverOnTheNextRun) {
  StageStore store;
  const PlannedStage stage = PlanStage(store, kStageConversationSnapshot, ConversationObjects(2));
  const std::string failing = stage.Planned.StagePlan.WorkItems[0].WorkItemID;
  std::atomic<bool> broken{true};
  auto adapter = std::make_shared<FakeAdapter>(
      std::chrono::milliseconds(0),
      [&](const ctx::Context*, const om::WorkItem& item, int) -> std::expected<om::AdapterResult, errors::Error> {
        if (broken.load() && item.WorkItemID == failing) return std::unexpected(errors::New("socket closed"));
        return om::AdapterResult{CandidateForItem(item)};
      });
  const Worker worker = StageWorker(store, stage, adapter, 2);
  const std::string failureFile = store.stagingFile(stage.Job, "failures", failing + ".json");

  auto first = worker.Run(stage.Job, stage.Planned.StagePlan);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->SucceededCount, 1);
  EXPECT_EQ(first->FailedCount, 1);
  EXPECT_EQ(adapter->calls.load(), 2);  // a plain error is not retried
  const om::WorkerItemResult& failed = first->Results[0];
  EXPECT_EQ(failed.Status, "failed");
  const om::RuntimeError want{"adapter_failed", "adapter failed", false};
  EXPECT_EQ(failed.Error, want);
  EXPECT_EQ(first->FailureCause, want);
  EXPECT_TRUE(wktExists(failureFile));
  EXPECT_EQ(std::filesystem::path(failed.FailurePath).filename(), failing + ".json");
  const om::WorkCheckpoint checkpoint = wktCheckpoint(store, stage.Job, failing);
  EXPECT_EQ(checkpoint.Status, "failed");
  EXPECT_EQ(checkpoint.Error, want);
  EXPECT_FALSE(stage.Binding.ReadSucceeded(StageKey("conversation/" + stage.Planned.StagePlan.WorkItems[0].LogicalKey)));

  broken = false;
  auto second = worker.Run(stage.Job, stage.Planned.StagePlan);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->SucceededCount, 2);
  EXPECT_EQ(adapter->calls.load(), 3);  // only the failed item is fetched again
  EXPECT_FALSE(wktExists(failureFile));
  EXPECT_EQ(wktCheckpoint(store, stage.Job, failing).Attempt, 2);
}

TEST(WorkerOutcomeTest, EachItemFailureGetsItsPersistedCode) {
  StageStore store;
  const PlannedStage stage = PlanStage(store, kStageConversationSnapshot, ConversationObjects(1));
  const std::string bytes = CandidateForItem(StageWorkItem(stage.Job, ConversationObjects(1)[0])).Object;
  const std::string hit(om::ReuseHit);
  auto other = std::make_shared<FakeAdapter>(
      std::chrono::milliseconds(0), [](const ctx::Context*, const om::WorkItem&, int) {
        om::WorkItem foreign = StageWorkItem(JobContext{}, ConversationObjects(2)[1]);
        return std::expected<om::AdapterResult, errors::Error>(om::AdapterResult{CandidateForItem(foreign)});
      });
  auto empty = std::make_shared<FakeAdapter>(std::chrono::milliseconds(0), [](const ctx::Context*, const om::WorkItem&, int) {
    return std::expected<om::AdapterResult, errors::Error>(om::AdapterResult{});
  });
  auto good = std::make_shared<FakeAdapter>();

  struct Case {
    const char* name;
    std::function<std::expected<om::ReuseResult, errors::Error>()> resolve;
    std::shared_ptr<const om::WorkItemAdapter> adapter;
    bool committer;
    om::RuntimeError want;
  };
  auto fixed = [](om::ReuseResult result) {
    return [result] { return std::expected<om::ReuseResult, errors::Error>(result); };
  };
  const std::vector<Case> cases = {
      {"resolve runtime error",
       [] { return std::expected<om::ReuseResult, errors::Error>(std::unexpected(wktRuntimeError("source_rate_limited", true))); },
       good, true, {"source_rate_limited", "source rate limited", true}},
      {"resolve plain error",
       [] { return std::expected<om::ReuseResult, errors::Error>(std::unexpected(errors::New("disk"))); }, good, true,
       {"object_reuse_resolve_failed", "object reuse resolve failed", false}},
      {"retry read", fixed({std::string(om::ReuseRetryRead), {}, {}, {}}), good, true,
       {"object_reuse_retry_read", "object reuse retry read", true}},
      {"unknown disposition", fixed({"Maybe", {}, {}, {}}), good, true,
       {"object_reuse_resolve_failed", "object reuse resolve failed", false}},
      {"hit with wrong checksum", fixed({hit, bytes, ChecksumBytes("x"), ""}), good, true,
       {"object_reuse_failed", "object reuse failed", false}},
      {"miss without adapter", fixed(wktMiss()), nullptr, true, {"source_required", "source required", true}},
      {"no candidate", fixed(wktMiss()), empty, true, {"object_build_failed", "object build failed", false}},
      {"candidate of another key", fixed(wktMiss()), other, true, {"object_build_failed", "object build failed", false}},
      {"no committer", fixed(wktMiss()), good, false, {"object_commit_failed", "object commit failed", false}},
  };
  for (const Case& c : cases) {
    auto scripted = std::make_shared<WktScriptedStore>();
    scripted->resolve = c.resolve;
    scripted->commit = [] { return std::expected<om::PublishedObjectRef, errors::Error>(std::unexpected(errors::New("unused"))); };
    Worker worker = NewWorker(store.control(), c.adapter)
                        .WithObjectStore(scripted)
                        .WithSucceededCheckpointBinding(stage.Binding)
                        .WithPreparedReuseRequests(stage.Planned.ReuseRequests);
    if (c.committer) worker = worker.WithObjectCommitter(scripted);
    auto run = worker.Run(stage.Job, stage.Planned.StagePlan);
    ASSERT_TRUE(run) << c.name << ": " << run.error().Text();
    EXPECT_EQ(run->FailedCount, 1) << c.name;
    EXPECT_EQ(run->Results[0].Error, c.want) << c.name << ": " << om::RuntimeErrorText(run->Results[0].Error);
    EXPECT_TRUE(wktExists(run->Results[0].FailurePath)) << c.name;
  }
}

TEST(WorkerOutcomeTest, CancelledCommitIsAHardError) {
  StageStore store;
  const PlannedStage stage = PlanStage(store, kStageConversationSnapshot, ConversationObjects(1));
  auto scripted = std::make_shared<WktScriptedStore>();
  scripted->resolve = [] { return std::expected<om::ReuseResult, errors::Error>(wktMiss()); };
  scripted->commit = [] {
    return std::expected<om::PublishedObjectRef, errors::Error>(
        std::unexpected(errors::WithCondition("context deadline exceeded", errors::Condition::DeadlineExceeded)));
  };
  auto run = NewWorker(store.control(), std::make_shared<FakeAdapter>())
                 .WithObjectStore(scripted)
                 .WithObjectCommitter(scripted)
                 .WithSucceededCheckpointBinding(stage.Binding)
                 .WithPreparedReuseRequests(stage.Planned.ReuseRequests)
                 .Run(stage.Job, stage.Planned.StagePlan);
  EXPECT_EQ(ErrText(run), "context deadline exceeded");
  EXPECT_FALSE(wktExists(store.stagingFile(stage.Job, "checkpoints", stage.Planned.StagePlan.WorkItems[0].WorkItemID + ".json")));
}

TEST(WorkerOutcomeTest, FailureCauseFollowsPlanOrderNotTime) {
  StageStore store;
  const PlannedStage stage = PlanStage(store, kStageConversationSnapshot, ConversationObjects(2));
  const std::string firstInPlan = stage.Planned.StagePlan.WorkItems[0].WorkItemID;
  auto adapter = std::make_shared<FakeAdapter>(
      std::chrono::milliseconds(0),
      [&](const ctx::Context*, const om::WorkItem& item, int) -> std::expected<om::AdapterResult, errors::Error> {
        if (item.WorkItemID == firstInPlan) {
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
          return std::unexpected(wktRuntimeError("source_auth_failed", false));
        }
        return std::unexpected(wktRuntimeError("source_contract_invalid", false));
      });
  auto run = StageWorker(store, stage, adapter, 2).Run(stage.Job, stage.Planned.StagePlan);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->FailedCount, 2);
  ASSERT_TRUE(run->FailureCause.has_value());
  EXPECT_EQ(run->FailureCause->Code, "source_auth_failed");
}

TEST(WorkerConcurrencyTest, TasksAreBoundedByTheRequestAndTheItems) {
  EXPECT_EQ(normalizeWorkerConcurrency(-3), 1);
  EXPECT_EQ(normalizeWorkerConcurrency(32), 32);
  EXPECT_EQ(normalizeWorkerConcurrency(33), 32);
  EXPECT_EQ(NewWorker({}, nullptr).maxConcurrency(), 1);
  const std::vector<std::pair<std::optional<std::string_view>, int>> env = {
      {std::nullopt, 8}, {"12", 12}, {"0", 8}, {"-4", 8}, {"abc", 8}, {"", 8}, {"64", 64}};
  for (const auto& [value, want] : env) EXPECT_EQ(messageStageConcurrency(value), want) << value.value_or("<unset>");

  struct Case {
    int requested;
    int items;
    int wantMaxInFlight;
  };
  for (const Case& c : {Case{0, 3, 1}, Case{8, 3, 3}, Case{100, 40, 32}}) {
    StageStore store;
    const PlannedStage stage = PlanStage(store, kStageConversationSnapshot, ConversationObjects(c.items));
    // Each call is held until the expected number is in flight at once (or a
    // generous limit passes), so a slow start of the threads cannot hide the
    // bound and a loose bound still shows as more calls in flight.
    std::atomic<const FakeAdapter*> self{nullptr};
    std::atomic<bool> reached{false};
    const int want = c.wantMaxInFlight;
    auto adapter = std::make_shared<FakeAdapter>(
        std::chrono::milliseconds(0),
        [&](const ctx::Context*, const om::WorkItem& item, int) -> std::expected<om::AdapterResult, errors::Error> {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (!reached.load() && std::chrono::steady_clock::now() < until) {
            if (self.load()->inFlight.load() >= want) reached.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return om::AdapterResult{CandidateForItem(item)};
        });
    self.store(adapter.get());
    auto run = StageWorker(store, stage, adapter, c.requested).Run(stage.Job, stage.Planned.StagePlan);
    ASSERT_TRUE(run) << run.error().Text();
    EXPECT_EQ(run->SucceededCount, c.items);
    EXPECT_EQ(adapter->maxInFlight.load(), c.wantMaxInFlight) << "requested " << c.requested;
  }
}

// Commits go to the real store, counted and held like the calls above.
class WktCountingCommitter final : public om::WorkItemObjectCommitter {
 public:
  explicit WktCountingCommitter(std::shared_ptr<const om::WorkItemObjectCommitter> inner) : inner_(std::move(inner)) {}
  std::expected<om::PublishedObjectRef, errors::Error> CommitObject(
      const ctx::Context* context, const om::WorkItemObjectCommit& commit) const override {
    const int now = ++inFlight;
    for (int seen = maxInFlight.load(); now > seen && !maxInFlight.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto out = inner_->CommitObject(context, commit);
    --inFlight;
    return out;
  }
  mutable std::atomic<int> inFlight{0};
  mutable std::atomic<int> maxInFlight{0};

 private:
  std::shared_ptr<const om::WorkItemObjectCommitter> inner_;
};

TEST(WorkerConcurrencyTest, HalfTheCallSlotsCommitAtOnce) {
  for (const auto& [slots, want] : {std::pair{8, 4}, std::pair{3, 1}, std::pair{1, 1}}) {
    StageStore store;
    const PlannedStage stage = PlanStage(store, kStageConversationSnapshot, ConversationObjects(24));
    auto committer = std::make_shared<WktCountingCommitter>(store.objects);
    auto run = StageWorker(store, stage, std::make_shared<FakeAdapter>(), slots)
                   .WithObjectCommitter(committer)
                   .Run(stage.Job, stage.Planned.StagePlan);
    ASSERT_TRUE(run) << run.error().Text();
    EXPECT_EQ(run->SucceededCount, 24);
    EXPECT_EQ(committer->maxInFlight.load(), want) << slots << " call slots";
  }
}

TEST(WorkerCancelTest, StoppedRunResumesWithoutFetchingStoredObjectsAgain) {
  StageStore store;
  const PlannedStage stage = PlanStage(store, kStageConversationSnapshot, ConversationObjects(12));
  std::stop_source stop;
  auto adapter = std::make_shared<FakeAdapter>(
      std::chrono::milliseconds(10),
      [&](const ctx::Context*, const om::WorkItem& item, int call) -> std::expected<om::AdapterResult, errors::Error> {
        if (call == 5) {
          // Stop once three items are checkpointed, however slowly the
          // earlier commits ran.
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (std::chrono::steady_clock::now() < until) {
            std::size_t done = 0;
            for (const om::WorkItemRef& entry : stage.Planned.StagePlan.WorkItems) {
              auto checkpoint = readPreviousCheckpoint(store.control(), entry.WorkItemID, stage.Job);
              if (checkpoint && checkpoint->has_value()) ++done;
            }
            if (done >= 3) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          stop.request_stop();
        }
        return om::AdapterResult{CandidateForItem(item)};
      });
  const Worker worker = StageWorker(store, stage, adapter, 2);
  const ctx::Context cancellable = ctx::Context().WithStopToken(stop.get_token());

  auto stopped = worker.Run(&cancellable, stage.Job, stage.Planned.StagePlan);
  EXPECT_EQ(ErrText(stopped), "context canceled");
  const int fetchedFirst = adapter->calls.load();
  EXPECT_LT(fetchedFirst, 12);  // items not yet started were not executed
  std::set<std::string> stored;
  for (const om::WorkItemRef& entry : stage.Planned.StagePlan.WorkItems) {
    auto checkpoint = readPreviousCheckpoint(store.control(), entry.WorkItemID, stage.Job);
    ASSERT_TRUE(checkpoint) << checkpoint.error().Text();
    if (checkpoint->has_value()) {
      EXPECT_EQ((*checkpoint)->Status, "succeeded");
      stored.insert(entry.WorkItemID);
    }
  }
  EXPECT_GE(stored.size(), 3u);  // items finished before the stop keep their checkpoints

  auto resumed = worker.Run(stage.Job, stage.Planned.StagePlan);
  ASSERT_TRUE(resumed) << resumed.error().Text();
  EXPECT_EQ(resumed->SucceededCount, 12);
  std::vector<std::string> refetched(adapter->fetched.begin() + fetchedFirst, adapter->fetched.end());
  for (const std::string& id : refetched) EXPECT_EQ(stored.count(id), 0u) << id << " was stored yet fetched again";
  std::set<std::string> all(adapter->fetched.begin(), adapter->fetched.end());
  EXPECT_EQ(all.size(), 12u);
}

TEST(WorkerInputTest, BadInputStopsTheRunBeforeAnyItem) {
  StageStore store;
  const PlannedStage stage = PlanStage(store, kStageConversationSnapshot, ConversationObjects(2));
  const PlannedStage otherRequest = PlanStage(store, kStageConversationSnapshot, ConversationObjects(2), "req-2");
  auto adapter = std::make_shared<FakeAdapter>();
  const Worker base = StageWorker(store, stage, adapter, 2);
  std::vector<om::ReuseRequest> three = stage.Planned.ReuseRequests;
  three.push_back(PlanStage(store, kStageConversationSnapshot, ConversationObjects(3), "req-3").Planned.ReuseRequests[2]);
  std::vector<om::ReuseRequest> duplicated = {stage.Planned.ReuseRequests[0], stage.Planned.ReuseRequests[0]};
  std::vector<om::ReuseRequest> foreign = {stage.Planned.ReuseRequests[0], three[2]};
  const Worker unbound = NewWorker(store.control(), adapter)
                             .WithObjectStore(store.objects)
                             .WithObjectCommitter(store.objects)
                             .WithPreparedReuseRequests(stage.Planned.ReuseRequests);
  const Worker unprepared = NewWorker(store.control(), adapter)
                                .WithObjectStore(store.objects)
                                .WithObjectCommitter(store.objects)
                                .WithSucceededCheckpointBinding(stage.Binding);

  struct Case {
    const char* name;
    std::function<std::expected<om::WorkerRunSummary, errors::Error>()> run;
    std::string want;
  };
  const om::StagePlan& plan = stage.Planned.StagePlan;
  const std::vector<Case> cases = {
      {"three for two", [&] { return base.WithPreparedReuseRequests(three).Run(stage.Job, plan); },
       "invalid download runtime plan: prepared reuse request count 3 differs from WorkItem count 2"},
      {"duplicates", [&] { return base.WithPreparedReuseRequests(duplicated).Run(stage.Job, plan); },
       "invalid download runtime plan: prepared reuse requests contain duplicate logicalKeys"},
      {"unprepared", [&] { return unprepared.Run(stage.Job, plan); },
       "invalid download runtime plan: prepared reuse requests are required"},
      {"unbound", [&] { return unbound.Run(stage.Job, plan); },
       "invalid download runtime plan: SucceededCheckpoint binding is required"},
      {"other request's binding", [&] { return base.WithSucceededCheckpointBinding(otherRequest.Binding).Run(stage.Job, plan); },
       "analysis plan binding mismatch"},
      {"no storage", [&] { return Worker().Run(stage.Job, plan); }, "invalid download runtime plan: storage is required"},
      {"no context", [&] { return base.Run(nullptr, stage.Job, plan); },
       "invalid download runtime plan: Worker context is required"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrText(c.run()), c.want) << c.name;
  // Nothing ran, and the set checks come before the worker's directories.
  EXPECT_EQ(adapter->calls.load(), 0);
  EXPECT_FALSE(wktExists(store.root + "/staging/" + stage.Job.DownloadJobID + "/checkpoints"));

  // A request for a key outside the plan is found once the entries are read.
  auto missing = base.WithPreparedReuseRequests(foreign).Run(stage.Job, plan);
  EXPECT_NE(ErrText(missing).find("prepared reuse request is missing for WorkItem"), std::string::npos)
      << ErrText(missing);
  EXPECT_EQ(adapter->calls.load(), 0);
}

TEST(WorkerInputTest, EmptyPlanRunsNothingButNeedsNoRequests) {
  StageStore store;
  const PlannedStage stage = PlanStage(store, kStageMessageShard, {});
  const Worker worker = NewWorker(store.control(), nullptr);
  auto run = worker.Run(stage.Job, stage.Planned.StagePlan);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(*run, om::WorkerRunSummary{});
  EXPECT_TRUE(wktExists(store.root + "/staging/" + stage.Job.DownloadJobID + "/checkpoints"));
  EXPECT_TRUE(wktExists(store.root + "/staging/" + stage.Job.DownloadJobID + "/failures"));

  const PlannedStage conversations = PlanStage(store, kStageConversationSnapshot, ConversationObjects(1), "req-2");
  EXPECT_EQ(ErrText(worker.WithPreparedReuseRequests(conversations.Planned.ReuseRequests).Run(stage.Job, stage.Planned.StagePlan)),
            "invalid download runtime plan: prepared reuse requests contain keys absent from the StagePlan");
}

}  // namespace worker_tests
}  // namespace sellbox::jobruntime
