// Tests of the download status: unknown requests, the launch before a plan, stages without a Ready dataset,
// a run gone between stage jobs, failed stages under a running launch, stage manifest faults and a committed Ready.
// Status opens the store itself, so StTestStore opens and closes its own store around each set-up step; stCommitReady
// seals a one-conversation, one-message-day plan and commits a Ready dataset over it, whole or partial.
#include "chatdownload/status.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "jobruntime/analysis_plan.hpp"
#include "jobruntime/dataset_manifest.hpp"
#include "objectcontract/objects.hpp"
#include "jobruntime/ready.hpp"
#include "chatdownload/ready/ready_builder.hpp"
#include "chatdownload/shared/request.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "jobruntime/ready_test_support.hpp"
#include "objectstore/lock.hpp"
#include "objectstore/storage.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::chatdownload {
namespace {

namespace fs = std::filesystem;
namespace dr = jobruntime;
namespace om = objectmodel;
namespace oc = objectcontract;
using namespace std::chrono_literals;

// Read as Unix seconds, 1'800'000'000 is 2027-01-15T08:00:00Z, so stT(5) is the same instant as
// the "2027-01-15T08:00:05Z" written into the stage files below. stT(0) is not the zero instant,
// which Status would take as the current time.
LaunchInstant stT(std::int64_t seconds) { return LaunchInstant{std::chrono::seconds(1'800'000'000 + seconds)}; }

// The files live under a temporary directory owned by the object, so each StTestStore starts with
// no requests. Set-up goes in either through the store's own calls inside with(), or as raw text
// through write() for records that a test wants to shape or damage itself.
class StTestStore {
 public:
  StTestStore() {
    root_ = base_ + "/store";
    // An empty body still opens and closes the store once, so every test starts from a root that
    // OpenRuntimeStorage has already handled. It goes through a void method because ASSERT macros
    // cannot be used directly in a constructor.
    with([](const dr::RuntimeStorage&) {});
  }
  const std::string& root() const { return root_; }

  // Status opens the store itself, so set-up opens and closes its own.
  void with(const std::function<void(const dr::RuntimeStorage&)>& body) const {
    auto opened = dr::OpenRuntimeStorage(root_, {});
    // A failed ASSERT returns only from the function it stands in. One that fails inside `body`
    // leaves the lambda, and the Close below still runs. The test is marked failed, but its later
    // statements go on executing.
    ASSERT_TRUE(opened) << opened.error().Text();
    body(*opened);
    ASSERT_TRUE(opened->Close());
  }
  void sealPlan() const {
    with([](const dr::RuntimeStorage& store) {
      auto plans = dr::NewAnalysisPlanStore(store.Objects, {});
      ASSERT_TRUE(plans);
      ASSERT_TRUE(plans->Seal(dr::ready_testing::Plan("req-1")));
    });
  }
  // Walks a launch through its states at spaced instants: accepted at `at` - 10s, running at `at`
  // - 5s, settled at `at`. For example, launch("L1", "running", stT(10)) records acceptance at
  // stT(0) and the move to running at stT(5). A "failed" launch goes there straight from accepted.
  void launch(std::string_view id, std::string_view status, LaunchInstant at, bool current = true,
              std::optional<om::RuntimeError> error = std::nullopt) const {
    with([&](const dr::RuntimeStorage& store) {
      const dr::Storage* st = &store.Control;
      ASSERT_TRUE(WriteLaunchState(*st, NewAcceptedLaunchState("req-1", id, at - 10s)));
      if (status == "running" || status == "ready") {
        // No process is started for this owner, and the record names host-other instead of
        // launchLocalHostname(). The tests expect such a launch to read as running.
        ASSERT_TRUE(TransitionLaunchState(st, "req-1", id, "running", 4242, "host-other", std::nullopt, at - 5s));
      }
      // Only this last step passes `error` on; given with "accepted" or "running" it has no
      // effect.
      if (status == "ready" || status == "failed") {
        ASSERT_TRUE(TransitionLaunchState(st, "req-1", id, status, 0, "", error, at));
      }
      // With `current` false the launch record exists but no pointer is written to it, which is
      // how a test leaves Status to choose among several launches.
      if (current) {
        ASSERT_TRUE(WriteCurrentLaunch(
            *st, CurrentLaunch{std::string(kCurrentLaunchSchemaVersion), "req-1", std::string(id), at}));
      }
    });
  }
  // Writes beneath the root without the store's own calls, so the text may be invalid JSON. The
  // temporary stream closes at the end of its statement, so the whole text is out before a
  // following Status call, and a second write to the same path replaces the first.
  void write(const std::string& rel, const std::string& text) const {
    const std::string path = root_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
  }
  // The folder name and downloadJobId must both be the request id, two underscores and the stage.
  // runId is fixed at run-7, which the tests look for in Result.RunID. An empty launchID stands
  // for a run without an async launch.
  void jobRecord(std::string_view stage, std::string_view status, std::string_view launchID,
                 std::string_view updatedAt) const {
    write("runs/req-1__" + std::string(stage) + "/job_record.json",
          R"({"schemaVersion":"download_job_record_v1","analysisRequestId":"req-1","downloadJobId":"req-1__)" +
              std::string(stage) + R"(","runId":"run-7","launchId":")" + std::string(launchID) +
              R"(","status":")" + std::string(status) + R"(","createdAt":"2027-01-15T07:00:00Z","updatedAt":")" +
              std::string(updatedAt) + R"("})");
  }
  // The counts stay at 2 of 2 succeeded whatever `status` says. The ratio of 0.25 does not follow
  // from them (0 failed of 2 would give 0), so a test that reads 0.25 back shows that it was taken
  // from "coverage" and not computed.
  void stageManifest(std::string_view stage, std::string_view status, std::string_view createdAt) const {
    write("runs/req-1__" + std::string(stage) + "/stage_manifest.json",
          R"({"schemaVersion":"download_stage_manifest_v1","stageId":")" + std::string(stage) + R"(","status":")" +
              std::string(status) +
              R"(","workItemCount":2,"succeededCount":2,"failedCount":0,)"
              R"("coverage":{"succeededCount":2,"failedCount":0,"objectCount":2,"failureRatio":0.25},)"
              R"("createdAt":")" + std::string(createdAt) + R"("})");
  }

