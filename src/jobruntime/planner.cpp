// The stage planner: seals a request's analysis plan once (a losing writer takes the stored one), and turns a stage
// job's prepared items into its durable plan, each work item file first and stage_plan.json last. A replay must
// match the stored items (createdAt aside) and may only add; the Conversation dependency cache loads each key once
// and forgets failures, so the next caller reads again.
#include "jobruntime/planner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "objectstore/durable_root.hpp"
#include "objectstore/durable_store.hpp"
#include "jobruntime/object_store.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectcontract/objects.hpp"
#include "objectstore/publisher.hpp"
#include "jobruntime/runtime_contracts.hpp"
#include "jobruntime/work_items.hpp"
#include "errors/try.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::jobruntime {
namespace {

namespace oc = objectcontract;
namespace om = objectmodel;

// Work-item files written at once by one plan; below the threshold a
// single thread is as quick.
constexpr std::size_t kPlnParallelWriteMin = 8;
// The count includes the calling thread: with 8 writers PersistPreparedWorkItems starts at most 7
// helpers and drains the rest itself. A set of 7 items is written by the caller alone, a set of 8
// by all of them.
constexpr std::size_t kPlnParallelWriters = 8;

// The three helpers differ only in the error kind they attach. This one marks a plan or an input
// that cannot be used.
errors::Error plnPlanError(std::string_view detail) { return oc::WrapErrorKind(ErrInvalidDownloadRuntimePlan(), detail); }
// Marks a clash between what is already durable and what the caller now brings, so it can be told
// apart from a malformed plan by its kind.
errors::Error plnDigestError(std::string_view detail) {
  return oc::WrapErrorKind(ErrDownloadRuntimeRequestDigestMismatch(), detail);
}
errors::Error plnObjectError(std::string_view detail) {
  return oc::WrapErrorKind(ErrInvalidDownloadRuntimeObject(), detail);
}

// Compact text serves as the equality test for plans and refs, so both sides must come from the
// same converter: ordered_json keeps insertion order, and a different field order would read as a
// difference. With the replace handler, invalid UTF-8 becomes a replacement character instead of
// making dump throw.
std::string plnCompact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The WorkItemID itself becomes the file name, so an item "a1" lives in "a1.json" inside the job's
// staging area. That makes the ID the identity of the durable item: a second write under the same
// ID would hit the same file.
std::expected<std::string, errors::Error> plnWorkItemPath(const Storage& storage, std::string_view jobID,
                                                          std::string_view workItemID) {
  return storage.StagingFilePath(jobID, {std::string(kWorkItemsDirName), std::string(workItemID) + ".json"});
}

// A plan without entries keeps its list absent, which the file form writes
// as null rather than an empty array.
nlohmann::ordered_json plnStagePlanDocument(const om::StagePlan& plan) {
  nlohmann::ordered_json doc = StagePlanToJSON(plan);
  if (plan.WorkItems.empty()) doc["workItems"] = nullptr;
  return doc;
}

std::expected<std::string, errors::Error> plnStagePlanPath(const Storage& storage, std::string_view jobID) {
  return storage.StagingFilePath(jobID, {std::string(kPlanDirName), std::string(kStagePlanFileName)});
}

}  // namespace

// --- the Conversation dependency cache ---

struct StageConversationDependencies::Entry {
  // Guards the fields below. The cache's own mu_ guards only the map, so waiting on one key does
  // not block lookups of others.
  std::mutex mu;
  // The _any variant is needed because Get waits with a stop token, which plain
  // std::condition_variable does not accept.
  std::condition_variable_any done;
  // Set once by finish, after dependency and err are in place. Readers must see it true under mu
  // before they look at either of them.
  bool finished = false;
  StageConversationDependency dependency;
  errors::Error err;
};

StageConversationDependency cloneStageConversationDependency(const StageConversationDependency& dep) {
  // Plain values: a copy owns its bytes and id list.
  return dep;
}

bool isNilVerifiedConversationReader(const std::shared_ptr<const om::PlannerObjectStore>& reader) {
  return reader == nullptr;
}

