// Test-only fixtures of the stage planner and worker tests (and the worker
// benchmark): a store on a temporary root with its plan store and object
// store, hand-built job contexts and work items, and a fake source adapter.
// No test framework is included, so the benchmark can use it too.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "jobruntime/analysis_plan.hpp"
#include "jobruntime/job_manager.hpp"
#include "objectstore/object_backend.hpp"
#include "jobruntime/object_store.hpp"
#include "objectcontract/objects.hpp"
#include "objectmodel/worker_types.hpp"
#include "jobruntime/planner.hpp"
#include "jobruntime/runtime_contracts.hpp"
#include "objectstore/storage.hpp"
#include "jobruntime/worker.hpp"
#include "jobruntime/store_names.hpp"
#include "jobruntime/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::jobruntime::stage_testing {

namespace oc = objectcontract;
namespace om = objectmodel;

using jobtest::ErrText;

// These windows go into the fixtures as text with a fixed +08:00 offset, so tests don't depend on
// the machine's time zone. The conversation window ends at the instant the day window starts, so
// the two touch without overlapping.
inline constexpr std::string_view kConvStart = "2024-04-24T09:30:00+08:00";
inline constexpr std::string_view kConvEnd = "2024-05-01T00:00:00+08:00";
inline constexpr std::string_view kDayStart = "2024-05-01T00:00:00+08:00";
inline constexpr std::string_view kDayEnd = "2024-05-02T00:00:00+08:00";
// Equals 2024-05-01T00:00:00Z, which is 08:00 at +08:00. It therefore falls inside the day window
// above and eight hours after the conversation window has ended; moving it earlier would create
// jobs before their window closes.
inline const om::RuntimeInstant kJobCreated{std::chrono::seconds(1714521600)};

// Turns a failed result into an exception, so a broken fixture stops the test or benchmark where
// it went wrong with the error's own text, without needing a framework's assertion. The result is
// taken by value, which lets move-only values be moved out.
template <class T>
T stageValue(std::expected<T, errors::Error> result) {
  if (!result) throw std::runtime_error(result.error().Text());
  return std::move(*result);
}

inline oc::LogicalKey StageKey(std::string_view text) { return stageValue(oc::ParseLogicalKey(text)); }

// One object of a stage: its key and exact window.
struct StageObject {
  oc::LogicalKey Key;
  std::string Start;
  std::string End;
};

// `n` Conversation objects of one window, one account each.
inline std::vector<StageObject> ConversationObjects(int n) {
  std::vector<StageObject> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({StageKey("conversation/qk/acct" + std::to_string(i) + "/20240424_20240430"),
                   std::string(kConvStart), std::string(kConvEnd)});
  }
  return out;
}

// The key decides which canonical form is written: a message key gives a message object, and any
// other kind falls through to the conversation form. Scope comes from the key and the window from
// the arguments, so bytes and key agree on scope, while the caller must pass the window that
// belongs to the key.
inline std::string StageObjectBytes(const oc::LogicalKey& key, std::string_view start, std::string_view end,
                                    std::string_view records) {
  const oc::ObjectWindow window{std::string(start), std::string(end)};
  return key.ObjectKind() == oc::ObjectKindMessage
             ? stageValue(oc::MarshalCanonicalMessageObject(oc::MessageObject{1, key.Scope(), window, std::string(records)}))
             : stageValue(oc::MarshalCanonicalConversationObject(
                   oc::ConversationObject{1, key.Scope(), window, std::string(records)}));
}

// The freshly fetched object of an item, observed through its window's end.
inline om::LatestObjectCandidate CandidateForItem(const om::WorkItem& item, std::string_view records = "[]") {
  // The full key is put together again from the two halves StageWorkItem stored, for example
  // "conversation" and "qk/acct0/20240424_20240430". An item whose LogicalKey still carried the
  // kind would get it twice here.
  const oc::LogicalKey key = StageKey(item.ObjectType + "/" + item.LogicalKey);
  return om::LatestObjectCandidate{key, StageObjectBytes(key, item.TimeRangeStart, item.TimeRangeEnd, records),
                                   stageValue(om::NewCompletePaginationProof(item.TimeRangeEnd))};
}

// Items keep the order of the objects, and each takes its object's exact window. The request ID
// has to be the one the job uses; PlanStage passes the same value to both.
inline AnalysisPlan StageAnalysisPlan(std::string requestID, const std::vector<StageObject>& objects) {
  AnalysisPlan plan{1, std::move(requestID), {}};
  for (const StageObject& object : objects) {
    plan.Items.push_back(AnalysisPlanItem{object.Key, {object.Start, object.End}, std::nullopt});
  }
  return plan;
}