 private:
  // Members are initialised in declaration order and base_ reads tmp_, so tmp_ has to stay first.
  strutil::ScopedTempDir tmp_{"sellbox-status"};
  std::string base_ = tmp_.str();
  std::string root_;
};

TEST(DownloadStatus, UnknownRequestIsNotFound) {
  StTestStore store;
  // An existing folder that holds no runtime store yet (a fresh --output-dir).
  const std::string bare = store.root() + "/bare";
  fs::create_directories(bare);
  // Three different situations must give one and the same answer: a path that does not exist, an
  // opened store that holds nothing for req-1, and a plain folder without a store.
  for (const std::string& root : {store.root() + "/absent", store.root(), bare}) {
    auto result = Status("req-1", root, stT(0));
    ASSERT_FALSE(result) << root;
    const errors::Structured* record = result.error().Find();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Message, "no download runtime found for analysisRequestId \"req-1\"");
    EXPECT_EQ(record->Reason, "not_found");
    EXPECT_EQ(record->Subreason, "unknown_analysis_request_id");
    EXPECT_EQ(errors::ExitCode(result.error()), 30);
  }
}

TEST(DownloadStatus, BeforeThePlanFollowsTheLaunch) {
  // No plan is sealed anywhere in this test, so there are no stages to report and the launch
  // record alone decides the status.
  StTestStore store;
  store.launch("L1", "accepted", stT(0));
  auto accepted = Status("req-1", store.root(), stT(1));
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ(accepted->Result.Status, "accepted");
  EXPECT_EQ(accepted->Result.RuntimeMode, "new_default");
  EXPECT_TRUE(accepted->Stages.empty());

  store.with([](const dr::RuntimeStorage& s) {
    ASSERT_TRUE(TransitionLaunchState(&s.Control, "req-1", "L1", "running", 9, "host-other", std::nullopt, stT(2)));
  });
  EXPECT_EQ(Status("req-1", store.root(), stT(3))->Result.Status, "running");

  store.with([](const dr::RuntimeStorage& s) {
    ASSERT_TRUE(TransitionLaunchState(&s.Control, "req-1", "L1", "ready", 0, "", std::nullopt, stT(4)));
  });
  // A launch can only be ready after its plan was sealed, so ready without a plan is a
  // contradiction in the store. It comes back as an error, not as a "ready" status.
  auto ready = Status("req-1", store.root(), stT(5));
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().Text(), "async launch is ready but no sealed analysis plan exists");
}