StageConversationDependencies::StageConversationDependencies(std::shared_ptr<const om::PlannerObjectStore> reader)
    : reader_(std::move(reader)) {}

std::shared_ptr<StageConversationDependencies> NewStageConversationDependencies(
    std::shared_ptr<const om::PlannerObjectStore> reader) {
  return std::make_shared<StageConversationDependencies>(std::move(reader));
}

// Finds or inserts under one lock, so of several callers racing for a new key just one gets
// created = true. That caller must load and then call finish; the others hold the same entry and
// wait for it.
StageConversationDependencies::EntryRef StageConversationDependencies::entryFor(const std::string& rawKey) const {
  std::lock_guard<std::mutex> guard(mu_);
  if (auto found = entries_.find(rawKey); found != entries_.end()) return EntryRef{found->second, false};
  auto entry = std::make_shared<Entry>();
  entries_.emplace(rawKey, entry);
  return EntryRef{std::move(entry), true};
}

// Runs without holding a cache lock, since the read may be slow. It builds the dependency from the
// verified object alone: scope and window come from the decoded object, the ID list from its
// records.
std::expected<StageConversationDependency, errors::Error> StageConversationDependencies::load(
    const ctx::Context* context, const oc::LogicalKey& key) const {
  SELLBOX_ASSIGN_OR_RETURN(om::VerifiedConversationSnapshot snapshot,
                           reader_->ReadVerifiedConversationSnapshotContext(context, key));
  // The decode's checks, with the records viewed in the bytes, not copied.
  SELLBOX_ASSIGN_OR_RETURN(oc::PersistedObjectView object,
                           oc::CheckPersistedObjectWithLimits(snapshot.CanonicalObject, key, oc::DefaultResourceLimits()));
  SELLBOX_ASSIGN_OR_RETURN(std::set<std::string> ids, latestObjectConversationIDs(object.Records));
  // Releases the object's bytes early, as only the IDs are kept. The set owns its strings, so it
  // survives, but object.Records views these bytes and must not be read from here on.
  std::string().swap(snapshot.CanonicalObject);
  StageConversationDependency dep;
  dep.LogicalKey = key;
  dep.Coverage = oc::ObjectCoverage{key, std::string(oc::ObjectKindConversation), object.Scope, object.Window};
  dep.ConversationIDs.assign(ids.begin(), ids.end());  // a std::set is already byte-wise ascending
  dep.ObservedThrough = std::move(snapshot.ObservedThrough);
  return dep;
}

// Publishes the loader's outcome in two steps, with the two locks taken one after the other and
// not nested. The map is corrected before the waiters are woken: in the other order a new caller
// could still find an entry that has already failed.
void StageConversationDependencies::finish(const std::string& rawKey, const std::shared_ptr<Entry>& entry,
                                           const errors::Error& err, const StageConversationDependency& dep) const {
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (err) {
      // Forget the failure so that the next caller reads again.
      if (auto found = entries_.find(rawKey); found != entries_.end() && found->second == entry) {
        // Erasing drops only the map's reference. Callers already waiting hold the entry through
        // their own shared_ptr and still receive this error, while a later caller gets a fresh
        // entry.
        entries_.erase(found);
      }
    }
  }
  {
    std::lock_guard<std::mutex> guard(entry->mu);
    if (!err) entry->dependency = cloneStageConversationDependency(dep);
    entry->err = err;
    entry->finished = true;
  }
  entry->done.notify_all();
}

