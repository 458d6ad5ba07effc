// The whole download runtime on one store: seal the plan, run the
// conversation stage and then the message stage (start, plan, run, stage
// manifest, finish), finalise the analysis into a ready dataset and read it
// back by manifest ref and ready token; and a run killed in the middle of
// the message stage that a second process resumes from its checkpoints.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "jobruntime/analysis_finalizer.hpp"
#include "jobruntime/analysis_plan.hpp"
#include "jobruntime/job_manager.hpp"
#include "objectstore/object_backend.hpp"
#include "jobruntime/object_store.hpp"
#include "objectcontract/objects.hpp"
#include "objectmodel/worker_types.hpp"
#include "jobruntime/planner.hpp"
#include "jobruntime/ready.hpp"
#include "jobruntime/stage_finalizer.hpp"
#include "jobruntime/succeeded_checkpoint.hpp"
#include "jobruntime/worker.hpp"
#include "errors/try.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/temp_dir_test.hpp"

namespace sellbox::jobruntime {
namespace {

namespace fs = std::filesystem;
namespace oc = objectcontract;
namespace om = objectmodel;

// The request name is repeated as plain text in the normalized request and in the paths the tests
// expect under runs/ and ready/, so it cannot be changed here alone.
constexpr std::string_view kRteRequest = "req-e2e";
// Leaf, start and end describe one window and must change together, since workItemCoverage refuses
// an item whose window does not match its key.
constexpr std::string_view kRteConvLeaf = "20240424_20240430";
constexpr std::string_view kRteConvStart = "2024-04-24T09:30:00+08:00";
constexpr std::string_view kRteConvEnd = "2024-05-01T00:00:00+08:00";
// The accounts are also spelled out in the normalized request in rteRunStage. Two accounts give
// two conversation objects and, with six days, twelve message objects.
const std::vector<std::string> kRteAccounts = {"a1", "a2"};
constexpr int kRteFirstDay = 25;  // message days 2024-04-25 .. 2024-04-30
// First day plus count must not run past April 30: rteMessages writes the month as fixed text and
// rolls over only after day 30.
constexpr int kRteDays = 6;

struct RteObject {
  oc::LogicalKey Key;
  std::string Start;
  std::string End;
  std::optional<oc::LogicalKey> Dependency;  // message objects: their account's conversation
};

// A malformed key makes value() throw, so a mistake in the test data shows up at once.
oc::LogicalKey rteKey(const std::string& text) { return oc::ParseLogicalKey(text).value(); }

std::vector<RteObject> rteConversations() {
  std::vector<RteObject> out;
  for (const std::string& account : kRteAccounts) {
    out.push_back({rteKey("conversation/qk/" + account + "/" + std::string(kRteConvLeaf)), std::string(kRteConvStart),
                   std::string(kRteConvEnd), std::nullopt});
  }
  return out;
}

// For account a1 and day 25 this gives the key message/qk/a1/20240425, the window from April 25 to
// April 26 at midnight, and a1's conversation as the dependency.
std::vector<RteObject> rteMessages() {
  std::vector<RteObject> out;
  for (const std::string& account : kRteAccounts) {
    const oc::LogicalKey conversation = rteKey("conversation/qk/" + account + "/" + std::string(kRteConvLeaf));
    for (int day = kRteFirstDay; day < kRteFirstDay + kRteDays; ++day) {
      const std::string start = "2024-04-" + std::to_string(day) + "T00:00:00+08:00";
      // Day 30 needs its own end, because adding one would name April 31.
      const std::string end = day == 30 ? "2024-05-01T00:00:00+08:00"
                                        : "2024-04-" + std::to_string(day + 1) + "T00:00:00+08:00";
      out.push_back({rteKey("message/qk/" + account + "/202404" + std::to_string(day)), start, end, conversation});
    }
  }
  return out;
}

// Conversations come before the messages that depend on them, giving 2 + 12 = 14 items. The plan
// is built from constants alone, so a later run or another process offers the same one.
AnalysisPlan rtePlan() {
  AnalysisPlan plan{1, std::string(kRteRequest), {}};
  std::vector<RteObject> objects = rteConversations();
  for (RteObject& message : rteMessages()) objects.push_back(std::move(message));
  for (const RteObject& object : objects) {
    plan.Items.push_back({object.Key, {object.Start, object.End}, object.Dependency});
  }
  return plan;
}

// A source that serves every item at once and appends "<tag> <workItemId>"
// to a log file before answering, so that fetches can be counted across
// processes. Message fetches take `messageDelay`.
class RteLoggingAdapter final : public om::WorkItemAdapter {
 public:
  RteLoggingAdapter(std::string logPath, std::string tag, std::chrono::milliseconds messageDelay)
      : logPath_(std::move(logPath)), tag_(std::move(tag)), messageDelay_(messageDelay) {}