TEST(DownloadStatus, LaunchProjectionErrors) {
  StTestStore store;
  // Two failed launches, neither current: the later one is reported.
  store.launch("L1", "failed", stT(100), false, om::RuntimeError{"source_transport_unavailable", "", true});
  // L2 is written second but is older: it failed at stT(50), L1 at stT(100). Neither the order of
  // writing nor the higher id may therefore decide which failure is shown.
  store.launch("L2", "failed", stT(50), false, om::RuntimeError{"object_commit_failed", "", false});
  auto failed = Status("req-1", store.root(), stT(200));
  ASSERT_TRUE(failed) << failed.error().Text();
  EXPECT_EQ(failed->Result.Status, "failed");
  ASSERT_TRUE(failed->Result.Error);
  EXPECT_EQ(failed->Result.Error->Code, "source_transport_unavailable");

  store.with([](const dr::RuntimeStorage& s) {
    // L1 and L2 are still in the store, yet a current pointer to an absent launch must not fall
    // back to them.
    ASSERT_TRUE(WriteCurrentLaunch(s.Control,
                                   CurrentLaunch{std::string(kCurrentLaunchSchemaVersion), "req-1", "L9", stT(1)}));
  });
  auto missing = Status("req-1", store.root(), stT(200));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "async current launch points to missing launch \"L9\"");
}