// Returns the dependency for a Conversation key, reading it at most once while a successful entry
// stays in the map. The key is checked before entryFor runs, so an invalid key or one of another
// kind leaves no entry behind.
std::expected<StageConversationDependency, errors::Error> StageConversationDependencies::Get(
    const ctx::Context* context, const oc::LogicalKey& key) const {
  if (isNilVerifiedConversationReader(reader_)) return std::unexpected(plnObjectError("verified Conversation reader is required"));
  if (context == nullptr) return std::unexpected(oc::ContractError("context is required"));
  if (ContextDone(*context)) return std::unexpected(ContextError(*context));
  SELLBOX_TRY(oc::ValidateLogicalKeyValue(key));
  if (key.ObjectKind() != oc::ObjectKindConversation) {
    return std::unexpected(oc::ContractError("dependency logicalKey must identify a Conversation object"));
  }

  EntryRef ref = entryFor(key.String());
  if (ref.created) {
    auto loaded = load(context, key);
    const errors::Error err = loaded ? errors::Error{} : loaded.error();
    // Must run on success and on failure alike. Without it the entry would stay unfinished, and
    // later callers for this key would wait until their own contexts stopped.
    finish(key.String(), ref.entry, err, loaded ? *loaded : StageConversationDependency{});
    if (!loaded) return std::unexpected(err);
    return cloneStageConversationDependency(*loaded);
  }

  std::unique_lock<std::mutex> lock(ref.entry->mu);
  // The wait returns the predicate's value, so false means the stop was requested while the load
  // was still running. If the load has finished by then, its result is returned even though this
  // caller's context is stopped.
  const bool finished =
      ref.entry->done.wait(lock, context->StopToken(), [&] { return ref.entry->finished; });
  if (!finished) return std::unexpected(ContextError(*context));
  if (ref.entry->err) return std::unexpected(ref.entry->err);
  return cloneStageConversationDependency(ref.entry->dependency);
}

// --- derivations ---

std::expected<om::ReuseRequest, errors::Error> plannerReuseRequestForWorkItem(const ctx::Context* context,
                                                                             const StageConversationDependencies* deps,
                                                                             const om::WorkItem& item) {
  // Coverage starts from the item alone. For an item that is not a Message, or a Message without a
  // dependency, this is the whole answer, and the expected Conversation IDs stay unset rather than
  // empty.
  SELLBOX_ASSIGN_OR_RETURN(WorkItemCoverage coverage, workItemCoverage(item));
  om::ReuseRequest request{coverage.Key, coverage.Coverage, std::nullopt};
  if (coverage.Key.ObjectKind() != oc::ObjectKindMessage || item.DependencyLogicalKey.empty()) return request;

  if (deps == nullptr) {
    return std::unexpected(plnPlanError("stage Conversation dependencies are required for Message planning"));
  }
  auto depKey = oc::ParseLogicalKey(item.DependencyLogicalKey);
  if (!depKey) return std::unexpected(plnPlanError("Message dependency logicalKey: " + depKey.error().Text()));
  // The scope is compared before the read, so a dependency from another scope is refused without
  // touching the object store.
  if (depKey->ObjectKind() != oc::ObjectKindConversation || depKey->Scope() != coverage.Key.Scope()) {
    return std::unexpected(plnPlanError("Message dependency must be a same-scope Conversation logicalKey"));
  }
  auto dep = deps->Get(context, *depKey);
  if (!dep) return std::unexpected(NormalizeDependencyObjectError(dep.error()));
  // Checks the proof against the request again before its coverage is used. The key and kind in it
  // were copied from the request by load, but the scope was taken from the decoded object, so the
  // scope comparisons test what was really read.
  if (dep->LogicalKey != *depKey || dep->Coverage.LogicalKey != *depKey ||
      dep->Coverage.Kind != oc::ObjectKindConversation || dep->Coverage.Scope != depKey->Scope() ||
      dep->Coverage.Scope != coverage.Coverage.Scope) {
    return std::unexpected(plnPlanError("verified Conversation proof differs from Message dependency"));
  }
  // Replaces the item's own coverage with one derived from both the item and the verified
  // Conversation, so planning asks for what the two support together.
  SELLBOX_ASSIGN_OR_RETURN(request.RequiredCoverage, oc::DeriveEffectiveMessageCoverage(coverage.Coverage, dep->Coverage));
  // Present even when empty: a Conversation without records projects none.
  request.ExpectedConversationIDs = dep->ConversationIDs;
  return request;
}