  std::expected<om::AdapterResult, errors::Error> Execute(const ctx::Context*, const om::WorkItem& item,
                                                          const std::optional<om::WorkCheckpoint>&) const override {
    // The whole line goes out in one write on a descriptor opened with O_APPEND, so lines from
    // parallel workers land one after another at the end of the file. A short write is reported as
    // a failed fetch, because a broken line would spoil the counts.
    const std::string line = tag_ + " " + item.WorkItemID + "\n";
    const int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      if (fd >= 0) ::close(fd);
      return std::unexpected(errors::New("fetch log write failed"));
    }
    ::close(fd);
    const bool message = item.ObjectType == oc::ObjectKindMessage;
    // The line is already logged when the delay begins, so a run killed here leaves a counted
    // fetch with no object. The sleep does not look at the context and is not cut short by
    // cancellation.
    if (message && messageDelay_.count() > 0) std::this_thread::sleep_for(messageDelay_);

    // A work item holds its kind and the rest of its key in separate fields, so they are joined
    // again: "message" and "qk/a1/20240425" give "message/qk/a1/20240425".
    SELLBOX_ASSIGN_OR_RETURN(oc::LogicalKey key, oc::ParseLogicalKey(item.ObjectType + "/" + item.LogicalKey));
    const oc::ObjectWindow window{item.TimeRangeStart, item.TimeRangeEnd};
    const std::string& account = item.AccountID;
    std::string bytes;
    if (message) {
      // Record ids come from the account and the key's leaf alone, such as "a1-c1" and "20240425".
      // Fetching an item again therefore yields the same bytes, which the comparison of ready
      // tokens between runs relies on.
      const std::string records =
          R"([{"conversationId":")" + account + R"(-c1","messageId":")" + key.Leaf() + R"("}])";
      SELLBOX_ASSIGN_OR_RETURN(bytes, oc::MarshalCanonicalMessageObject({1, key.Scope(), window, records}));
    } else {
      const std::string records =
          R"([{"conversationId":")" + account + R"(-c1"},{"conversationId":")" + account + R"(-c2"}])";
      SELLBOX_ASSIGN_OR_RETURN(bytes, oc::MarshalCanonicalConversationObject({1, key.Scope(), window, records}));
    }
    // The proof is given the item's own window end and not a clock reading, so the answer depends
    // on nothing but the item.
    SELLBOX_ASSIGN_OR_RETURN(om::SourceObservationProof proof, om::NewCompletePaginationProof(item.TimeRangeEnd));
    return om::AdapterResult{om::LatestObjectCandidate{key, std::move(bytes), std::move(proof)}};
  }