// A durable store on a fresh temporary root with its plan store and the
// object store facade over the default backend.
class StageStore {
  // Declared first so that it is destroyed last: the destructor closes the runtime, then the
  // stores go, and only then the directory they worked in. Moving it below them would remove the
  // root while they still exist.
  strutil::ScopedTempDir tempDir_{"sellbox-stage"};

 public:
  // The order matters, because the plan store and the backend are both made from runtime.Objects,
  // which exists only once the runtime storage is open. Any failing step throws through
  // stageValue, so a constructed fixture has all its parts ready.
  StageStore() {
    root = tempDir_.str();
    runtime = stageValue(OpenRuntimeStorage(root, {}));
    plans = stageValue(NewAnalysisPlanStore(runtime.Objects, {}));
    std::shared_ptr<ObjectBackend> backend = stageValue(NewDefaultObjectBackend(runtime.Objects));
    objects = std::make_shared<ObjectStore>(NewObjectStoreWithBackend(root, backend));
  }
  ~StageStore() {
    (void)runtime.Close();
  }
  // The destructor closes the runtime, so a second copy would close it again under the first;
  // tests pass the fixture by reference.
  StageStore(const StageStore&) = delete;
  StageStore& operator=(const StageStore&) = delete;

  [[nodiscard]] const Storage& control() const { return runtime.Control; }

  // A job context that passes the planning checks on this root.
  [[nodiscard]] JobContext Job(std::string_view stage, std::string_view requestID = "req-1") const {
    return jobtest::RunnableJob(requestID, stage, "{\"request\":\"" + std::string(requestID) + "\"}", root,
                                kJobCreated);
  }

  // Only builds the absolute path under the job's own staging directory. It neither creates the
  // file nor checks for it, so a test can also use it to show that a file is absent.
  [[nodiscard]] std::string stagingFile(const JobContext& job, std::string_view dir, std::string_view name) const {
    return root + "/staging/" + job.DownloadJobID + "/" + std::string(dir) + "/" + std::string(name);
  }
  [[nodiscard]] static std::string readFile(const std::string& path) { return strutil::ReadTestFile(path); }

  std::string root;
  RuntimeStorage runtime;
  AnalysisPlanStore plans;
  std::shared_ptr<ObjectStore> objects;
};

// Builds an item by hand whose identity, stage, digest and creation time are all taken from the
// job, so that item and job agree. A test for a mismatch can change one field of the returned item
// and leave the rest consistent.
inline om::WorkItem StageWorkItem(const JobContext& job, const StageObject& object,
                                  std::string dependency = {}) {
  om::WorkItem item;
  item.SchemaVersion = std::string(om::kWorkItemSchemaVersion);
  item.AnalysisRequestID = job.AnalysisRequestID;
  item.DownloadJobID = job.DownloadJobID;
  item.StageID = job.StageID;
  item.WorkItemID = stageValue(WorkItemID(object.Key));
  item.WorkItemType = object.Key.ObjectKind() == oc::ObjectKindMessage ? std::string(om::WorkItemTypeMessageShard)
                                                                       : std::string(om::WorkItemTypeConversationSnapshot);
  item.AccountID = object.Key.Scope().AccountID;
  item.ObjectType = object.Key.ObjectKind();
  // The kind is held in ObjectType, so it is cut from the key here; CandidateForItem and
  // StagePlanned join the two again.
  item.LogicalKey = stageValue(logicalKeyWithoutObjectKind(object.Key));
  item.TimeRangeStart = object.Start;
  item.TimeRangeEnd = object.End;
  item.DependencyLogicalKey = std::move(dependency);
  item.RequestDigest = job.RequestDigest;
  item.CreatedAt = job.CreatedAt;
  return item;
}

// The item with the exact-window request the pipeline hands the planner.
inline PlannedWorkItem StagePlanned(const om::WorkItem& item) {
  const oc::LogicalKey key = StageKey(item.ObjectType + "/" + item.LogicalKey);
  // The coverage asked for is the item's own window to the letter, with the key, kind and scope
  // all derived from one parsed key, so the request can't disagree with its item.
  return PlannedWorkItem{item, om::ReuseRequest{key, oc::ObjectCoverage{key, key.ObjectKind(), key.Scope(),
                                                                        {item.TimeRangeStart, item.TimeRangeEnd}},
                                                std::nullopt}};
}

inline std::vector<PlannedWorkItem> StagePlannedItems(const JobContext& job, const std::vector<StageObject>& objects) {
  std::vector<PlannedWorkItem> out;
  for (const StageObject& object : objects) out.push_back(StagePlanned(StageWorkItem(job, object)));
  return out;
}