TEST(DownloadStatus, StagesWithoutReadyDataset) {
  StTestStore store;
  store.sealPlan();
  // With a plan but no launch, job record or manifest, the stages come from the plan itself and
  // read accepted, and so does the request.
  auto fresh = Status("req-1", store.root(), stT(0));
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(fresh->Result.Status, "accepted");
  ASSERT_EQ(fresh->Stages.size(), 2u);
  EXPECT_EQ(fresh->Stages[0].StageID, "conversation_snapshot");
  EXPECT_EQ(fresh->Stages[1].StageID, "message_shard");
  EXPECT_EQ(fresh->Stages[1].Status, "accepted");

  store.launch("L1", "running", stT(10));
  // The running launch alone lifts the request from accepted to running, before any stage has a
  // job record.
  EXPECT_EQ(Status("req-1", store.root(), stT(20))->Result.Status, "running");

  // Both stages done but nothing committed yet.
  store.stageManifest("conversation_snapshot", "ready", "2027-01-15T08:00:05Z");
  store.stageManifest("message_shard", "ready", "2027-01-15T08:00:05Z");
  store.jobRecord("conversation_snapshot", "ready", "L1", "2027-01-15T08:00:05Z");
  auto done = Status("req-1", store.root(), stT(20));
  ASSERT_TRUE(done) << done.error().Text();
  // Two ready stages do not make the request ready: that takes a committed dataset, so the answer
  // stays running.
  EXPECT_EQ(done->Result.Status, "running");
  // The conversation stage's job record is the only one so far, so the run id comes from there.
  EXPECT_EQ(done->Result.RunID, "run-7");
  EXPECT_EQ(done->Stages[0].SucceededCount, 2);
  EXPECT_DOUBLE_EQ(done->Stages[0].FailureRatio, 0.25);

  // A newer running job record hides the old manifest.
  store.jobRecord("message_shard", "running", "L1", "2027-01-15T08:00:09Z");
  // The record was updated at 08:00:09, after the manifest of 08:00:05, so the manifest's 2 work
  // items must not show and the count is 0. No job lock was written, so nothing names an owner
  // that is gone and "running" stands.
  auto rerun = Status("req-1", store.root(), stT(20));
  ASSERT_TRUE(rerun);
  EXPECT_EQ(rerun->Stages[1].Status, "running");
  EXPECT_EQ(rerun->Stages[1].WorkItemCount, 0);
  EXPECT_EQ(rerun->Stages[1].LaunchID, "L1");

  // The launch running that stage failed: the failure is its error.
  store.with([](const dr::RuntimeStorage& s) {
    // The stage's running record carries launch id L1, the launch that fails here. That match lets
    // the launch's error settle the request.
    ASSERT_TRUE(TransitionLaunchState(&s.Control, "req-1", "L1", "failed", 0, "",
                                      om::RuntimeError{"source_transport_unavailable", "", true}, stT(15)));
  });
  auto failed = Status("req-1", store.root(), stT(20));
  ASSERT_TRUE(failed) << failed.error().Text();
  EXPECT_EQ(failed->Result.Status, "failed");
  ASSERT_TRUE(failed->Result.Error);
  EXPECT_EQ(failed->Result.Error->Code, "source_transport_unavailable");

  // A job record of another launch keeps the stage's own view.
  store.jobRecord("message_shard", "running", "L0", "2027-01-15T08:00:09Z");
  // The failed launch is still L1, but the running job now names L0, so the failure of L1 says
  // nothing about it.
  EXPECT_EQ(Status("req-1", store.root(), stT(20))->Result.Status, "running");

  // The newer running record would hide this manifest's contents, but the file is still read, and
  // one that does not parse fails the whole status call.
  store.write("runs/req-1__message_shard/stage_manifest.json", "{not json");
  auto broken = Status("req-1", store.root(), stT(20));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("read stage_manifest for stage message_shard: ")) << broken.error().Text();
}

// Between two stages' jobs, and after the last until the dataset is
// published, no job lock names the run: the run's own lock does.
TEST(DownloadStatus, ARunGoneWhileNoStageJobRunsReadsStopped) {
  // Produces a pid whose process has certainly ended. The child leaves through _exit so that it
  // runs none of the parent's exit handlers, and waitpid reaps it, because an unreaped child would
  // still hold its pid and could look alive.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // The cast gives the lock stamp nanosecond precision whatever the system clock's own tick is.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // `pid` matters only when `lock` is true; otherwise no lock file is written.
  struct Case {
    const char* name;
    bool lock;
    std::int64_t pid;
    bool allStagesDone;
    const char* status;
  };
  // Only a lock whose owner is gone turns the answer to failed. Without a lock there is no
  // evidence that the run ended, so the first case stays running. The last case shows that having
  // all stages done does not change this while the dataset is unpublished.
  const Case cases[] = {
      {"between stages, no run lock", false, 0, false, "running"},
      {"between stages, owner alive", true, ::getpid(), false, "running"},
      {"between stages, owner gone", true, child, false, "failed"},
      {"publishing, owner gone", true, child, true, "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so that no lock or manifest carries over from the case before.
    StTestStore store;
    store.sealPlan();
    store.stageManifest("conversation_snapshot", "ready", "2027-01-15T08:00:05Z");
    // The empty launch id, with no launch written either, leaves the run lock as the only thing
    // that can tell whether the run still lives.
    store.jobRecord("conversation_snapshot", "ready", "", "2027-01-15T08:00:05Z");
    if (c.allStagesDone) store.stageManifest("message_shard", "ready", "2027-01-15T08:00:06Z");
    if (c.lock) {
      // A pid means something only on its own host, so the lock names this machine. The lock id
      // req-1__run is also the stem of the file name below.
      objectstore::LockMetadata owner{std::string(objectstore::kLockSchemaVersion), "id-1", "req-1__run", "runner",
                                      launchLocalHostname(), c.pid, now};
      auto bytes = objectstore::MarshalLockMetadata(owner);
      ASSERT_TRUE(bytes);
      store.write("locks/req-1__run.lock", *bytes);
    }
    auto got = Status("req-1", store.root(), stT(20));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Result.Status, c.status);
    // The string_view makes this a comparison of text; two `const char*` would be compared by
    // address.
    if (std::string_view(c.status) == "failed") {
      ASSERT_TRUE(got->Result.Error);
      EXPECT_EQ(got->Result.Error->Code, kDownloadRunStoppedCode);
      EXPECT_TRUE(got->Result.Error->Retryable);
    }
  }
}

