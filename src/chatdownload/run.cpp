// The chat download run: finds a committed Ready dataset that already answers the request, else seals the analysis
// plan and runs its stages (conversations, then message days) through the job runtime, and builds the Ready payload.
// A stage's first calls may start before its job does, but only for a request this store never sealed: another run
// that seals first has its plan worked instead, and the source's warnings are handed out once per item in plan order.
#include "chatdownload/run.hpp"
#include "strutil/rfc3339.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <malloc.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "jobruntime/analysis_finalizer.hpp"
#include "objectstore/durable_root.hpp"
#include "pathutils/pathutils.hpp"
#include "objectstore/durable_store.hpp"
#include "objectstore/object_backend.hpp"
#include "jobruntime/object_store.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/errorkind.hpp"
#include "jobruntime/planner.hpp"
#include "chatdownload/ready/acquisition_stats.hpp"
#include "chatdownload/analysis_plan_keys.hpp"
#include "chatdownload/ready/provenance.hpp"
#include "chatdownload/source/remote_source.hpp"
#include "chatdownload/stage_policy.hpp"
#include "chatdownload/stage_workflows.hpp"
#include "chatdownload/stage_execution.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::chatdownload {

namespace dr = sellbox::jobruntime;
namespace om = sellbox::objectmodel;
namespace oc = sellbox::objectcontract;