std::expected<om::PublishedObjectRef, errors::Error> publishedObjectRefFromReuse(const oc::LogicalKey& key,
                                                                                om::RuntimeInstant publishedAt,
                                                                                const om::WorkItem& item,
                                                                                const om::ReuseResult& result) {
  if (result.Disposition != om::ReuseHit || result.CanonicalObject.empty() || strutil::Blank(result.Checksum)) {
    return std::unexpected(plnObjectError("reuse hit is incomplete"));
  }
  // Recomputes the checksum from the returned bytes instead of relying on the reported one,
  // because result.Checksum is copied into the published ref below.
  if (ChecksumBytes(result.CanonicalObject) != result.Checksum) {
    return std::unexpected(oc::WrapErrorKind(ErrChecksumMismatch(), "reuse object checksum differs"));
  }
  SELLBOX_ASSIGN_OR_RETURN(std::string path, oc::ObjectRelativePath(key));
  om::PublishedObjectRef ref{item.ObjectType, item.LogicalKey, std::move(path), result.Checksum, publishedAt};
  SELLBOX_TRY(validateCanonicalPublishedObjectRef(ref));
  return ref;
}

// Tells whether candidate only adds items to stored. With {A, B} stored, {A, B, C} passes, {A, C,
// D} fails because B is gone, and {A, B} fails because nothing was added; SealPreparedPlan handles
// an equal plan before it asks. CreatedAt is left out of the comparison, and the caller carries
// the stored value over.
bool isMonotonicStagePlanUpgrade(const om::StagePlan& stored, const om::StagePlan& candidate) {
  if (stored.SchemaVersion != candidate.SchemaVersion || stored.AnalysisRequestID != candidate.AnalysisRequestID ||
      stored.DownloadJobID != candidate.DownloadJobID || stored.StageID != candidate.StageID ||
      stored.RequestDigest != candidate.RequestDigest || stored.Status != candidate.Status ||
      stored.AllowEmpty != candidate.AllowEmpty) {
    return false;
  }
  if (stored.WorkItems.size() >= candidate.WorkItems.size()) return false;
  for (const om::WorkItemRef& entry : stored.WorkItems) {
    auto match = std::find_if(candidate.WorkItems.begin(), candidate.WorkItems.end(),
                              [&](const om::WorkItemRef& c) { return c.WorkItemID == entry.WorkItemID; });
    if (match == candidate.WorkItems.end()) return false;
    // A matching ID is not enough: the whole ref must be unchanged, or an upgrade could silently
    // redefine an item that is already sealed.
    if (plnCompact(WorkItemRefToJSON(*match)) != plnCompact(WorkItemRefToJSON(entry))) return false;
  }
  return true;
}

// --- the planner ---

Planner NewPlanner(Storage storage) {
  Planner planner;
  planner.storage_ = std::move(storage);
  return planner;
}

// Each With method changes a copy and leaves the planner it is called on as it was, so calls can
// be chained and one base planner can be configured in several ways.
Planner Planner::WithObjectStore(std::shared_ptr<const om::PlannerObjectStore> store) const {
  Planner next = *this;
  next.objectStore_ = std::move(store);
  return next;
}

Planner Planner::WithAnalysisPlanStore(AnalysisPlanStore store) const {
  Planner next = *this;
  next.analysisPlans_ = std::move(store);
  return next;
}

Planner Planner::WithNowFunc(PlannerNowFunc now) const {
  Planner next = *this;
  // An empty function keeps the clock already set, so passing one does not reset the planner to
  // the system clock.
  if (now) next.now_ = std::move(now);
  return next;
}

Planner Planner::WithStageConversationDependencies(std::shared_ptr<StageConversationDependencies> deps) const {
  Planner next = *this;
  next.dependencies_ = std::move(deps);
  return next;
}