 private:
  std::string logPath_;
  std::string tag_;
  std::chrono::milliseconds messageDelay_;
};

// tag -> workItemId -> fetches.
std::map<std::string, std::map<std::string, int>> rteFetchCounts(const std::string& logPath) {
  // Reading splits on white space, so tags and work item ids must not contain any. A log that does
  // not exist yet gives an empty map, which the polling parent meets before the child's first
  // fetch.
  std::map<std::string, std::map<std::string, int>> out;
  std::ifstream in(logPath);
  std::string tag;
  std::string id;
  while (in >> tag >> id) ++out[tag][id];
  return out;
}

// The id follows from the key alone, so a log line from one process can be matched to an object in
// another.
std::string rteWorkItemID(const RteObject& object) { return WorkItemID(object.Key).value(); }

struct RteStageOutcome {
  StageManifest Manifest;
  JobRecord Record;
  // Kept after the stage has ended because the analysis finalizer needs the reuse requests of both
  // stages.
  std::vector<om::ReuseRequest> Requests;
};

struct RteDownload {
  RteStageOutcome Conversations;
  RteStageOutcome Messages;
  AnalysisFinalizeResult Finalized;
};

// The stores one process opens on a root, closed when it goes.
class RteRuntime {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<RteRuntime>, errors::Error> Open(const std::string& root) {
    // The constructor is private, which rules out make_unique. The object exists before the stores
    // are opened, so when a later step fails, the early return destroys it and its destructor
    // closes the storage.
    auto out = std::unique_ptr<RteRuntime>(new RteRuntime());
    SELLBOX_ASSIGN_OR_RETURN(out->storage, OpenRuntimeStorage(root, {}));
    out->root = root;
    SELLBOX_ASSIGN_OR_RETURN(out->plans, NewAnalysisPlanStore(out->storage.Objects, {}));
    SELLBOX_ASSIGN_OR_RETURN(std::shared_ptr<DefaultObjectBackend> backend,
                             NewDefaultObjectBackend(out->storage.Objects));
    // Planner, worker and finalizers all share this one store, so what a worker commits is looked
    // up through the same object afterwards.
    out->objects = std::make_shared<ObjectStore>(NewObjectStoreWithBackend(root, backend));
    SELLBOX_ASSIGN_OR_RETURN(ReadyPublisher publisher, NewReadyPublisher(out->storage.Objects));
    out->publisher = std::make_shared<ReadyPublisher>(publisher);
    return out;
  }
  // The body runs before the members are destroyed, so the storage is closed while the stores
  // built on it still exist; none of them may be used after that. A destructor cannot return the
  // result of Close, so it is dropped.
  ~RteRuntime() { (void)storage.Close(); }

  std::string root;
  RuntimeStorage storage;
  AnalysisPlanStore plans;
  std::shared_ptr<ObjectStore> objects;
  std::shared_ptr<ReadyPublisher> publisher;

