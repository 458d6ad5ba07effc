// The stage planner of the download runtime. It seals a request's analysis
// plan once (later runs read the stored one back), and turns a stage job's
// prepared work items into the job's durable plan: work item files first,
// staging/<job>/plan/stage_plan.json last. A later run of the same job must
// replay the sealed items unchanged (createdAt aside); it may only add items.
//
// Errors the planner raises wrap ErrInvalidDownloadRuntimePlan, replay
// conflicts ErrDownloadRuntimeRequestDigestMismatch instead, reuse-hit
// problems ErrInvalidDownloadRuntimeObject (a checksum difference
// ErrChecksumMismatch). Nothing is rolled back: files already written stay
// and are checked again by the next run.
//
// Thread safety: a Planner is an immutable value; its operations run on the
// caller's task, and two runs of one stage job are kept apart by the job
// lock, not here. StageConversationDependencies may be shared by tasks.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.hpp"
#include "jobruntime/analysis_plan.hpp"
#include "jobruntime/job_manager.hpp"
#include "objectcontract/logicalkey.hpp"
#include "objectmodel/interfaces.hpp"
#include "objectmodel/reuse.hpp"
#include "objectmodel/work_item.hpp"
#include "objectmodel/work_items_extra.hpp"
#include "objectstore/storage.hpp"
#include "errors/error.hpp"
#include "jobruntime/store_names.hpp"

namespace sellbox::jobruntime {

inline constexpr std::string_view kStageConversationSnapshot = "conversation_snapshot";
inline constexpr std::string_view kStageMessageShard = "message_shard";

// The planner's input: one item and the caller's reuse request for it.
struct PlannedWorkItem {
  objectmodel::WorkItem WorkItem;
  objectmodel::ReuseRequest ReuseRequest;
};

// A Conversation object as a Message item's dependency, verified on read:
// what a Message item needs of it, not its bytes (a whole range's
// conversations, copied to every Message item of the stage).
struct StageConversationDependency {
  objectcontract::LogicalKey LogicalKey;
  objectcontract::ObjectCoverage Coverage;  // key, "conversation", stored scope and window
  std::vector<std::string> ConversationIDs;  // distinct, byte-wise ascending
  std::string ObservedThrough;
};

[[nodiscard]] StageConversationDependency cloneStageConversationDependency(const StageConversationDependency& dep);

// A per-stage cache of verified Conversation snapshots: each key is read
// once while the cache lives; a failed read is forgotten at once so that a
// later Get reads again. Callers of one key wait for the loading caller or
// their own context, whichever ends first. Safe to share between tasks.
class StageConversationDependencies {
 public:
  explicit StageConversationDependencies(std::shared_ptr<const objectmodel::PlannerObjectStore> reader);

  // A private copy of the key's dependency. Fails with "verified
  // Conversation reader is required" (ErrInvalidDownloadRuntimeObject)
  // without a reader; "context is required" (ErrInvalidObjectContract)
  // without a context; the context's error once it ended; "dependency
  // logicalKey must identify a Conversation object" (ErrInvalidObjectContract)
  // for a key of another kind; otherwise the read or decode error unchanged.
  [[nodiscard]] std::expected<StageConversationDependency, errors::Error> Get(
      const ctx::Context* context, const objectcontract::LogicalKey& key) const;

 private:
  struct Entry;
  struct EntryRef {
    std::shared_ptr<Entry> entry;
    bool created = false;
  };

  [[nodiscard]] EntryRef entryFor(const std::string& rawKey) const;
  [[nodiscard]] std::expected<StageConversationDependency, errors::Error> load(
      const ctx::Context* context, const objectcontract::LogicalKey& key) const;
  void finish(const std::string& rawKey, const std::shared_ptr<Entry>& entry, const errors::Error& err,
              const StageConversationDependency& dep) const;

  std::shared_ptr<const objectmodel::PlannerObjectStore> reader_;
  mutable std::mutex mu_;
  mutable std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
};

// A cache over `reader` (the object store serves).
[[nodiscard]] std::shared_ptr<StageConversationDependencies> NewStageConversationDependencies(
    std::shared_ptr<const objectmodel::PlannerObjectStore> reader);

// Whether the reader refers to nothing.
[[nodiscard]] bool isNilVerifiedConversationReader(const std::shared_ptr<const objectmodel::PlannerObjectStore>& reader);

struct ReadOrSealAnalysisPlanResult {
  SealedAnalysisPlan Sealed;
  bool AlreadySealed = false;  // the plan was stored before this call
};

struct StagePlanResult {
  std::vector<objectmodel::ReuseRequest> ReuseRequests;  // the derived requests, by workItemId
  objectmodel::StagePlan StagePlan;
};

using PlannerNowFunc = std::function<objectmodel::RuntimeInstant()>;

class Planner {
 public:
  // A planner without storage: every operation fails with "storage is required".
  Planner() = default;