namespace {

std::string runReadyRef(std::string_view id, std::string_view file) {
  if (strutil::Blank(file)) return "";
  return fmt::format("ready/{}/{}", id, strutil::TrimView(file));
}

// One line to standard error with the local date and time in front, the
// form of the process's plain log lines.
void runLogWarning(const std::string& line) {
  const std::string stamp = strutil::FormatLocalTime(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S");
  std::fprintf(stderr, "%s %s\n", stamp.c_str(), line.c_str());
}

// The source's warnings about items it may have fetched incomplete, one per
// item (a fetch repeated by a retry reports once), handed out in plan order.
class RunSourceWarnings {
 public:
  void add(const dr::AnalysisPlanItem& item, std::string warning) {
    std::lock_guard lock(mu_);
    byKey_.insert_or_assign(item.LogicalKey.String(), std::move(warning));
  }
  std::vector<std::string> inPlanOrder(const std::vector<dr::AnalysisPlanItem>& items) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& item : items) {
      if (auto it = byKey_.find(item.LogicalKey.String()); it != byKey_.end()) out.push_back(it->second);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> byKey_;
};

// The candidate source over the client; none without a client.
std::expected<std::shared_ptr<const CandidateSource>, errors::Error> runNewCandidateSource(
    SourceClientPtr client, std::shared_ptr<dr::DurableObjectStore> store, AcquisitionStatsCollector* collector,
    RunSourceWarnings* warnings, const Request& request) {
  if (!client) return std::shared_ptr<const CandidateSource>();
  AcquisitionObserver observer = [collector](const dr::AnalysisPlanItem& item, AcquisitionOrigin origin) {
    collector->observeSource(item, origin);
  };
  SourceWarningObserver warn = [warnings](const dr::AnalysisPlanItem& item, std::string warning) {
    warnings->add(item, std::move(warning));
  };
  auto source = NewSource(NormalizeSourceClient(std::move(client)), /*pageCap=default*/ 0,
                          chatResourceLimits(),
                          newConversationSnapshotReuser(request.Scope.Domain, std::move(store)), std::move(observer),
                          std::move(warn));
  if (!source) return std::unexpected(source.error());
  return std::shared_ptr<const CandidateSource>(*source);
}

// Hands freed heap pages back to the system beside the run's own work:
// trimming takes milliseconds, and the download need not wait for it. The
// trims end before the run does.
class RunHeapTrims {
 public:
  RunHeapTrims() = default;
  RunHeapTrims(const RunHeapTrims&) = delete;
  RunHeapTrims& operator=(const RunHeapTrims&) = delete;
  ~RunHeapTrims() {
    for (std::thread& trim : trims_) trim.join();
  }
  void start() {
    try {
      trims_.emplace_back([] { malloc_trim(0); });
    } catch (const std::system_error&) {
      malloc_trim(0);  // no thread to spare: trim here
    }
  }

 private:
  std::vector<std::thread> trims_;
};

// True only when the request's Ready manifest surely does not exist; a
// manifest in place, or one that cannot be told, is left to the committed
// check.
bool runRefAbsent(const dr::Storage& control, const std::expected<std::string, errors::Error>& ref) {
  if (!ref) return false;
  auto bytes = control.ReadRef(*ref, 1);
  return !bytes && errors::Is(bytes.error(), errors::Condition::NotExist);
}

bool runReadyManifestAbsent(const dr::Storage& control, std::string_view analysisRequestID) {
  return runRefAbsent(control, dr::ReadyManifestRef(analysisRequestID));
}

// The same before the store is opened, from the path alone: nothing there
// (not even the store) surely means no manifest. Only a hint to start the
// source's set-up early; it reads nothing and writes nothing.
bool runReadyPathAbsent(std::string_view storeRoot, std::string_view analysisRequestID) {
  auto ref = dr::ReadyManifestRef(analysisRequestID);
  if (!ref || storeRoot.empty()) return false;
  const std::string path = std::string(storeRoot) + "/" + *ref;
  struct stat st {};
  return ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// The digest a fresh job of `spec` records, as the job manager takes it.
std::expected<std::string, errors::Error> runFreshJobDigest(const dr::WorkflowSpec& spec) {
  if (!strutil::Blank(spec.RequestDigest)) return spec.RequestDigest;
  auto digest = dr::compactJSONDigest(spec.NormalizedRequest);
  if (!digest) return std::unexpected(digest.error());
  return digest->Checksum;
}

// Whether the first stage's calls may go out before the plan is sealed: only
// for a request this store has never sealed, which has nothing committed or
// checkpointed either, and while no other run holds that stage's job. Such a
// run's stage fails at its lock, and no call may go out before that failure.
bool runCallsBeforeSeal(const dr::Storage& control, std::string_view analysisRequestID, std::string_view jobID) {
  if (!runRefAbsent(control, dr::AnalysisPlanRelativePath(analysisRequestID))) return false;
  auto held = control.Locks().Held(strutil::TrimView(jobID));
  return held && !*held;
}

// What a download is to make: its message days, or the plan's items when it
// holds none.
std::vector<dr::AnalysisPlanItem> runUnits(const std::vector<dr::AnalysisPlanItem>& items) {
  auto days = analysisPlanItemsForStage(kStageMessageShard, items);
  return days && !days->empty() ? std::move(*days) : items;
}

std::int64_t runPlannedUnits(const std::vector<dr::AnalysisPlanItem>& items) {
  return static_cast<std::int64_t>(runUnits(items).size());
}

// Whether a committed dataset's conversations file holds none. Read only
// when small: a file that holds conversations is never this small.
bool runCommittedHoldsNoConversations(const std::string& storageRoot, const std::string& ref) {
  constexpr off_t kEmptyFileBound = 64 * 1024;
  if (ref.empty()) return false;
  const std::string path = storageRoot + "/" + ref;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || info.st_size > kEmptyFileBound) return false;
  auto bytes = pathutils::ReadFile(path);
  if (!bytes) return false;
  const auto doc = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return false;
  const auto meta = doc.find("meta");
  if (meta == doc.end() || !meta->is_object()) return false;
  const auto total = meta->find("totalConversations");
  return total != meta->end() && total->is_number_integer() && total->get<std::int64_t>() == 0;
}

struct RunOutcome {
  dr::DownloadResult Result;
  ReadyPayload Ready;
};

std::expected<RunOutcome, errors::Error> runExecuteOpened(const ctx::Context* context,
                                                          const DownloadWorkflow& workflow,
                                                          const Request& request, const dr::AnalysisPlan& built,
                                                          dr::RuntimeStorage& storage, SourceClientPtr client,
                                                          const RunOptions& options) {
  const Instant now = options.Now;
  auto clock = [now] { return now; };
  auto backend = dr::NewDefaultObjectBackend(storage.Objects);
  if (!backend) return std::unexpected(backend.error());
  auto objects = std::make_shared<dr::ObjectStore>(
      dr::NewObjectStoreWithBackend(workflow.StorageRoot, *backend).WithNowFunc(clock));
  auto planStore = dr::NewAnalysisPlanStore(
      storage.Objects, dr::AnalysisPlanLimits{dr::kDefaultMaxPlanBytes, dr::kDefaultMaxPlanItems,
                                              dr::kDefaultMaxCheckpointBytes});
  if (!planStore) return std::unexpected(planStore.error());
  dr::Planner planner =
      dr::NewPlanner(storage.Control).WithObjectStore(objects).WithNowFunc(clock).WithAnalysisPlanStore(*planStore);
  // With no Ready manifest of the request at all nothing committed can
  // answer it: the source's set-up starts before the plan is sealed.
  if (client && runReadyManifestAbsent(storage.Control, request.AnalysisRequestID)) client->Prepare();
  AcquisitionStatsCollector collector;
  RunSourceWarnings sourceWarnings;
  auto source = runNewCandidateSource(client, storage.Objects, &collector, &sourceWarnings, request);
  if (!source) return std::unexpected(source.error());
  // A stage's first calls, begun before its job starts: the first stage's
  // while the plan is sealed, the next one's once every item of a stage has
  // its answer. Taken by that stage's first attempt, or ended when a retry
  // or a failure comes first.
  std::string aheadStage;
  std::shared_ptr<StageEarlyCalls> ahead;
  auto budget = options.FetchBudgetBytes > 0 ? std::make_shared<jobruntime::FetchByteBudget>(options.FetchBudgetBytes)
                                             : nullptr;
  if (*source && !workflow.Stages.empty()) {
    const StageSpec& first = workflow.Stages.front();
    if (runCallsBeforeSeal(storage.Control, request.AnalysisRequestID, first.Spec.DownloadJobID)) {
      auto firstItems = analysisPlanItemsForStage(first.StageID, built.Items);
      auto digest = runFreshJobDigest(first.Spec);
      if (firstItems && !firstItems->empty() && digest) {
        StageRunInput firstInput{first, std::move(*firstItems), planner, objects,      *source, &collector, {},
                                 now,   options.LockOwner,      std::nullopt, nullptr, nullptr, {}, {}, budget};
        ahead = beginStageEarlyCalls(context, storage.Control, firstInput, *digest);
        if (ahead) aheadStage = first.StageID;
      }
    }
  }
  auto sealed = planner.ReadOrSealAnalysisPlan(built);
  if (!sealed) return std::unexpected(sealed.error());
  if (sealed->AlreadySealed && !SameStaticRequest(sealed->Sealed.Plan(), built)) {
    return std::unexpected(runBindingMismatchError(request.AnalysisRequestID));
  }
  // Another run sealed it first: its plan, not the one the calls were begun
  // for, is worked.
  if (ahead && (sealed->AlreadySealed || sealed->Sealed.Plan().Items != built.Items)) {
    ahead.reset();
    aheadStage.clear();
  }
  const dr::SealedAnalysisPlan& plan = sealed->Sealed;
  auto binding = planStore->BindSucceededCheckpoints(plan);
  if (!binding) return std::unexpected(binding.error());

  auto committed = findCommittedReadyForWorkflow(workflow, storage.Control, plan);
  if (!committed) return std::unexpected(committed.error());
  if (committed->Found) return RunOutcome{std::move(committed->Result), std::move(committed->Ready)};
  // Nothing committed answers the request, so the stages will most likely
  // call the source: its set-up runs while the stages open their jobs.
  if (client) client->Prepare();

  std::vector<StageRef> stages;
  std::map<std::string, StageSpec> specs;
  for (const StageSpec& spec : workflow.Stages) {
    stages.push_back(StageRef{spec.StageID, spec.Spec.DownloadJobID});
    specs[spec.StageID] = spec;
  }
  const std::vector<dr::AnalysisPlanItem> items = plan.Plan().Items;
  // The next stage's first calls read nothing the closing stage still saves
  // or writes.
  auto attempt = [&](const StageRef& stage, const std::vector<dr::AnalysisPlanItem>& stageItems,
                     const std::optional<std::set<std::string>>& retry) {
    StageAttemptOutcome out;
    StageRunInput input{specs[stage.StageID], stageItems, planner, objects, *source, &collector, *binding,
                        now, options.LockOwner, retry, &out.Manifest, nullptr, {}, {}, budget};
    if (!retry && aheadStage == stage.StageID) input.EarlyCalls = std::move(ahead);
    ahead.reset();
    aheadStage.clear();
    auto at = std::find_if(stages.begin(), stages.end(),
                           [&](const StageRef& ref) { return ref.StageID == stage.StageID; });
    if (at != stages.end() && std::next(at) != stages.end()) {
      const StageRef next = *std::next(at);
      // Readied while this stage waits for its answers, so that they go out
      // the moment the last answer is in.
      input.OnStarted = [&, next](const dr::JobContext& job) {
        auto nextItems = analysisPlanItemsForStage(next.StageID, items);
        if (!nextItems || nextItems->empty()) return;
        StageRunInput nextInput{specs[next.StageID], std::move(*nextItems), planner, objects, *source, &collector,
                                *binding, now, options.LockOwner, std::nullopt, nullptr, nullptr, {}, {}, budget};
        ahead = beginStageEarlyCalls(context, storage.Control, nextInput, job.RequestDigest, /*held=*/true);
      };
      input.OnItemsDone = [&, next](const dr::JobContext&) {
        if (!ahead) return;
        letStageEarlyCallsGo(*ahead);
        aheadStage = next.StageID;
      };
    }
    auto [requests, err] = runStage(context, workflow, storage.Control, input);
    out.Requests = std::move(requests);
    out.Err = std::move(err);
    return out;
  };
  auto ran = runStagesWith(stages, items, attempt, &storage.Control, stageRetryWaitOn(context));
  ahead.reset();
  if (!ran) return std::unexpected(ran.error());
  // What the stages' items held is freed, much of it in small blocks the
  // heap keeps; hand those pages back while the objects are read again.
  RunHeapTrims trims;
  trims.start();
  // The source's warnings arose during the first stage, before any stage's own.
  std::vector<std::string> warnings = sourceWarnings.inPlanOrder(items);
  warnings.insert(warnings.end(), ran->warnings.begin(), ran->warnings.end());

  if (!storage.Objects) return std::unexpected(dr::ErrObjectStoreClosed());
  auto publisher = dr::NewReadyPublisher(storage.Objects);
  if (!publisher) return std::unexpected(publisher.error());

  std::optional<ReadyMetadata> metadata;
  std::optional<AcquisitionStats> stats;
  dr::AnalysisFinalizeRequest finalize;
  finalize.RunID = workflow.RunID;
  finalize.RuntimeMode = workflow.RuntimeMode;
  finalize.SealedPlan = plan;
  finalize.SucceededCheckpoints = *binding;
  finalize.ReuseRequests = ran->requests;
  for (const auto& [key, skipped] : ran->skippedKeys) {
    if (skipped) finalize.SkippedKeys.insert(key);
  }
  finalize.BuildArtifacts = [&](const om::FinalizeCapture& capture)
      -> std::expected<std::vector<dr::DatasetManifestArtifact>, errors::Error> {
    std::vector<dr::DatasetManifestArtifact> artifacts;
    std::int64_t failed = 0;
    for (const auto& [key, skipped] : ran->skippedKeys) failed += skipped ? 1 : 0;
    // The acquisition counts decode the same captured objects as the Ready
    // dataset and share nothing with it: they are taken beside it. The
    // counter ends before `counted` goes, on every way out. A Conversation
    // object, which spans the request, is counted by the Ready build that
    // reads it anyway: read twice at once, it was the peak of the build.
    std::optional<AcquisitionStats> counted;
    {
      std::jthread counter;
      auto count = [&] { counted = collector.build(&capture, failed, /*deferConversations=*/true); };
      try {
        counter = std::jthread(count);
      } catch (const std::system_error&) {
        count();  // no thread to spare: count here
      }
      // The two large files go to scratch files as they are written, rather
      // than stand whole beside the capture until they are published.
      ReadyBuildInput in{&plan, &capture, &request, warnings, ran->skippedKeys, workflow.StorageRoot};
      auto ready = BuildReady(in);
      if (counter.joinable()) counter.join();
      if (!ready) return std::unexpected(ready.error());
      collector.addConversations(counted, capture, ready->ConversationRecords);
      metadata = ready->Metadata;
      artifacts = std::move(ready->Artifacts);
    }
    // The records trees it read the objects through are freed in small
    // blocks; hand their pages back while the artifacts are written.
    trims.start();
    stats = std::move(counted);
    if (stats) {
      stats->ReadyConversations = metadata->TotalConversations;
      stats->ReadyMessages = metadata->TotalMessages;
      if (!validateAcquisitionStats(stats)) stats.reset();
    }
    return artifacts;
  };
  auto finalized = dr::NewAnalysisFinalizer(std::make_shared<dr::ReadyPublisher>(std::move(*publisher)))
                       .WithObjectStore(objects)
                       .Finalize(context, finalize);
  if (!finalized) return std::unexpected(finalized.error());
  const dr::DownloadResult& result = finalized->Result;

  // The Ready dataset is published: the stages' scratch goes while it is
  // read back and the receipt is written, as neither reads what the other
  // writes. Without the scratch a later run plans afresh.
  std::jthread cleanup;
  if (result.Status == dr::RuntimeStatusReady) {
    auto clean = [&storage, &plan] {
      cleanupStageScratchBestEffort(storage.Control, plan.Plan(), plan.AnalysisRequestID());
    };
    try {
      cleanup = std::jthread(clean);
    } catch (const std::system_error&) {
      clean();
    }
  }
  auto loaded = dr::LoadReadyResult(&storage.Control, result);
  if (!loaded) return std::unexpected(loaded.error());
  if (auto valid = ValidateReadyContract(*loaded); !valid) return std::unexpected(valid.error());

  AcquisitionStatsReceipt receipt{std::string(kAcquisitionStatsReceiptSchema), result.AnalysisRequestID,
                                  result.Status, result.ReadyManifestRef, result.ReadyToken, stats.has_value(),
                                  stats};
  if (auto written = persistAcquisitionStatsReceipt(&storage.Control, receipt); !written) {
    runLogWarning(fmt::format(
        "[WARN] chat-analysis acquisition diagnostics were not recorded for analysisRequestId {}: {}",
        request.AnalysisRequestID, written.error().Text()));
  }

  ReadyPayload payload = buildReadyPayload(result, metadata.value_or(ReadyMetadata{}));
  payload.Partial = !finalize.SkippedKeys.empty();
  for (const auto& manifest : ran->manifests) {
    payload.Partial = payload.Partial || manifest.Status == dr::RuntimeStatusPartialReady;
  }
  payload.Warnings = std::move(warnings);
  payload.PlannedUnits = runPlannedUnits(items);
  for (const dr::AnalysisPlanItem& unit : runUnits(items)) {
    if (finalize.SkippedKeys.contains(unit.LogicalKey.String())) ++payload.FailedUnits;
  }
  // Every listing answered and none held a conversation: no day had
  // anything to fetch, so there was nothing to do, not every day made.
  if (payload.FailedUnits == 0 && metadata && metadata->TotalConversations == 0) payload.PlannedUnits = 0;
  if (cleanup.joinable()) cleanup.join();
  return RunOutcome{result, std::move(payload)};
}

std::expected<RunOutcome, errors::Error> runExecuteWorkflow(const ctx::Context* context,
                                                            const DownloadWorkflow& workflow, SourceClientPtr client,
                                                            const RunOptions& options) {
  auto request = requestFromWorkflow(workflow);
  if (!request) return std::unexpected(request.error());
  auto built = BuildAnalysisPlan(options.Now, *request);
  if (!built) return std::unexpected(built.error());
  // The source's set-up (the catalog's round trip) runs while the store is
  // opened, when nothing committed can answer the request.
  if (client && runReadyPathAbsent(workflow.StorageRoot, request->AnalysisRequestID)) client->Prepare();
  auto storage = dr::OpenRuntimeStorage(workflow.StorageRoot, oc::DefaultResourceLimits());
  if (!storage) return std::unexpected(storage.error());
  // What a run killed while it wrote left in the store (temporaries no live
  // writer holds) goes first.
  (void)pathutils::RemoveAbandonedWriterFilesBelow(workflow.StorageRoot);
  // The run's owner on record while no stage job names one (between two
  // stages, and after the last until the dataset is published): a run
  // killed there reads as stopped, not running for ever. A run that finds
  // it held goes on without it; the stages' own locks settle which run works.
  dr::LockOptions ownerLock;
  ownerLock.Owner = strutil::Trim(options.LockOwner);
  if (ownerLock.Owner.empty()) ownerLock.Owner = std::string(kDefaultStageLockOwner);
  ownerLock.RecoverOrphaned = true;
  auto owner = storage->Control.Locks().Acquire(runOwnerLockName(request->AnalysisRequestID), ownerLock);
  auto outcome = runExecuteOpened(context, workflow, *request, *built, *storage, std::move(client), options);
  if (owner) (void)owner->Release();
  // The store is closed on every way out; a close failure outranks success.
  if (errors::Error closed = storage->Objects ? storage->Objects->Close() : errors::Error{}) {
    if (outcome) return std::unexpected(closed);
    return std::unexpected(errors::Join({outcome.error(), closed}));
  }
  return outcome;
}

}  // namespace

errors::Error runBindingMismatchError(std::string_view analysisRequestID) {
  return errors::Wrap(fmt::format("{}: analysisRequestId {} is already bound to a different request",
                                  dr::ErrAnalysisPlanBindingMismatch().Text(), dr::QuoteText(analysisRequestID)),
                      dr::ErrAnalysisPlanBindingMismatch());
}

ReadyPayload buildReadyPayload(const dr::DownloadResult& result, const ReadyMetadata& metadata) {
  ReadyPayload payload;
  payload.Status = result.Status;
  payload.AnalysisRequestID = result.AnalysisRequestID;
  payload.ReadyManifestRef = result.ReadyManifestRef;
  payload.ReadyToken = result.ReadyToken;
  payload.ConversationsReadyRef = runReadyRef(result.AnalysisRequestID, metadata.ConversationsReadyPath);
  payload.MessagesReadyRef = runReadyRef(result.AnalysisRequestID, metadata.MessagesReadyPath);
  return payload;
}

std::expected<CommittedReadyLookup, errors::Error> findCommittedReadyForWorkflow(
    const DownloadWorkflow& workflow, const dr::Storage& control, const dr::SealedAnalysisPlan& sealed) {
  auto ref = dr::ReadyManifestRef(sealed.AnalysisRequestID());
  if (!ref) return std::unexpected(ref.error());
  auto found = dr::FindCommittedReady(&control, *ref, sealed);
  if (!found) return std::unexpected(found.error());
  if (!found->has_value()) return CommittedReadyLookup{};
  const dr::ReadySnapshot& snapshot = **found;
  if (auto valid = ValidateReadyContract(snapshot); !valid) return std::unexpected(valid.error());
  // A dataset of an earlier partial run lacks items: run the stages again.
  if (snapshot.Manifest.ObjectChecksums.size() < sealed.Plan().Items.size()) return CommittedReadyLookup{};
  CommittedReadyLookup out;
  out.Found = true;
  out.Result = dr::DownloadResult{"download_result_v1", std::string(dr::RuntimeStatusReady),
                                  snapshot.Manifest.AnalysisRequestID, strutil::Trim(workflow.RunID), *ref,
                                  snapshot.ReadyToken, workflow.RuntimeMode, std::nullopt};
  ReadyMetadata names;
  names.ConversationsReadyPath = "conversations_ready.json";
  names.MessagesReadyPath = "messages_ready.json";
  out.Ready = buildReadyPayload(out.Result, names);
  out.Ready.PlannedUnits = runPlannedUnits(sealed.Plan().Items);  // complete: every unit made
  // As the run that made it said: no conversation, nothing to do.
  if (runCommittedHoldsNoConversations(workflow.StorageRoot, out.Ready.ConversationsReadyRef)) out.Ready.PlannedUnits = 0;
  return out;
}

std::expected<RunResult, errors::Error> Run(const ctx::Context* context, SourceClientPtr source,
                                            const Request& request, RunOptions options) {
  if (context == nullptr) return std::unexpected(errors::New("chat-analysis DownloadRuntime context is required"));
  if (dr::ContextDone(*context)) return std::unexpected(dr::ContextError(*context));
  if (options.Now == Instant{}) {
    options.Now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  auto built = buildWorkflow(options, request);
  if (!built) return std::unexpected(built.error());
  auto outcome = runExecuteWorkflow(context, built->Workflow, std::move(source), options);
  if (!outcome) return std::unexpected(outcome.error());
  return RunResult{std::move(outcome->Result), std::move(outcome->Ready), built->Normalized};
}

}  // namespace sellbox::chatdownload