 private:
  RteRuntime() = default;
};

// Identity, digest and creation time are copied from the job context, so the item agrees with the
// job that runs it; only the remaining fields come from the object.
om::WorkItem rteWorkItem(const JobContext& job, const RteObject& object) {
  om::WorkItem item;
  item.SchemaVersion = std::string(om::kWorkItemSchemaVersion);
  item.AnalysisRequestID = job.AnalysisRequestID;
  item.DownloadJobID = job.DownloadJobID;
  item.StageID = job.StageID;
  item.WorkItemID = rteWorkItemID(object);
  const bool message = object.Key.ObjectKind() == oc::ObjectKindMessage;
  item.WorkItemType = std::string(message ? om::WorkItemTypeMessageShard : om::WorkItemTypeConversationSnapshot);
  item.AccountID = object.Key.Scope().AccountID;
  item.ObjectType = object.Key.ObjectKind();
  // The kind is cut off here because ObjectType carries it, but the dependency below keeps its
  // full text, as in "conversation/qk/a1/20240424_20240430".
  item.LogicalKey = logicalKeyWithoutObjectKind(object.Key).value();
  item.TimeRangeStart = object.Start;
  item.TimeRangeEnd = object.End;
  if (object.Dependency) item.DependencyLogicalKey = object.Dependency->String();
  item.RequestDigest = job.RequestDigest;
  item.CreatedAt = job.CreatedAt;
  return item;
}

// One stage job from Start to Finish, the way the download pipeline runs it.
std::expected<RteStageOutcome, errors::Error> rteRunStage(const RteRuntime& rt, const ctx::Context& context,
                                                          const AnalysisPlanCheckpointBinding& binding,
                                                          std::string_view stage, const std::vector<RteObject>& objects,
                                                          std::shared_ptr<const om::WorkItemAdapter> adapter,
                                                          int concurrency, std::string_view runID) {
  WorkflowSpec spec;
  spec.SchemaVersion = std::string(kWorkflowSpecSchemaVersion);
  spec.AnalysisRequestID = std::string(kRteRequest);
  // The job id holds the request and the stage but not the run id, as in "req-e2e__message_shard".
  // A second run therefore comes back to the same job, which is what makes resuming possible.
  spec.DownloadJobID = std::string(kRteRequest) + "__" + std::string(stage);
  spec.StageID = std::string(stage);
  spec.NormalizedRequest = R"({"request":"req-e2e","accounts":["a1","a2"]})";
  spec.RuntimeMode = std::string(RuntimeModeNewDefault);
  spec.StorageRoot = rt.root;
  spec.PolicyProfile = "default";
  const JobManager jobs = NewJobManager(rt.storage.Control);
  SELLBOX_ASSIGN_OR_RETURN(JobSession session, jobs.Start(runID, "", LockOptions{"e2e", {}, false}, spec));

  // The steps run inside a lambda so that an early return on error leaves only the lambda. The
  // session is then released on that path too.
  auto run = [&]() -> std::expected<RteStageOutcome, errors::Error> {
    std::vector<PlannedWorkItem> items;
    for (const RteObject& object : objects) {
      om::WorkItem item = rteWorkItem(session.Context, object);
      const oc::ObjectCoverage coverage{object.Key, object.Key.ObjectKind(), object.Key.Scope(),
                                        {object.Start, object.End}};
      items.push_back({std::move(item), om::ReuseRequest{object.Key, coverage, std::nullopt}});
    }
    // The conversation dependencies are looked up in the object store that workers commit to, so
    // the message stage can be planned only after the conversation stage has stored its objects.
    const Planner planner = NewPlanner(rt.storage.Control)
                                .WithObjectStore(rt.objects)
                                .WithAnalysisPlanStore(rt.plans)
                                .WithStageConversationDependencies(NewStageConversationDependencies(rt.objects));
    SELLBOX_ASSIGN_OR_RETURN(StagePlanResult planned, planner.Plan(&context, items, session.Context));
    // The worker gets the planner's reuse requests, and reads and commits through the same store.
    // The checkpoint binding must be the one made from the sealed plan, since the analysis
    // finalizer is given that one as well.
    const Worker worker = NewWorker(rt.storage.Control, std::move(adapter))
                              .WithObjectStore(rt.objects)
                              .WithObjectCommitter(rt.objects)
                              .WithSucceededCheckpointBinding(binding)
                              .WithMaxConcurrency(concurrency)
                              .WithPreparedReuseRequests(planned.ReuseRequests);
    SELLBOX_ASSIGN_OR_RETURN(om::WorkerRunSummary summary, worker.Run(&context, session.Context, planned.StagePlan));
    const StageFinalizer finalizer = NewStageFinalizer(rt.storage.Control).WithObjectStore(rt.objects);
    SELLBOX_ASSIGN_OR_RETURN(StageManifest manifest, finalizer.Finalize(session.Context, planned.StagePlan, false, 0,
                                                                        summary.FailureCause));
    // The outcome travels along a chain: the worker's failure cause goes into the stage manifest,
    // and the manifest's status and error go into the job record. Finish needs the session, so it
    // comes before the release.
    SELLBOX_ASSIGN_OR_RETURN(JobRecord record, jobs.Finish(session, manifest.Status, "", manifest.Error));
    // The moves come last, since the worker, the finalizer and Finish have all read from these
    // values by now.
    return RteStageOutcome{std::move(manifest), std::move(record), std::move(planned.ReuseRequests)};
  };
  auto outcome = run();
  // Release comes before the outcome is examined, so a failed run does not keep the session. If
  // both fail, the run's error is the one returned; a release error is reported only after a
  // successful run.
  auto released = session.Release();
  if (!outcome) return outcome;
  SELLBOX_TRY(released);
  return outcome;
}

// The text depends only on the checksums, one "key checksum" line for each object. That lets the
// test rebuild it from the published manifest and compare it byte for byte.
std::string rteSummaryArtifact(const om::FinalizeCapture& capture) {
  std::string out;
  for (const auto& [key, checksum] : capture.ObjectChecksums) out += key + " " + checksum + "\n";
  return out;
}

std::expected<RteDownload, errors::Error> rteRunDownload(const RteRuntime& rt,
                                                         std::shared_ptr<const om::WorkItemAdapter> adapter,
                                                         int messageConcurrency, std::string_view runID) {
  const ctx::Context context;
  const Planner planner = NewPlanner(rt.storage.Control).WithObjectStore(rt.objects).WithAnalysisPlanStore(rt.plans);
  // On a repeated run the same plan is offered again and the sealed one is read back. The binding
  // made from it serves both stages and the finalizer, so checkpoints from an earlier run can be
  // matched.
  SELLBOX_ASSIGN_OR_RETURN(ReadOrSealAnalysisPlanResult sealed, planner.ReadOrSealAnalysisPlan(rtePlan()));
  SELLBOX_ASSIGN_OR_RETURN(AnalysisPlanCheckpointBinding binding, rt.plans.BindSucceededCheckpoints(sealed.Sealed));

  RteDownload out;
  // This call returns only after the conversation stage has written its manifest and finished its
  // job. A message fetch in the log thus proves that the conversation stage is complete, which the
  // kill test builds on.
  SELLBOX_ASSIGN_OR_RETURN(out.Conversations, rteRunStage(rt, context, binding, kStageConversationSnapshot,
                                                          rteConversations(), adapter, kConversationStageConcurrency,
                                                          runID));
  SELLBOX_ASSIGN_OR_RETURN(out.Messages, rteRunStage(rt, context, binding, kStageMessageShard, rteMessages(), adapter,
                                                     messageConcurrency, runID));

  AnalysisFinalizeRequest request;
  request.RunID = std::string(runID);
  request.RuntimeMode = std::string(RuntimeModeNewDefault);
  request.SealedPlan = sealed.Sealed;
  request.SucceededCheckpoints = binding;
  request.ReuseRequests = out.Conversations.Requests;
  // Requests are joined in plan order, conversations first, so that they cover both stages of the
  // sealed plan.
  request.ReuseRequests.insert(request.ReuseRequests.end(), out.Messages.Requests.begin(), out.Messages.Requests.end());
  // The artifact is built from the capture passed in and takes nothing from the run, such as its
  // id or the time. Anything that varied between runs would break the equal ready tokens expected
  // of a rerun.
  request.BuildArtifacts = [](const om::FinalizeCapture& capture) {
    return std::expected<std::vector<DatasetManifestArtifact>, errors::Error>(
        std::vector<DatasetManifestArtifact>{{"summary.txt", rteSummaryArtifact(capture)}});
  };
  const AnalysisFinalizer finalizer = NewAnalysisFinalizer(rt.publisher).WithObjectStore(rt.objects);
  SELLBOX_ASSIGN_OR_RETURN(out.Finalized, finalizer.Finalize(&context, request));
  return out;
}

class RuntimeE2ETest : public strutil::TempDirTest<std::string> {
 protected:
  void SetUp() override {
    // The log lies beside the store and not inside it, so it adds no foreign file to the store's
    // directory.
    root_ = dir_ + "/store";
    log_ = dir_ + "/fetches.log";
  }