TEST(DownloadStatus, AStageFailedUnderARunningLaunchIsNoOutcomeYet) {
  StTestStore store;
  store.sealPlan();
  store.stageManifest("conversation_snapshot", "ready", "2027-01-15T08:00:05Z");
  store.stageManifest("message_shard", "failed", "2027-01-15T08:00:06Z");
  // This record names L1 before any such launch exists, so the first check sees a failed stage
  // with no launch behind it, and adding the launch later changes only that one fact.
  store.jobRecord("message_shard", "failed", "L1", "2027-01-15T08:00:06Z");
  // With no launch (a blocking run), a failed stage is the answer.
  EXPECT_EQ(Status("req-1", store.root(), stT(20))->Result.Status, "failed");

  // Between a stage's first attempt and its retry, the worker still runs.
  store.launch("L1", "running", stT(10));
  auto between = Status("req-1", store.root(), stT(20));
  ASSERT_TRUE(between) << between.error().Text();
  EXPECT_EQ(between->Result.Status, "running");
  EXPECT_FALSE(between->Result.Error);
  // Only the request's status is held back: the stage itself still shows its failed attempt.
  EXPECT_EQ(between->Stages[1].Status, "failed");

  store.with([](const dr::RuntimeStorage& s) {
    // Once the launch has failed too, no retry can follow under it, and the stage's failure
    // becomes the outcome.
    ASSERT_TRUE(TransitionLaunchState(&s.Control, "req-1", "L1", "failed", 0, "",
                                      om::RuntimeError{"adapter_failed", "adapter failed", false}, stT(15)));
  });
  auto settled = Status("req-1", store.root(), stT(20));
  ASSERT_TRUE(settled) << settled.error().Text();
  EXPECT_EQ(settled->Result.Status, "failed");
}

constexpr std::string_view kStConv = "conversation/ulvo/1001/20240501_20240502";
constexpr std::string_view kStMsg = "message/ulvo/1001/20240501";

// Dereferences the parse result unchecked, so the text must be a valid key, as the two constants
// above are.
oc::LogicalKey stKey(std::string_view text) { return *oc::ParseLogicalKey(text); }