  [[nodiscard]] Planner WithObjectStore(std::shared_ptr<const objectmodel::PlannerObjectStore> store) const;
  [[nodiscard]] Planner WithAnalysisPlanStore(AnalysisPlanStore store) const;
  // An empty function keeps the current clock.
  [[nodiscard]] Planner WithNowFunc(PlannerNowFunc now) const;
  // Needed only by Message items that name a dependency.
  [[nodiscard]] Planner WithStageConversationDependencies(std::shared_ptr<StageConversationDependencies> deps) const;

  // The request's sealed plan: the stored one (AlreadySealed true) or the
  // given plan, normalised and sealed now. Losing a sealing race to another
  // writer reads the winner back. Fails with "AnalysisPlanStore is required"
  // without a plan store; the plan's own encoding errors come unchanged.
  [[nodiscard]] std::expected<ReadOrSealAnalysisPlanResult, errors::Error> ReadOrSealAnalysisPlan(
      const AnalysisPlan& plan) const;

  // Checks every item, derives its reuse request, and writes or confirms the
  // stage plan. A "message_shard" stage may be empty; any other stage needs
  // items, and items need an object store.
  [[nodiscard]] std::expected<StagePlanResult, errors::Error> Plan(const ctx::Context* context,
                                                                   const std::vector<PlannedWorkItem>& items,
                                                                   const JobContext& job) const;
  [[nodiscard]] std::expected<StagePlanResult, errors::Error> Plan(const std::vector<PlannedWorkItem>& items,
                                                                   const JobContext& job) const;

  // Writes each missing work item file; an existing one must have the same
  // fixed contract and is left as it is. The refs come back by workItemId.
  [[nodiscard]] std::expected<std::vector<objectmodel::WorkItemRef>, errors::Error> PersistPreparedWorkItems(
      const std::vector<objectmodel::WorkItem>& items, const JobContext& job) const;
  // Writes the stage plan of the refs (whose item files must be readable),
  // returns an identical stored plan untouched, or upgrades a stored plan
  // that the candidate only extends (keeping its createdAt).
  [[nodiscard]] std::expected<objectmodel::StagePlan, errors::Error> SealPreparedPlan(
      const std::vector<objectmodel::WorkItemRef>& refs, bool allowEmpty, const JobContext& job) const;

  // The job's stored plan, nullopt when there is none.
  [[nodiscard]] std::expected<std::optional<objectmodel::StagePlan>, errors::Error> existingPlan(
      const JobContext& job) const;

 private:
  friend Planner NewPlanner(Storage storage);

  [[nodiscard]] objectmodel::RuntimeInstant now() const;
  [[nodiscard]] std::expected<objectmodel::WorkItem, errors::Error> readPersistedWorkItem(
      const JobContext& job, std::string_view workItemID) const;

  std::optional<Storage> storage_;
  std::shared_ptr<const objectmodel::PlannerObjectStore> objectStore_;
  std::shared_ptr<StageConversationDependencies> dependencies_;
  std::optional<AnalysisPlanStore> analysisPlans_;
  PlannerNowFunc now_;
};

// A planner on the control storage with the current-time clock.
[[nodiscard]] Planner NewPlanner(Storage storage);

// Same identity, status and allowEmpty; strictly more entries; every stored
// entry present in the candidate with byte-identical JSON.
[[nodiscard]] bool isMonotonicStagePlanUpgrade(const objectmodel::StagePlan& stored,
                                               const objectmodel::StagePlan& candidate);

// The item's exact-window request; a Message item naming a dependency gets
// the dependency's conversation ids and the coverage derived from it.
[[nodiscard]] std::expected<objectmodel::ReuseRequest, errors::Error> plannerReuseRequestForWorkItem(
    const ctx::Context* context, const StageConversationDependencies* deps, const objectmodel::WorkItem& item);

// The reference a reuse hit binds to the item; the hit's bytes must hash to
// its checksum.
[[nodiscard]] std::expected<objectmodel::PublishedObjectRef, errors::Error> publishedObjectRefFromReuse(
    const objectcontract::LogicalKey& key, objectmodel::RuntimeInstant publishedAt, const objectmodel::WorkItem& item,
    const objectmodel::ReuseResult& result);

}  // namespace sellbox::jobruntime