  [[nodiscard]] std::shared_ptr<const om::WorkItemAdapter> adapter(
      std::string tag, std::chrono::milliseconds messageDelay = std::chrono::milliseconds(0)) const {
    // All adapters of a test append to one log; the tag is what tells their fetches apart.
    return std::make_shared<RteLoggingAdapter>(log_, std::move(tag), messageDelay);
  }

  // The download is complete and its dataset, read back by ref and token,
  // holds exactly the stored bytes of every plan object.
  void expectCompleteDataset(const RteRuntime& rt, const RteDownload& download) {
    EXPECT_EQ(download.Conversations.Manifest.Status, RuntimeStatusReady);
    EXPECT_EQ(download.Conversations.Manifest.Objects.size(), kRteAccounts.size());
    EXPECT_EQ(download.Conversations.Record.Status, RuntimeStatusReady);
    EXPECT_EQ(download.Messages.Manifest.Status, RuntimeStatusReady);
    // Two accounts and six days make 12 message objects.
    EXPECT_EQ(download.Messages.Manifest.Objects.size(), kRteAccounts.size() * kRteDays);
    EXPECT_EQ(download.Messages.Record.Status, RuntimeStatusReady);

    const DownloadResult& result = download.Finalized.Result;
    EXPECT_EQ(result.Status, RuntimeStatusReady);
    EXPECT_EQ(result.ReadyManifestRef, "ready/req-e2e/dataset_manifest.json");
    auto snapshot = LoadReadyResult(&rt.storage.Control, result);
    ASSERT_TRUE(snapshot) << snapshot.error().Text();
    ASSERT_TRUE(ValidateReadyAccess(*snapshot, result.ReadyManifestRef, result.ReadyToken));
    // The right ref with a checksum of unrelated text must be refused: the ref alone does not open
    // the dataset.
    EXPECT_FALSE(ValidateReadyAccess(*snapshot, result.ReadyManifestRef, ChecksumBytes("another manifest")));

    const AnalysisPlan plan = rtePlan();
    // The plan's keys are distinct, so equal counts together with the lookup of every plan key
    // below mean that the manifest holds these objects and no others.
    ASSERT_EQ(snapshot->Manifest.ObjectChecksums.size(), plan.Items.size());
    for (const AnalysisPlanItem& item : plan.Items) {
      auto stored = rt.objects->Read(item.LogicalKey);
      ASSERT_TRUE(stored) << item.LogicalKey.String() << ": " << stored.error().Text();
      // The checksum is computed from the bytes read just now, so the manifest is compared with
      // what is stored and not with what a worker reported.
      EXPECT_EQ(snapshot->Manifest.ObjectChecksums.at(item.LogicalKey.String()), ChecksumBytes(*stored));
    }
    // Only the checksums are filled in, because rteSummaryArtifact reads no other field.
    om::FinalizeCapture captured;
    captured.ObjectChecksums = snapshot->Manifest.ObjectChecksums;
    auto artifact = ReadReadyArtifact(&rt.storage.Control, *snapshot, "summary.txt");
    ASSERT_TRUE(artifact) << artifact.error().Text();
    EXPECT_EQ(*artifact, rteSummaryArtifact(captured));
  }