// Seals a one-conversation, one-message-day plan and commits a Ready dataset
// covering both objects, or only the conversation when `partial`.
void stCommitReady(const StTestStore& store, bool partial) {
  store.with([&](const dr::RuntimeStorage& s) {
    const std::string start = "2024-05-01T00:00:00+08:00";
    // Range ends are exclusive while the days in a key are inclusive: 20240501_20240502 runs up to
    // 2024-05-03T00:00, and the single day 20240501 up to 2024-05-02T00:00. The objects built
    // below repeat these scopes and ranges.
    const dr::AnalysisPlan plan{1,
                                "req-1",
                                {{stKey(kStConv), {start, "2024-05-03T00:00:00+08:00"}, std::nullopt},
                                 {stKey(kStMsg), {start, "2024-05-02T00:00:00+08:00"}, std::nullopt}}};
    auto plans = dr::NewAnalysisPlanStore(s.Objects, {});
    ASSERT_TRUE(plans);
    auto sealed = plans->Seal(plan);
    ASSERT_TRUE(sealed) << sealed.error().Text();
    auto conv = oc::MarshalCanonicalConversationObject(
        {1, stKey(kStConv).Scope(), {start, "2024-05-03T00:00:00+08:00"}, R"([{"conversationId":"A"}])"});
    auto msg = oc::MarshalCanonicalMessageObject(
        {1, stKey(kStMsg).Scope(), {start, "2024-05-02T00:00:00+08:00"},
         R"([{"conversationId":"A","messages":[{"messageId":"m1","sentAt":"2024-05-01T08:00:00+08:00","senderZelId":"x","text":"t"}]}])"});
    ASSERT_TRUE(conv && msg);
    om::FinalizeCapture capture;
    std::vector<std::pair<std::string_view, std::string>> objects{{kStConv, *conv}};
    if (!partial) objects.emplace_back(kStMsg, *msg);
    for (const auto& [key, bytes] : objects) {
      // The same checksum goes into the item and into ObjectChecksums under the same key, and it
      // is computed from the very bytes that Reader returns.
      const std::string sum = dr::ChecksumBytes(bytes);
      capture.Items.push_back(
          {stKey(key), static_cast<std::int64_t>(bytes.size()), sum, "2024-05-02T10:00:00+08:00"});
      capture.ObjectChecksums[std::string(key)] = sum;
    }
    // Captures `objects` by value, so the reader owns its bytes. A key outside the capture gives
    // an error, which in a partial build includes the message key.
    capture.Reader = [objects](const oc::LogicalKey& key) -> std::expected<std::string, errors::Error> {
      for (const auto& [k, bytes] : objects) {
        if (k == key.String()) return bytes;
      }
      return std::unexpected(errors::New("no such object"));
    };
    Request req;
    req.AnalysisRequestID = "req-1";
    req.Scope = {"ulvo", {"1001"}};
    // The requested day in Asia/Shanghai begins at the plan's `start`, 2024-05-01T00:00:00+08:00.
    req.TimeRange = {"2024-05-01", "2024-05-01", "Asia/Shanghai"};
    req.Include = {true, true};
    req.PolicyProfile = "messageShardInteractive";
    // Holds pointers to the sealed plan, the capture and the request, so all three must outlive
    // the BuildReady call.
    ReadyBuildInput input{&*sealed, &capture, &req, {}, {}};
    std::set<std::string> skipped;
    // The absent message object has to be declared twice: as a failed key for BuildReady and as a
    // skipped key for BuildDatasetManifest.
    if (partial) {
      input.FailedKeys[std::string(kStMsg)] = true;
      skipped.insert(std::string(kStMsg));
    }
    auto built = BuildReady(input);
    ASSERT_TRUE(built) << built.error().Text();
    auto manifest = dr::BuildDatasetManifest(*sealed, &capture, built->Artifacts, skipped);
    ASSERT_TRUE(manifest) << manifest.error().Text();
    auto publisher = dr::NewReadyPublisher(s.Objects);
    ASSERT_TRUE(publisher);
    // The manifest was built over these same artifacts, so the two are published together.
    auto published = publisher->Publish(*manifest, built->Artifacts);
    ASSERT_TRUE(published) << published.error().Text();
  });
}