// A source whose behaviour a test scripts; it counts calls and the most
// calls in flight at once.
class FakeAdapter final : public om::WorkItemAdapter {
 public:
  using Behaviour = std::function<std::expected<om::AdapterResult, errors::Error>(
      const ctx::Context*, const om::WorkItem&, int call)>;

  // Default behaviour: the item's canonical object after `latency`.
  explicit FakeAdapter(std::chrono::milliseconds latency = std::chrono::milliseconds(0), Behaviour behaviour = {})
      : latency_(latency), behaviour_(std::move(behaviour)) {}

  std::expected<om::AdapterResult, errors::Error> Execute(const ctx::Context* context, const om::WorkItem& item,
                                                          const std::optional<om::WorkCheckpoint>&) const override {
    // Call numbers start at 1, so a behaviour can fail the first attempt with call == 1. The
    // counter is shared by the whole adapter and not kept per item, so under concurrency a number
    // doesn't tell which item it belongs to.
    const int call = calls.fetch_add(1) + 1;
    const int now = inFlight.fetch_add(1) + 1;
    int seen = maxInFlight.load();
    // Raises the maximum without a lock. A failed exchange reloads seen, and the loop stops once
    // another call has stored as much: if calls with now = 2 and now = 3 race and 3 is stored
    // first, the other sees 3 and leaves it.
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    {
      // The lock covers just the two appends, so entry i of both lists belongs to the same call,
      // and it is released before the sleep so that calls can overlap. Read the lists under mu
      // while workers still run. Their order may differ from the call numbers, which are taken
      // earlier.
      std::lock_guard<std::mutex> guard(mu);
      callTimes.push_back(std::chrono::steady_clock::now());
      fetched.push_back(item.WorkItemID);
    }
    if (latency_.count() > 0) std::this_thread::sleep_for(latency_);
    auto result = behaviour_ ? behaviour_(context, item, call)
                             : std::expected<om::AdapterResult, errors::Error>(om::AdapterResult{CandidateForItem(item)});
    inFlight.fetch_sub(1);
    return result;
  }

  // Execute is const, so everything it records has to be mutable.
  mutable std::atomic<int> calls{0};
  mutable std::atomic<int> inFlight{0};
  mutable std::atomic<int> maxInFlight{0};
  mutable std::mutex mu;
  mutable std::vector<std::chrono::steady_clock::time_point> callTimes;
  mutable std::vector<std::string> fetched;

 private:
  std::chrono::milliseconds latency_;
  Behaviour behaviour_;
};

// A stage planned and ready to run: the analysis plan sealed, the stage's
// items planned, the binding made.
struct PlannedStage {
  JobContext Job;
  StagePlanResult Planned;
  AnalysisPlanCheckpointBinding Binding;
};

// Seals the analysis plan before planning the stage, both from the same objects and request ID.
// For an empty stage the binding stays default-constructed, while planning still runs over an
// empty item list.
inline PlannedStage PlanStage(const StageStore& store, std::string_view stage, const std::vector<StageObject>& objects,
                              std::string_view requestID = "req-1") {
  const Planner planner =
      NewPlanner(store.control()).WithObjectStore(store.objects).WithAnalysisPlanStore(store.plans);
  PlannedStage out;
  out.Job = store.Job(stage, requestID);
  if (!objects.empty()) {  // an analysis plan has at least one item; an empty stage needs no binding
    ReadOrSealAnalysisPlanResult sealed =
        stageValue(planner.ReadOrSealAnalysisPlan(StageAnalysisPlan(std::string(requestID), objects)));
    out.Binding = stageValue(store.plans.BindSucceededCheckpoints(sealed.Sealed));
  }
  out.Planned = stageValue(planner.Plan(StagePlannedItems(out.Job, objects), out.Job));
  return out;
}

// The one object store serves both for reading and as committer, so what the worker commits is
// visible to the test through store.objects. The reuse requests and the binding must come from the
// same PlanStage call as the items being run.
inline Worker StageWorker(const StageStore& store, const PlannedStage& stage,
                          std::shared_ptr<const om::WorkItemAdapter> adapter, int concurrency) {
  return NewWorker(store.control(), std::move(adapter))
      .WithObjectStore(store.objects)
      .WithObjectCommitter(store.objects)
      .WithSucceededCheckpointBinding(stage.Binding)
      .WithMaxConcurrency(concurrency)
      .WithPreparedReuseRequests(stage.Planned.ReuseRequests);
}

}  // namespace sellbox::jobruntime::stage_testing