  std::string root_;
  std::string log_;
};

TEST_F(RuntimeE2ETest, DownloadPublishesAReadyDatasetAndARerunFetchesNothing) {
  auto rt = RteRuntime::Open(root_);
  ASSERT_TRUE(rt) << rt.error().Text();
  auto first = rteRunDownload(**rt, adapter("first"), kMessageStageDefaultConcurrency, "run-1");
  ASSERT_TRUE(first) << first.error().Text();
  expectCompleteDataset(**rt, *first);

  auto fetches = rteFetchCounts(log_);
  const std::size_t items = rtePlan().Items.size();
  // The map has one entry for each distinct id, so 14 entries with a count of 1 mean that every
  // item was fetched exactly once.
  ASSERT_EQ(fetches["first"].size(), items);
  for (const auto& [id, count] : fetches["first"]) EXPECT_EQ(count, 1) << id;

  // Everything is stored and checkpointed: a second run reuses it all and
  // publishes the byte-identical dataset.
  auto second = rteRunDownload(**rt, adapter("second"), kMessageStageDefaultConcurrency, "run-2");
  ASSERT_TRUE(second) << second.error().Text();
  // Indexing with a tag that was never logged creates an empty entry, so this holds just when the
  // second adapter was not called.
  EXPECT_TRUE(rteFetchCounts(log_)["second"].empty());
  // The runs have different ids, so equal tokens also show that the run id does not enter the
  // published dataset.
  EXPECT_EQ(second->Finalized.Result.ReadyToken, first->Finalized.Result.ReadyToken);
  expectCompleteDataset(**rt, *second);
}

TEST_F(RuntimeE2ETest, RunKilledInTheMessageStageResumesWithoutRefetchingStoredObjects) {
  std::set<std::string> messageIDs;
  for (const RteObject& object : rteMessages()) messageIDs.insert(rteWorkItemID(object));
  // With two fetches at a time and 60 ms for each, twelve messages take at least 360 ms. The fifth
  // can start after about 120 ms, when at least three have been answered, which leaves some 240 ms
  // in which to kill the run.
  constexpr int kMessageConcurrency = 2;

  // The fork comes before this process opens the store, so the child's handles are its own and end
  // with it. The two share only the paths of the store and the log.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The doomed run: slow message fetches so the parent can kill it mid-stage.
    auto rt = RteRuntime::Open(root_);
    // The child leaves through _exit, which skips the test framework and the fixture's teardown;
    // both belong to the parent. Exit status 2 means that the store did not open, 3 that the run
    // failed and 0 that it completed.
    if (!rt) {
      std::fprintf(stderr, "child open: %s\n", rt.error().Text().c_str());
      ::_exit(2);
    }
    auto run = rteRunDownload(**rt, adapter("killed", std::chrono::milliseconds(60)), kMessageConcurrency, "run-1");
    if (!run) std::fprintf(stderr, "child run: %s\n", run.error().Text().c_str());
    ::_exit(run ? 0 : 3);
  }