// What each damage to a stage manifest makes of the status, exactly.
TEST(DownloadStatus, StageManifestReadingAndFaults) {
  StTestStore store;
  store.sealPlan();
  const std::string rel = "runs/req-1__conversation_snapshot/stage_manifest.json";
  // Faults found while decoding carry this long prefix with the file's path. The loop shortens it
  // to "@", so a fault without "@" comes from a check made after the JSON was decoded.
  const std::string decode = "read stage_manifest for stage conversation_snapshot: decode runtime JSON " +
                             store.root() + "/" + rel + ": ";
  const std::string head = R"({"schemaVersion":"download_stage_manifest_v1","status":"ready",)";
  struct Case {
    std::string file;
    std::string fault;      // "" when it reads
    std::int64_t items = 0;  // then its work item count
    double ratio = 0;        // and failure ratio
  };
  // The reader is lenient in places and strict in others. Unknown members are ignored at the top
  // level ("extra") and in coverage ("more"), but refused inside "error" ("zz"). "COVERAGE"
  // matches whatever its case, and null leaves the zero value. A repeated key is an error, and so
  // is 3.0 for an integer field although its value is whole.
  const Case cases[] = {
      {head + R"("workItemCount":3,"extra":{"x":[1]},"COVERAGE":{"failureRatio":0.5,"more":1}})", "", 3, 0.5},
      {head + R"("workItemCount":3,"workItemCount":4})", R"(@invalid object contract: invalid JSON: duplicate object key "workItemCount")"},
      {head + R"("workItemCount":null,"coverage":null,"error":null})", "", 0, 0},
      {head + R"("workItemCount":"3"})", R"(@json: cannot unmarshal string into field "workItemCount" of type int64)"},
      {head + R"("workItemCount":3.0})", R"(@json: cannot unmarshal number 3.0 into field "workItemCount" of type int64)"},
      {head + R"("coverage":[]})", "read stage_manifest for stage conversation_snapshot: stage manifest coverage is not an object"},
      {head + R"("coverage":{"failureRatio":"x"}})", "read stage_manifest for stage conversation_snapshot: stage manifest failureRatio is not a number"},
      {head + R"("error":5})", "@json: cannot unmarshal number into a record"},
      {head + R"("error":{"code":"c","retryable":"x"}})", R"(@json: cannot unmarshal string into field "retryable" of type bool)"},
      {head + R"("createdAt":"soon"})", R"(read stage_manifest for stage conversation_snapshot: parsing time "soon" as RFC 3339: invalid format)"},
      {head + R"("error":{"code":"c","zz":1}})", R"(@json: unknown field "zz")"},
      {"[]", "@json: cannot unmarshal array into record"},
  };
  for (const Case& c : cases) {
    store.write(rel, c.file);
    auto got = Status("req-1", store.root(), stT(20));
    if (c.fault.empty()) {
      ASSERT_TRUE(got) << c.file << ": " << got.error().Text();
      EXPECT_EQ(got->Stages[0].WorkItemCount, c.items) << c.file;
      EXPECT_DOUBLE_EQ(got->Stages[0].FailureRatio, c.ratio) << c.file;
    } else {
      ASSERT_FALSE(got) << c.file;
      std::string text = got.error().Text();
      if (text.starts_with(decode)) text = "@" + text.substr(decode.size());
      EXPECT_EQ(text, c.fault) << c.file;
    }
  }
}