om::RuntimeInstant Planner::now() const {
  if (now_) return now_();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::expected<ReadOrSealAnalysisPlanResult, errors::Error> Planner::ReadOrSealAnalysisPlan(
    const AnalysisPlan& plan) const {
  if (!analysisPlans_) return std::unexpected(plnPlanError("AnalysisPlanStore is required"));
  const AnalysisPlanStore& store = *analysisPlans_;
  if (errors::Error closed = store.ensureOpen()) return std::unexpected(closed);

  // Round-trip through the stored form so that what is read and sealed is
  // exactly what a later run would decode.
  SELLBOX_ASSIGN_OR_RETURN(std::string bytes, MarshalCanonicalAnalysisPlanWithLimits(plan, store.limits()));
  SELLBOX_ASSIGN_OR_RETURN(AnalysisPlan normalized, DecodePersistedAnalysisPlanWithLimits(
                                                        bytes, store.limits(), store.objects()->resourceLimits()));

  // Reading first makes the common replay cheap and settles it without an attempt to seal. The
  // flag in the result is true when the plan was already stored, and false only when this call
  // sealed it.
  auto stored = store.Read(normalized.AnalysisRequestID);
  if (stored) return ReadOrSealAnalysisPlanResult{std::move(*stored), true};
  // Only a missing plan leads on to sealing. Any other read error is returned, since a plan may
  // exist that could not be read.
  if (!errors::Is(stored.error(), errors::Condition::NotExist)) return std::unexpected(stored.error());

  auto sealed = store.Seal(normalized);
  if (sealed) return ReadOrSealAnalysisPlanResult{std::move(*sealed), false};
  if (!oc::HasErrorKind(sealed.error(), ErrAnalysisPlanAlreadySealed())) return std::unexpected(sealed.error());
  // Another writer sealed first: its plan is the request's plan.
  auto winner = store.Read(normalized.AnalysisRequestID);
  // Both errors are joined, because the failed read makes sense only together with the refused
  // seal that led to it.
  if (!winner) return std::unexpected(errors::Join({sealed.error(), winner.error()}));
  return ReadOrSealAnalysisPlanResult{std::move(*winner), true};
}

// Dereferences storage_ without a check, so callers must have tested it first, as the public
// methods here do.
std::expected<om::WorkItem, errors::Error> Planner::readPersistedWorkItem(const JobContext& job,
                                                                         std::string_view workItemID) const {
  SELLBOX_ASSIGN_OR_RETURN(std::string path, plnWorkItemPath(*storage_, job.DownloadJobID, workItemID));
  return readWorkItemFile(*storage_, path);
}

// A job without a plan is a normal result, given as an empty optional, so callers can tell a first
// run from a read failure.
std::expected<std::optional<om::StagePlan>, errors::Error> Planner::existingPlan(const JobContext& job) const {
  if (!storage_) return std::unexpected(plnPlanError("storage is required"));
  SELLBOX_ASSIGN_OR_RETURN(std::string path, plnStagePlanPath(*storage_, job.DownloadJobID));
  auto read = readStagePlanFile(*storage_, path);
  if (!read) {
    if (errors::Is(read.error(), errors::Condition::NotExist)) return std::optional<om::StagePlan>{};
    return std::unexpected(plnPlanError("persisted StagePlan: " + read.error().Text()));
  }
  om::StagePlan& plan = *read;
  // The plan is found by path, which depends on the job ID alone. These comparisons catch a plan
  // left there for another request, stage or digest before it is used.
  if (plan.RequestDigest != job.RequestDigest || plan.AnalysisRequestID != job.AnalysisRequestID ||
      plan.DownloadJobID != job.DownloadJobID || plan.StageID != job.StageID) {
    return std::unexpected(plnDigestError("existing stage plan identity differs"));
  }
  return std::optional<om::StagePlan>(std::move(plan));
}

// Makes each item durable and returns its ref, in ascending WorkItemID order whatever the input
// order. The whole set is checked before the first write, so a duplicate or an invalid item leaves
// nothing on disk. An empty set gives an empty list; whether that is allowed is decided when the
// plan is sealed.
std::expected<std::vector<om::WorkItemRef>, errors::Error> Planner::PersistPreparedWorkItems(
    const std::vector<om::WorkItem>& items, const JobContext& job) const {
  if (!storage_) return std::unexpected(plnPlanError("storage is required"));
  SELLBOX_TRY(validateJobContextForPlanning(storage_->Root(), job));

  std::vector<om::WorkItem> sorted = items;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const om::WorkItem& a, const om::WorkItem& b) { return a.WorkItemID < b.WorkItemID; });
  std::vector<om::WorkItemRef> refs;
  refs.reserve(sorted.size());
  std::set<std::string, std::less<>> seen;
  for (const om::WorkItem& item : sorted) {
    if (!seen.insert(item.WorkItemID).second) {
      return std::unexpected(plnPlanError("duplicate prepared work item " + QuoteText(item.WorkItemID)));
    }
    om::WorkItemRef ref = workItemRefFromWorkItem(item);
    SELLBOX_TRY(validateWorkItemForExecution(job, ref, item));
    refs.push_back(std::move(ref));
  }

  auto persistOne = [&](const om::WorkItem& item) -> errors::Error {
    // Looking before writing makes the step repeatable: a run that stopped halfway finds its
    // earlier files, accepts those that match, and writes just the missing ones.
    auto stored = readPersistedWorkItem(job, item.WorkItemID);
    if (stored) {
      // The stored file keeps its first createdAt.
      if (!sameWorkItemFixedContract(*stored, item)) {
        return plnDigestError("prepared work item " + QuoteText(item.WorkItemID) + " differs from existing durable item");
      }
      return {};
    }
    if (!errors::Is(stored.error(), errors::Condition::NotExist)) {
      return plnPlanError("persisted WorkItem: " + stored.error().Text());
    }
    auto path = plnWorkItemPath(*storage_, job.DownloadJobID, item.WorkItemID);
    if (!path) return path.error();
    // The stage plan that names the items is an ordered write: it flushes
    // their directory once for all of them.
    if (auto written = storage_->WriteJSON(*path, WorkItemToJSON(item), DirectorySync::Deferred); !written) {
      return written.error();
    }
    return {};
  };
  // Each item is its own file, flushed before its rename: a large stage
  // writes them from a few threads so their flushes overlap, not queue.
  std::vector<errors::Error> failures(sorted.size());
  const std::size_t writers = sorted.size() >= kPlnParallelWriteMin ? kPlnParallelWriters : 1;
  if (writers == 1) {
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if ((failures[i] = persistOne(sorted[i]))) break;
    }
  } else {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto drain = [&] {
      // The atomic increment hands each index to one thread. Once an item has failed, the others
      // finish the file they are on and stop; an index claimed but not processed keeps an empty
      // error slot. Files already written stay, and a retry compares against them.
      for (std::size_t i = next++; i < sorted.size() && !failed.load(); i = next++) {
        if ((failures[i] = persistOne(sorted[i]))) failed.store(true);
      }
    };
    std::vector<std::thread> threads;
    try {
      for (std::size_t t = 1; t < writers; ++t) threads.emplace_back(drain);
    } catch (const std::system_error&) {
      // Fewer helpers only means slower: the calling thread drains the rest.
    }
    drain();
    // The helpers use locals of this call by reference, so they must end before it returns.
    // Destroying a thread that is still joinable would also terminate the process.
    for (std::thread& thread : threads) thread.join();
  }
  // With several failures, the one with the lowest WorkItemID is reported, because slots follow
  // the sorted order.
  for (const errors::Error& err : failures) {
    if (err) return std::unexpected(err);
  }
  return refs;
}