  // Kill once a few message fetches have happened.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int messageFetches = 0;
  // The deadline bounds only the wait. When it passes, the child is still killed and reaped, and
  // the check on the number of fetches fails afterwards.
  while (std::chrono::steady_clock::now() < deadline) {
    // The whole log is read again on each pass, so the count starts from zero; otherwise earlier
    // fetches would be added twice.
    messageFetches = 0;
    const auto counts = rteFetchCounts(log_);
    if (const auto killed = counts.find("killed"); killed != counts.end()) {
      for (const auto& [id, count] : killed->second) {
        // Conversation fetches carry the same tag, so they are left out by id; counting them could
        // bring the kill forward into the first stage.
        if (messageIDs.contains(id)) messageFetches += count;
      }
    }
    if (messageFetches >= 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that ended by itself before the signal shows an exit status here instead, and the rest
  // of the test would then prove nothing about resuming.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child was not killed mid-run; exit status " << WEXITSTATUS(status);
  ASSERT_GE(messageFetches, 5);
  // One manifest present and the other absent places the kill after the conversation stage and
  // before the message stage was finalised.
  ASSERT_TRUE(fs::exists(root_ + "/runs/req-e2e__conversation_snapshot/stage_manifest.json"));
  ASSERT_FALSE(fs::exists(root_ + "/runs/req-e2e__message_shard/stage_manifest.json"));

  // What the killed run had stored when it died.
  std::set<std::string> storedBeforeKill;
  // Files are looked up directly on disk, before the store is opened again, so the record shows
  // what the killed run left and not what the resumed one adds.
  for (const RteObject& object : rteConversations()) {
    ASSERT_TRUE(fs::exists(root_ + "/" + oc::ObjectRelativePath(object.Key).value()));
  }
  for (const RteObject& object : rteMessages()) {
    if (fs::exists(root_ + "/" + oc::ObjectRelativePath(object.Key).value())) {
      storedBeforeKill.insert(rteWorkItemID(object));
    }
  }
  ASSERT_FALSE(storedBeforeKill.empty());
  // Some messages must be stored and some missing, or one branch of the last loop would never run.
  ASSERT_LT(storedBeforeKill.size(), messageIDs.size());

  auto rt = RteRuntime::Open(root_);
  ASSERT_TRUE(rt) << rt.error().Text();
  // The same plan and job ids are used with a new run id and no delay, so this run works on what
  // the killed one left behind.
  auto resumed = rteRunDownload(**rt, adapter("resumed"), kMessageConcurrency, "run-2");
  ASSERT_TRUE(resumed) << resumed.error().Text();
  expectCompleteDataset(**rt, *resumed);

  auto fetches = rteFetchCounts(log_);
  // The log spans both processes, but counts are kept by tag, so a message fetched once by each
  // run does not fail this check.
  for (const auto& [id, count] : fetches["killed"]) EXPECT_EQ(count, 1) << "fetched twice by one run: " << id;
  for (const RteObject& object : rteConversations()) {
    EXPECT_FALSE(fetches["resumed"].contains(rteWorkItemID(object))) << object.Key.String();
  }
  for (const RteObject& object : rteMessages()) {
    const std::string id = rteWorkItemID(object);
    // What counts is whether the object was stored, not whether it was fetched. If the killed run
    // logged five messages but stored three, the resumed run must fetch the other nine, including
    // the two whose answers were lost.
    if (storedBeforeKill.contains(id)) {
      EXPECT_FALSE(fetches["resumed"].contains(id)) << "stored object fetched again: " << object.Key.String();
    } else {
      EXPECT_EQ(fetches["resumed"][id], 1) << "missing object not fetched exactly once: " << object.Key.String();
    }
  }
}

}  // namespace
}  // namespace sellbox::jobruntime