TEST(DownloadStatus, AStageWithFailedItemsNamesTheCauseItsFailureFilesKept) {
  StTestStore store;
  store.sealPlan();
  const std::string job = "req-1__conversation_snapshot";
  // An empty `cause` leaves the member out of the file altogether instead of writing an empty
  // string.
  const auto failure = [&](const std::string& id, const std::string& cause) {
    store.write("staging/" + job + "/failures/" + id + ".json",
                R"({"schemaVersion":"download_work_failure_v1","analysisRequestId":"req-1","downloadJobId":")" + job +
                    R"(","stageId":"conversation_snapshot","workItemId":")" + id +
                    R"(","error":{"code":"adapter_failed","message":"adapter failed","retryable":false},)"
                    R"("createdAt":"2027-01-15T07:00:00Z")" +
                    (cause.empty() ? std::string() : R"(,"cause":")" + cause + R"(")") + "}");
  };
  // `failed` is set apart from the number of ids, so a case can list a failure reference while
  // claiming that no item failed.
  const auto manifest = [&](std::int64_t failed, const std::vector<std::string>& ids) {
    std::string refs;
    for (const std::string& id : ids) {
      refs += std::string(refs.empty() ? "" : ",") + R"({"workItemId":")" + id + R"(","code":"adapter_failed"})";
    }
    store.write("runs/" + job + "/stage_manifest.json",
                R"({"schemaVersion":"download_stage_manifest_v1","downloadJobId":")" + job +
                    R"(","stageId":"conversation_snapshot","status":"partial_ready","workItemCount":40,)"
                    R"("succeededCount":0,"failedCount":)" + std::to_string(failed) + R"(,"failures":[)" + refs +
                    R"(],"createdAt":"2027-01-15T07:00:00Z"})");
  };
  store.write("staging/" + job + "/failures/w0.json", "{damaged");
  failure("w1", "");
  failure("w2", "invalid parameter msgStartTime");
  failure("w3", "a later cause");
  // Sixteen references to a file that is never written, then w2 in 17th place. Its cause must stay
  // unseen, so references to absent files use up the probe limit too.
  std::vector<std::string> many(16, "w-missing");
  many.push_back("w2");
  struct Case {
    const char* name;
    std::int64_t failed;
    std::vector<std::string> ids;
    std::string want;
  };
  // In the first case w0 does not parse and w1 has no cause, so both are passed over; w2 supplies
  // the answer and w3 is not used. Damaged or absent failure files never make the status call
  // fail.
  const Case cases[] = {
      {"damaged, bare, then kept", 3, {"w0", "w1", "w2", "w3"}, "invalid parameter msgStartTime"},
      {"no failed items", 0, {"w2"}, ""},
      {"only files without a cause", 2, {"w0", "w1", "w-missing"}, ""},
      {"kept past the probe limit", 17, many, ""},
  };
  // Each turn replaces only the stage manifest; the failure files written above serve every case.
  for (const Case& c : cases) {
    manifest(c.failed, c.ids);
    auto got = Status("req-1", store.root(), stT(20));
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->Stages[0].Cause, c.want) << c.name;
  }
}

TEST(DownloadStatus, CommittedReadyDataset) {
  for (bool partial : {false, true}) {
    StTestStore store;
    stCommitReady(store, partial);
    store.jobRecord("conversation_snapshot", "ready", "L1", "2027-01-15T08:00:05Z");
    store.stageManifest("conversation_snapshot", "ready", "2027-01-15T08:00:05Z");
    // In the partial round the message stage is failed as well, yet the answer must be
    // partial_ready: with no stage running, the committed dataset outranks a failed stage.
    store.stageManifest("message_shard", partial ? "failed" : "ready", "2027-01-15T08:00:05Z");
    auto result = Status("req-1", store.root(), stT(20));
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(result->Result.Status, partial ? "partial_ready" : "ready");
    EXPECT_EQ(result->Result.ReadyManifestRef, "ready/req-1/dataset_manifest.json");
    EXPECT_TRUE(result->Result.ReadyToken.starts_with("sha256:"));
    EXPECT_EQ(result->Result.RunID, "run-7");
    EXPECT_EQ(result->Stages.size(), 2u);
    if (!partial) continue;

    // Still progressing under a launch that has failed: the launch's error.
    store.launch("L1", "failed", stT(10), true, om::RuntimeError{"source_transport_unavailable", "", true});
    // The update at 08:00:09 is later than the manifest's 08:00:05, so the stage counts as running
    // again, and under L1, the launch that has failed.
    store.jobRecord("message_shard", "running", "L1", "2027-01-15T08:00:09Z");
    auto failed = Status("req-1", store.root(), stT(20));
    ASSERT_TRUE(failed) << failed.error().Text();
    EXPECT_EQ(failed->Result.Status, "failed");
    ASSERT_TRUE(failed->Result.Error);
    EXPECT_EQ(failed->Result.Error->Code, "source_transport_unavailable");
    // The dataset is still committed, but a failed answer must not hand out its token.
    EXPECT_TRUE(failed->Result.ReadyToken.empty());
  }
}

}  // namespace
}  // namespace sellbox::chatdownload