std::expected<om::StagePlan, errors::Error> Planner::SealPreparedPlan(const std::vector<om::WorkItemRef>& refs,
                                                                     bool allowEmpty, const JobContext& job) const {
  if (!storage_) return std::unexpected(plnPlanError("storage is required"));
  SELLBOX_TRY(validateJobContextForPlanning(storage_->Root(), job));

  std::vector<om::WorkItemRef> sorted = refs;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const om::WorkItemRef& a, const om::WorkItemRef& b) { return a.WorkItemID < b.WorkItemID; });
  std::set<std::string, std::less<>> seen;
  for (const om::WorkItemRef& ref : sorted) {
    if (!seen.insert(ref.WorkItemID).second) {
      return std::unexpected(plnPlanError("duplicate prepared work item " + QuoteText(ref.WorkItemID)));
    }
    // Reads each item back from storage and checks it against its ref, so the plan does not name
    // an item whose file is missing or disagrees.
    auto item = readPersistedWorkItem(job, ref.WorkItemID);
    if (!item) return std::unexpected(plnPlanError("persisted WorkItem: " + item.error().Text()));
    SELLBOX_TRY(validateWorkItemForExecution(job, ref, *item));
  }
  if (sorted.empty() && !allowEmpty) {
    return std::unexpected(plnPlanError("no prepared work items for stage " + job.StageID));
  }

  om::StagePlan candidate;
  candidate.SchemaVersion = std::string(om::kStagePlanSchemaVersion);
  candidate.AnalysisRequestID = job.AnalysisRequestID;
  candidate.DownloadJobID = job.DownloadJobID;
  candidate.StageID = job.StageID;
  candidate.RequestDigest = job.RequestDigest;
  candidate.Status = std::string(om::PlanStatusPlanned);
  candidate.AllowEmpty = allowEmpty;
  candidate.WorkItemCount = static_cast<std::int64_t>(sorted.size());
  candidate.WorkItems = std::move(sorted);
  // Taking the job's own instant when it is set keeps the candidate independent of the clock, so
  // sealing the same job again builds the same plan.
  candidate.CreatedAt = om::RuntimeInstantSet(job.CreatedAt) ? job.CreatedAt : now();

  SELLBOX_ASSIGN_OR_RETURN(std::optional<om::StagePlan> stored, existingPlan(job));
  SELLBOX_ASSIGN_OR_RETURN(std::string path, plnStagePlanPath(*storage_, job.DownloadJobID));
  if (!stored) {
    // Leaves out DirectorySync::Deferred, unlike the item writes, and must come after them, since
    // the plan is what makes the items count.
    SELLBOX_TRY(storage_->WriteJSON(path, plnStagePlanDocument(candidate)));
    return candidate;
  }
  // An identical plan is returned from storage without another write.
  if (plnCompact(plnStagePlanDocument(*stored)) == plnCompact(plnStagePlanDocument(candidate))) return std::move(*stored);
  if (isMonotonicStagePlanUpgrade(*stored, candidate)) {
    // An upgraded plan keeps the instant of the first seal.
    candidate.CreatedAt = stored->CreatedAt;
    SELLBOX_TRY(storage_->WriteJSON(path, plnStagePlanDocument(candidate)));
    return candidate;
  }
  return std::unexpected(plnDigestError("sealed stage plan differs from existing durable plan"));
}

std::expected<StagePlanResult, errors::Error> Planner::Plan(const std::vector<PlannedWorkItem>& items,
                                                            const JobContext& job) const {
  const ctx::Context background;
  return Plan(&background, items, job);
}

// Checks everything before it writes: each item, its reuse request and, on a replay, its stored
// copy. Only then are the new items persisted and the plan sealed.
std::expected<StagePlanResult, errors::Error> Planner::Plan(const ctx::Context* context,
                                                            const std::vector<PlannedWorkItem>& items,
                                                            const JobContext& job) const {
  if (!storage_) return std::unexpected(plnPlanError("storage is required"));
  if (context == nullptr) return std::unexpected(plnPlanError("Planner context is required"));
  if (ContextDone(*context)) return std::unexpected(ContextError(*context));
  SELLBOX_TRY(validateJobContextForPlanning(storage_->Root(), job));

  // Only this stage may seal a plan with no items; any other stage with an empty input is refused
  // here.
  const bool allowEmpty = job.StageID == kStageMessageShard;
  if (items.empty() && !allowEmpty) return std::unexpected(plnPlanError("no work items for stage " + job.StageID));
  if (!items.empty() && !objectStore_) return std::unexpected(plnPlanError("ObjectStore is required"));

  std::vector<PlannedWorkItem> sorted = items;
  std::stable_sort(sorted.begin(), sorted.end(), [](const PlannedWorkItem& a, const PlannedWorkItem& b) {
    return a.WorkItem.WorkItemID < b.WorkItem.WorkItemID;
  });

  SELLBOX_ASSIGN_OR_RETURN(std::optional<om::StagePlan> stored, existingPlan(job));
  // Points into stored->WorkItems, so stored must not be changed or moved while the map is in use.
  std::map<std::string, const om::WorkItemRef*, std::less<>> storedEntries;
  if (stored) {
    SELLBOX_TRY(validateWorkerInputs(storage_->Root(), job, *stored));
    for (const om::WorkItemRef& entry : stored->WorkItems) storedEntries.emplace(entry.WorkItemID, &entry);
  }

  StagePlanResult result;
  std::vector<om::WorkItem> newItems;
  std::set<std::string, std::less<>> seen;
  std::size_t matched = 0;
  for (const PlannedWorkItem& planned : sorted) {
    // Checked again for each item, because deriving a Message's reuse request may read an object
    // and a long list should stop promptly.
    if (ContextDone(*context)) return std::unexpected(ContextError(*context));
    const om::WorkItem& item = planned.WorkItem;
    if (!seen.insert(item.WorkItemID).second) {
      return std::unexpected(plnPlanError("duplicate work item " + QuoteText(item.WorkItemID)));
    }
    SELLBOX_TRY(validateWorkItemForExecution(job, workItemRefFromWorkItem(item), item));
    SELLBOX_ASSIGN_OR_RETURN(om::ReuseRequest derived,
                             plannerReuseRequestForWorkItem(context, dependencies_.get(), item));
    // The caller's reuse request is checked against one derived here from the item and its
    // dependency, and the derived one is what goes into the result.
    SELLBOX_TRY(validatePlannerReuseRequest(planned.ReuseRequest, derived));

    auto entry = storedEntries.find(item.WorkItemID);
    if (entry == storedEntries.end()) {
      newItems.push_back(item);
    } else {
      auto persisted = readPersistedWorkItem(job, item.WorkItemID);
      if (!persisted) return std::unexpected(plnPlanError("persisted WorkItem: " + persisted.error().Text()));
      SELLBOX_TRY(validateWorkItemForExecution(job, *entry->second, *persisted));
      if (!sameWorkItemFixedContract(*persisted, item)) {
        return std::unexpected(
            plnDigestError("replay WorkItem " + QuoteText(item.WorkItemID) + " differs from sealed fixed contract"));
      }
      ++matched;
    }
    // Requests follow WorkItemID order, not the caller's order, and cover new and already sealed
    // items alike.
    result.ReuseRequests.push_back(std::move(derived));
  }

  // Without a plan, all items count as new, even if an interrupted run left some of their files
  // behind; PersistPreparedWorkItems then accepts the matching ones.
  if (!stored) {
    SELLBOX_ASSIGN_OR_RETURN(std::vector<om::WorkItemRef> refs, PersistPreparedWorkItems(newItems, job));
    SELLBOX_ASSIGN_OR_RETURN(result.StagePlan, SealPreparedPlan(refs, allowEmpty, job));
    return result;
  }
  // IDs are unique on this path, so an equal count means that no sealed item is missing. With {A,
  // B} sealed, a replay of {A, C} matches 1 of 2 and is refused before C is written, while {A, B,
  // C} matches 2 and goes on to add C.
  if (matched != stored->WorkItems.size()) {
    return std::unexpected(plnDigestError("replay input set differs from sealed plan"));
  }
  if (newItems.empty()) {
    result.StagePlan = std::move(*stored);
    return result;
  }
  SELLBOX_ASSIGN_OR_RETURN(std::vector<om::WorkItemRef> refs, PersistPreparedWorkItems(newItems, job));
  // Starts from the stored refs as they are, which isMonotonicStagePlanUpgrade needs to find
  // unchanged. The new ones can simply be appended, because SealPreparedPlan sorts the list.
  std::vector<om::WorkItemRef> all = stored->WorkItems;
  all.insert(all.end(), refs.begin(), refs.end());
  SELLBOX_ASSIGN_OR_RETURN(result.StagePlan, SealPreparedPlan(all, allowEmpty, job));
  return result;
}

}  // namespace sellbox::jobruntime
