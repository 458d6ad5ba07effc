// Pins collect run execution: the first run stores and binds the member list, a resumption proves the same store, a
// run of ready datasets publishes the final manifest only when every dataset is proved, and dataset failures are
// recorded while the loop goes on. SarunExecTest is a WorkspaceTest that builds plan and manifest entries per case;
// SarunFakeInvoker answers the member list one page per call, built by a function a test can change between calls.
#include "storeengine/collect/run_executor.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include "storeengine/atomic_files.hpp"
#include "storeengine/shared/collect_manifest_verify.hpp"
#include "storeengine/plans/execution_plan.hpp"
#include "storeengine/sources/source_request.hpp"
#include "ctx/context.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "storeengine/test_support.hpp"

namespace sellbox::storeengine {
namespace {

namespace fs = std::filesystem;
namespace chr = std::chrono;

// Lower case on purpose: cases that answer with 64 times "A" differ from it in case only, and
// those with "b" or "c" are truly different hashes.
const std::string kSarunHash = std::string(64, 'a');

// The second member is not the own one, so a reader that took any id or the last id would return
// "900". The id is pasted in unescaped, which one case below uses to add another member.
std::string sarunMembers(const std::string& zelID) {
  return R"({"success":true,"data":{"list":[{"self":true,"zelId":")" + zelID +
         R"("},{"self":false,"zelId":"900"}]}})";
}

// Shortens an error to "reason/subreason" for comparison. An error without a structured part, such
// as one from errors::New, gives "?".
std::string sarunWhy(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  return s == nullptr ? "?" : s->Reason + "/" + s->Subreason;
}

// The member list as the runtime answers it: one page per call, built by
// `answer` so a test can change the store or the command between calls.
class SarunFakeInvoker : public LocalStoreAnalyticsSourceInvoker {
 public:
  std::expected<LocalStoreAnalyticsSourcePage, errors::Error> Invoke(
      const ctx::Context&, const LocalStoreAnalyticsSourceRequest& request) override {
    // Recorded before any answer is chosen, so refused and failing calls count too.
    requests.push_back(request);
    if (request.Dataset != "source_identity") {
      auto handler = datasets.find(request.Dataset);
      // A dataset without a handler gets an error, so a call the test did not plan for shows up as
      // a dataset failure.
      if (handler == datasets.end()) return std::unexpected(errors::New("unexpected dataset " + request.Dataset));
      return handler->second(request);
    }
    // Affects identity calls only; collected datasets fail through their own handlers. An empty
    // error counts as no failure.
    if (failure) return std::unexpected(failure);
    return storetest::SourcePage(sarunMembers(zelID), commandPath, schemaHash);
  }
  std::string zelID = "42";
  std::string commandPath = "ulvo.member.list";
  std::string schemaHash = kSarunHash;
  errors::Error failure;
  // Answers of the collected datasets, by dataset id.
  std::map<std::string, std::function<std::expected<LocalStoreAnalyticsSourcePage, errors::Error>(
                            const LocalStoreAnalyticsSourceRequest&)>>
      datasets;
  std::vector<LocalStoreAnalyticsSourceRequest> requests;

  // Lists the dataset calls in the order made. The identity call is left out because every run
  // that gets that far makes one.
  [[nodiscard]] std::vector<std::string> DatasetsAsked() const {
    std::vector<std::string> out;
    for (const auto& r : requests) {
      if (r.Dataset != "source_identity") out.push_back(r.Dataset);
    }
    return out;
  }
};

class SarunExecTest : public storetest::WorkspaceTest {
 protected:
  // Called again by table tests: starts each case from a fresh run.
  void SetUp() override {
    // Cleared before the base SetUp because a repeated call would otherwise keep the datasets, the
    // incremental base and the bound identity of the case before.
    run_ = {};
    deps_ = {};
    WorkspaceTest::SetUp();
    fs::create_directories(base_ / "ws" / "runs" / "r1");
    run_.Workspace = workspace_;
    run_.Plan.RunID = "r1";
    run_.Plan.SyncMode = "full";
    run_.Plan.CompletionPolicy = "wait";
    run_.Plan.WaitTimeout = "10m0s";
    run_.Plan.WorkspaceBinding.RunDir = "runs/r1";
    run_.Plan.IdentityAdapter = localStoreAnalyticsFixedIdentityAdapter();
    run_.Manifest.Schema = std::string(localStoreAnalyticsManifestSchema);
    run_.Manifest.RunID = "r1";
    run_.Manifest.SyncMode = "full";
    run_.Manifest.Status = "planned";
    run_.Manifest.WorkspaceBinding.RunDir = "runs/r1";
    // The run starts on its working manifest. A test can tell a published run by these two paths,
    // which then name manifest.json.
    run_.ManifestPath = (fs::path(run_.Workspace.Root) / "runs/r1/manifest.partial.json").string();
    run_.ManifestRelativePath = "runs/r1/manifest.partial.json";

    invoker_ = std::make_shared<SarunFakeInvoker>();
    deps_.SourceInvoker = invoker_;
    // Every reading is one second later than the last, so two fields with equal times must come
    // from one reading.
    deps_.Now = [this] { return now_ += chr::seconds{1}; };
  }

  // A snapshot dataset in the plan and, still to collect, in the manifest;
  // its manifest entry is returned for the caller to adjust.
  LocalStoreAnalyticsDatasetManifest& AddSnapshotDataset(const std::string& id,
                                                         std::vector<LocalStoreAnalyticsSourceAdapter> adapters = {}) {
    LocalStoreAnalyticsPlanDataset planned;
    planned.Dataset = id;
    planned.DataShape = "snapshot";
    planned.FetchMode = "snapshot_refresh";
    planned.ApplyMode = "replace_snapshot";
    planned.EffectiveFetchWindow.EndDate = "2026-12-01";
    planned.SourceAdapters = std::move(adapters);
    planned.Status = "planned";
    // Plan and manifest grow together and in the same order, which the executor requires because
    // it pairs them by index.
    run_.Plan.Datasets.push_back(planned);
    LocalStoreAnalyticsDatasetManifest entry;
    entry.Dataset = id;
    entry.DataShape = "snapshot";
    entry.ApplyMode = "replace_snapshot";
    entry.EffectiveFetchWindow.EndDate = "2026-12-01";
    entry.Status = "planned";
    entry.StopReason = "planned";
    run_.Manifest.Datasets.push_back(entry);
    // The reference points into a vector that the next added dataset may reallocate, so it must be
    // used before another one is added.
    return run_.Manifest.Datasets.back();
  }

  // A dataset the plan and the manifest agree on, already collected.
  void AddReadyDataset(const std::string& id) {
    LocalStoreAnalyticsDatasetManifest& entry = AddSnapshotDataset(id);
    // Status and both flags are set together: the status makes the loop skip the dataset, and the
    // flags are what the final check asks for besides.
    entry.Status = "ready";
    entry.TaskComplete = true;
    entry.SourceComplete = true;
    entry.StopReason = "exhausted";
  }

  // A dataset still to collect through one plain source adapter.
  void AddOpenDataset(const std::string& id, std::optional<LocalStoreAnalyticsAsyncAdapter> async = std::nullopt) {
    LocalStoreAnalyticsSourceAdapter adapter;
    adapter.Name = id + "_source";
    adapter.Role = "primary";
    // For the id "probe_a" this gives "ulvo.probe.probe_a", so each dataset has a command of its
    // own.
    adapter.CandidatePaths = {"ulvo.probe." + id};
    adapter.StaticParams = jsonstrict::Value::object();
    adapter.Async = std::move(async);
    AddSnapshotDataset(id, {adapter});
  }

  // The state a first run leaves: the member list of `zelID` stored and
  // bound by the manifest.
  void PersistIdentity(LocalStoreAnalyticsManifest& manifest, const std::string& runDir, const std::string& zelID) {
    const std::string rel = runDir + "/raw/identity/member_list.json";
    // Written by the same writer as in a real run, so the returned reference fits the stored bytes
    // and passes the integrity check until a test changes the file.
    auto ref = writeLocalStoreAnalyticsBytesAtomic((fs::path(run_.Workspace.Root) / rel).string(), sarunMembers(zelID));
    // A failed assertion leaves only this helper, not the calling test; the macro also requires
    // the helper to return void.
    ASSERT_TRUE(ref.has_value()) << ref.error().Text();
    ref->Path = rel;
    manifest.SourceIdentityFile = *ref;
    manifest.SourceIdentityPath = rel;
  }

  // An incremental base run of the store `zelID`.
  void AddBase(const std::string& zelID) {
    LocalStoreAnalyticsManifest base;
    base.Schema = std::string(localStoreAnalyticsManifestSchema);
    base.RunID = "r0";
    base.Status = "ready";
    // The base lives in a run directory of its own, so its member list never counts as one stored
    // by the run under test.
    base.WorkspaceBinding.RunDir = "runs/r0";
    PersistIdentity(base, "runs/r0", zelID);
    const std::string path = (fs::path(run_.Workspace.Root) / "runs/r0/manifest.json").string();
    auto written = writeLocalStoreAnalyticsJSONAtomic(path, localStoreAnalyticsManifestJSON(base));
    ASSERT_TRUE(written.has_value()) << written.error().Text();
    // The hash comes from the manifest just written, so the reference in the plan matches the
    // file.
    run_.Plan.Base = LocalStoreAnalyticsBaseReference{"r0", "runs/r0/manifest.json", written->SHA256};
  }

  jsonstrict::Value ReadJSON(const std::string& rel) {
    auto decoded = jsonstrict::Decode(strutil::ReadTestFile(fs::path(run_.Workspace.Root) / rel));
    // An expectation rather than an assertion because the function returns a value. On failure it
    // reports the file and hands back an empty value.
    EXPECT_TRUE(decoded.has_value()) << rel;
    return decoded ? *decoded : jsonstrict::Value();
  }
  bool Exists(const std::string& rel) { return fs::exists(fs::path(run_.Workspace.Root) / rel); }

  LocalStoreAnalyticsCollectRun run_;
  // The concrete type is kept beside the base pointer in deps_, so a test can change the answers
  // and read the recorded requests of the same object.
  std::shared_ptr<SarunFakeInvoker> invoker_;
  LocalStoreAnalyticsPlannerDeps deps_;
  // SetUp does not reset this, so time keeps rising across the cases of a table test.
  chr::system_clock::time_point now_{chr::seconds{1800000000}};
};

TEST_F(SarunExecTest, FirstRunStoresAndBindsTheMemberList) {
  auto id = ensureLocalStoreAnalyticsIdentity(ctx::Context::Background(), run_, deps_);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(*id, "42");

  ASSERT_EQ(invoker_->requests.size(), 1u);
  const auto& request = invoker_->requests[0];
  EXPECT_EQ(request.Dataset, "source_identity");
  EXPECT_EQ(request.Adapter, localStoreAnalyticsFixedIdentityAdapter());
  EXPECT_EQ(*request.Params, jsonstrict::Value::object());
  // The first run asks with sequence 1; the proof on resumption uses 0, as a later test checks.
  EXPECT_EQ(request.PageSequence, 1);
  // Nothing has been frozen yet, so there is no selection to hold the answer against.
  EXPECT_FALSE(request.ExpectedSelection.has_value());
  EXPECT_FALSE(request.Poll.has_value());

  const std::string rel = "runs/r1/raw/identity/member_list.json";
  // Read in binary mode because the comparison is about exact bytes, which newline translation on
  // some platforms could change.
  std::ifstream stored(fs::path(run_.Workspace.Root) / rel, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), sarunMembers("42"));
  ASSERT_TRUE(run_.Manifest.SourceIdentityFile.has_value());
  EXPECT_EQ(run_.Manifest.SourceIdentityFile->Path, rel);
  EXPECT_EQ(run_.Manifest.SourceIdentityPath, rel);
  EXPECT_EQ(run_.Manifest.IdentitySelection, (LocalStoreAnalyticsSourceSelection{"ulvo.member.list", kSarunHash}));

  // What was saved proves the same store again.
  auto saved = ReadJSON(run_.ManifestRelativePath);
  EXPECT_EQ(saved["source_identity_path"], rel);
  EXPECT_EQ(saved["identity_selection"]["schema_hash"], kSarunHash);
  // Both sides go through the same JSON form, so this shows that the time was set before the save
  // and not after it.
  EXPECT_EQ(saved["updated_at"], jsonstrict::Value(localStoreAnalyticsManifestJSON(run_.Manifest)["updated_at"]));
  // This is the check a resumption begins with, so the state left by a first run is shown to be
  // usable by the next.
  auto proved = validateLocalStoreAnalyticsSourceIdentity(run_.Workspace, run_.Manifest);
  ASSERT_TRUE(proved.has_value()) << proved.error().Text();
  EXPECT_EQ(*proved, "42");
}

TEST_F(SarunExecTest, FirstRunFailuresKeepTheRunUntouched) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string why;
  };
  // The plain transport error must come through unwrapped, hence "?"; the two others are refused
  // by the content of the answer or by the base.
  const std::vector<Case> cases = {
      {"invoke fails", [&] { invoker_->failure = errors::New("dial tcp: refused"); }, "?"},
      {"two own stores",
       [&] {
         // Pasted into the list, this closes the first member and opens another, giving own ids
         // "1" and "2" beside the foreign "900". Two own members make the store ambiguous.
         invoker_->zelID = R"(1"},{"self":true,"zelId":"2)";
       },
       "source_identity_invalid/source_identity_not_unique"},
      {"base of another store", [&] { AddBase("77"); }, "source_identity_invalid/source_identity_base_mismatch"},
  };
  for (const auto& c : cases) {
    // Must come before arrange, because SetUp replaces the invoker and the plan that the case is
    // about to change.
    SetUp();
    c.arrange();
    auto id = ensureLocalStoreAnalyticsIdentity(ctx::Context::Background(), run_, deps_);
    ASSERT_FALSE(id.has_value()) << c.name;
    EXPECT_EQ(sarunWhy(id.error()), c.why) << c.name << ": " << id.error().Text();
    // The base case is the telling one: the answer itself was valid, so the missing file shows
    // that the comparison comes before the write.
    EXPECT_FALSE(Exists("runs/r1/raw/identity/member_list.json")) << c.name;
    EXPECT_FALSE(Exists(run_.ManifestRelativePath)) << c.name;
    EXPECT_FALSE(run_.Manifest.SourceIdentityFile.has_value()) << c.name;
  }

  // The counterpart to the last case: a base with the same id as the fake's default "42" must not
  // stop the run.
  SetUp();
  AddBase("42");
  auto same = ensureLocalStoreAnalyticsIdentity(ctx::Context::Background(), run_, deps_);
  ASSERT_TRUE(same.has_value()) << same.error().Text();
  EXPECT_TRUE(Exists("runs/r1/raw/identity/member_list.json"));
}

TEST_F(SarunExecTest, ResumptionProvesTheSameStore) {
  const auto selection = LocalStoreAnalyticsSourceSelection{"ulvo.member.list", kSarunHash};
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string why;  // "" accepted
  };
  // Drift and a dead runtime share one outer subreason, since both mean that the current identity
  // could not be verified. A different but valid id has its own.
  const std::vector<Case> cases = {
      {"same store", [] {}, ""},
      {"hash differs only in case", [&] { invoker_->schemaHash = std::string(64, 'A'); }, ""},
      {"another store", [&] { invoker_->zelID = "43"; },
       "source_identity_invalid/runtime_source_identity_mismatch"},
      {"runtime down", [&] { invoker_->failure = errors::New("dial tcp: refused"); },
       "source_identity_invalid/runtime_source_identity_unavailable"},
      {"schema drift", [&] { invoker_->schemaHash = std::string(64, 'b'); },
       "source_identity_invalid/runtime_source_identity_unavailable"},
      {"base of another store", [&] { AddBase("77"); }, "source_identity_invalid/source_identity_base_mismatch"},
      {"stored list tampered",
       [&] {
         // Overwrites the list stored for "42" while the manifest keeps the reference to the old
         // bytes. The integrity check fails, so the id "43" in the file is never taken over.
         std::ofstream(fs::path(run_.Workspace.Root) / "runs/r1/raw/identity/member_list.json") << sarunMembers("43");
       },
       "file_integrity_failed/file_hash_mismatch"},
  };
  for (const auto& c : cases) {
    SetUp();
    // Persisted before arrange runs, because the tampering case needs an existing file and
    // reference to work against.
    PersistIdentity(run_.Manifest, "runs/r1", "42");
    run_.Manifest.IdentitySelection = selection;
    c.arrange();
    auto id = ensureLocalStoreAnalyticsIdentity(ctx::Context::Background(), run_, deps_);
    if (c.why.empty()) {
      ASSERT_TRUE(id.has_value()) << c.name << ": " << id.error().Text();
      EXPECT_EQ(*id, "42");
      // A single call proves the store; the member list is not fetched a second time for storing.
      ASSERT_EQ(invoker_->requests.size(), 1u) << c.name;
      EXPECT_EQ(invoker_->requests[0].PageSequence, 0);
      EXPECT_EQ(invoker_->requests[0].ExpectedSelection, selection);
    } else {
      ASSERT_FALSE(id.has_value()) << c.name;
      EXPECT_EQ(sarunWhy(id.error()), c.why) << c.name << ": " << id.error().Text();
    }
    // The persisted selection is never replaced on resumption.
    EXPECT_EQ(run_.Manifest.IdentitySelection, selection) << c.name;
    // No working manifest was written by the setup, so its absence shows that a resumption with a
    // known selection saves nothing.
    EXPECT_FALSE(Exists(run_.ManifestRelativePath)) << c.name;
  }

  // The unavailable runtime stays reachable as the cause.
  SetUp();
  PersistIdentity(run_.Manifest, "runs/r1", "42");
  run_.Manifest.IdentitySelection = selection;
  // The same drift as in the table, repeated to look beneath the outer error.
  invoker_->schemaHash = std::string(64, 'b');
  auto drift = ensureLocalStoreAnalyticsIdentity(ctx::Context::Background(), run_, deps_);
  ASSERT_FALSE(drift.has_value());
  const errors::Structured* outer = drift.error().Find();
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->Message, "current runtime source identity could not be verified");
  // The outer error says only that the identity could not be verified; the drift that caused it
  // must remain readable one level down.
  EXPECT_EQ(sarunWhy(outer->Cause), "source_contract_invalid/source_selection_drift");
}

TEST_F(SarunExecTest, ResumptionWithoutSelectionStoresTheCurrentOne) {
  PersistIdentity(run_.Manifest, "runs/r1", "42");
  // Differs from the fake's default hash, so the stored selection can only come from this answer.
  invoker_->schemaHash = std::string(64, 'c');
  auto id = ensureLocalStoreAnalyticsIdentity(ctx::Context::Background(), run_, deps_);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  // With no selection in the manifest the call goes out unconstrained, and its answer becomes the
  // one that later resumptions are held to.
  EXPECT_FALSE(invoker_->requests[0].ExpectedSelection.has_value());
  EXPECT_EQ(run_.Manifest.IdentitySelection,
            (LocalStoreAnalyticsSourceSelection{"ulvo.member.list", std::string(64, 'c')}));
  // Checks the file as well as the run object, since the adopted selection is of use to a later
  // resumption only when saved.
  EXPECT_EQ(ReadJSON(run_.ManifestRelativePath)["identity_selection"]["schema_hash"], std::string(64, 'c'));
}

TEST_F(SarunExecTest, CurrentIdentityRefusesAnotherCommand) {
  const auto adapter = localStoreAnalyticsFixedIdentityAdapter();
  struct Case {
    std::string commandPath;
    std::string schemaHash;
    std::optional<LocalStoreAnalyticsSourceSelection> expected;
    std::string why;  // "" accepted
  };
  // The first two rows are accepted, the second with a hash that differs only in case. The others
  // fail in turn on an unknown command, on a command other than the expected one and on another
  // hash.
  const std::vector<Case> cases = {
      {"ulvo.member.list", kSarunHash, std::nullopt, ""},
      {"ulvo.member.list", std::string(64, 'A'), LocalStoreAnalyticsSourceSelection{"ulvo.member.list", kSarunHash},
       ""},
      {"ulvo.member.other", kSarunHash, std::nullopt, "source_contract_invalid/identity_command_path_invalid"},
      {"ulvo.member.list", kSarunHash, LocalStoreAnalyticsSourceSelection{"ulvo.member.old", kSarunHash},
       "source_contract_invalid/source_selection_drift"},
      {"ulvo.member.list", std::string(64, 'b'), LocalStoreAnalyticsSourceSelection{"ulvo.member.list", kSarunHash},
       "source_contract_invalid/source_selection_drift"},
  };
  for (const auto& c : cases) {
    invoker_->commandPath = c.commandPath;
    invoker_->schemaHash = c.schemaHash;
    auto got =
        currentLocalStoreAnalyticsSourceIdentity(ctx::Context::Background(), invoker_.get(), adapter, c.expected);
    if (c.why.empty()) {
      ASSERT_TRUE(got.has_value()) << c.schemaHash << ": " << got.error().Text();
      EXPECT_EQ(got->ZelID, "42");
      EXPECT_EQ(got->CommandPath, c.commandPath);
      // The hash is returned as answered: upper case stays upper case even when the expected one
      // was lower case.
      EXPECT_EQ(got->SchemaHash, c.schemaHash);
      EXPECT_EQ(invoker_->requests.back().ExpectedSelection, c.expected);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.commandPath;
    EXPECT_EQ(sarunWhy(got.error()), c.why) << c.commandPath << " " << c.schemaHash;
    // All three refusals share one text, so the subreason alone tells them apart.
    EXPECT_EQ(got.error().Text(),
              "source adapter \"member_identity\" response did not match its frozen business shape");
  }

  // A null invoker must give an error of its own instead of being called.
  auto none = currentLocalStoreAnalyticsSourceIdentity(ctx::Context::Background(), nullptr, adapter, std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(sarunWhy(none.error()), "source_runtime_unavailable/source_invoker_unavailable");
  EXPECT_EQ(none.error().Find()->Message, "source identity runtime is not configured");
}

TEST_F(SarunExecTest, BaseComparisonNeedsAReadableBaseOfTheSameStore) {
  // No base has been added yet, so the id is accepted without reading any file.
  EXPECT_TRUE(compareLocalStoreAnalyticsBaseZelID(run_.Workspace, "42", run_.Plan).has_value());
  AddBase("42");
  EXPECT_TRUE(compareLocalStoreAnalyticsBaseZelID(run_.Workspace, "42", run_.Plan).has_value());
  auto other = compareLocalStoreAnalyticsBaseZelID(run_.Workspace, "43", run_.Plan);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(sarunWhy(other.error()), "source_identity_invalid/source_identity_base_mismatch");
  EXPECT_EQ(other.error().Text(), "current source identity does not match the incremental base identity");

  // The stored base identity is still intact; only the path to its manifest is broken, and the
  // error must name the plan field at fault.
  run_.Plan.Base->ManifestPath = "runs/r0/missing.json";
  auto missing = compareLocalStoreAnalyticsBaseZelID(run_.Workspace, "42", run_.Plan);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("plan.base.manifest_path"), std::string::npos) << missing.error().Text();
  // A path that climbs out of the workspace is refused as a traversal, whether or not such a file
  // exists.
  run_.Plan.Base->ManifestPath = "../outside.json";
  EXPECT_EQ(sarunWhy(compareLocalStoreAnalyticsBaseZelID(run_.Workspace, "42", run_.Plan).error()),
            "invalid_parameter_value/workspace_path_traversal");
}

TEST_F(SarunExecTest, RunWithoutRuntimeWritesNothing) {
  AddReadyDataset("store_overview");
  deps_.SourceInvoker.reset();
  // The whole manifest is compared, so even a changed update time would be noticed.
  const auto before = localStoreAnalyticsManifestJSON(run_.Manifest);
  auto done = executeLocalStoreAnalyticsRun(ctx::Context::Background(), run_, deps_);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(sarunWhy(done.error()), "source_runtime_unavailable/source_invoker_unavailable");
  EXPECT_EQ(done.error().Find()->Message, "local store analytics source runtime is not configured");
  EXPECT_EQ(localStoreAnalyticsManifestJSON(run_.Manifest), before);
  // Shows that the run was turned away before the identity step.
  EXPECT_FALSE(run_.CollectionStarted);
  EXPECT_FALSE(Exists("runs/r1/raw"));
  EXPECT_FALSE(Exists(run_.ManifestRelativePath));
}

TEST_F(SarunExecTest, ResumedRunOfReadyDatasetsPublishesTheFinalManifest) {
  AddReadyDataset("store_overview");
  AddReadyDataset("product_performance");
  // The bound member list sends the run down the resumption path, so the identity is proved again
  // and not stored anew.
  PersistIdentity(run_.Manifest, "runs/r1", "42");
  run_.Manifest.IdentitySelection = LocalStoreAnalyticsSourceSelection{"ulvo.member.list", kSarunHash};
  // Left over from an earlier attempt; the run must replace it, which the working manifest shows
  // below.
  run_.Manifest.Status = "partial";
  run_.Resumed = true;

  auto done = executeLocalStoreAnalyticsRun(ctx::Context::Background(), run_, deps_);
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  // The one request is the identity proof. Both datasets are ready and are skipped by the loop.
  EXPECT_EQ(invoker_->requests.size(), 1u);
  EXPECT_TRUE(run_.CollectionStarted);
  EXPECT_TRUE(run_.SourceComplete);
  EXPECT_TRUE(run_.TaskComplete);

  // The working manifest holds the last saved step; the ready state lives
  // only in manifest.json.
  EXPECT_EQ(ReadJSON("runs/r1/manifest.partial.json")["status"], "pending");
  EXPECT_EQ(run_.ManifestRelativePath, "runs/r1/manifest.json");
  EXPECT_EQ(run_.ManifestPath, (fs::path(run_.Workspace.Root) / "runs/r1/manifest.json").string());
  auto published = ReadJSON("runs/r1/manifest.json");
  EXPECT_EQ(published["status"], "ready");
  // As the test clock never gives the same time twice, equality proves that both fields come from
  // one reading.
  EXPECT_EQ(published["completed_at"], published["updated_at"]);
  EXPECT_FALSE(published["completed_at"].is_null());
  ASSERT_TRUE(published["sync_requests"].is_array());
  // One request for each of the two datasets, in plan order: the first entry is "store_overview".
  ASSERT_EQ(published["sync_requests"].size(), 2u);
  EXPECT_EQ(published["sync_requests"][0]["dataset"], "store_overview");
  EXPECT_EQ(published["sync_requests"][1]["source_identity_path"], "runs/r1/raw/identity/member_list.json");
  EXPECT_EQ(run_.Manifest.Status, "ready");
  // Reads the published file back and compares it with the run object, so nothing is lost or
  // changed between memory and disk.
  auto reread = readLocalStoreAnalyticsManifest(run_.ManifestPath);
  ASSERT_TRUE(reread.has_value()) << reread.error().Text();
  EXPECT_TRUE(localStoreAnalyticsJSONEqual(localStoreAnalyticsManifestJSON(*reread),
                                          localStoreAnalyticsManifestJSON(run_.Manifest)));
}

TEST_F(SarunExecTest, FinalCheckRefusesAnUnprovedReadyDataset) {
  AddReadyDataset("store_overview");
  AddReadyDataset("product_performance");
  // The status stays "ready", so the loop skips this dataset and only the final check can notice
  // the missing flag.
  run_.Manifest.Datasets[1].SourceComplete = false;
  const std::string workingPath = run_.ManifestPath;

  auto done = executeLocalStoreAnalyticsRun(ctx::Context::Background(), run_, deps_);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(sarunWhy(done.error()), "collection_incomplete/dataset_not_ready");
  EXPECT_EQ(done.error().Text(), "dataset \"product_performance\" did not reach a verified ready state");
  EXPECT_EQ(errors::ExitCode(done.error()), 30);
  EXPECT_FALSE(Exists("runs/r1/manifest.json"));
  EXPECT_EQ(run_.ManifestPath, workingPath);
  // The check comes before any change to the manifest, so the status set at the start of the run
  // is still there.
  EXPECT_EQ(run_.Manifest.Status, "pending");
  EXPECT_EQ(ReadJSON(run_.ManifestRelativePath)["status"], "pending");
  EXPECT_TRUE(run_.CollectionStarted);
  EXPECT_FALSE(run_.SourceComplete);
}

TEST_F(SarunExecTest, UnwritableFinalManifestLeavesTheRunOpen) {
  AddReadyDataset("store_overview");
  // A directory where manifest.json belongs makes the final write fail.
  fs::create_directories(fs::path(run_.Workspace.Root) / "runs/r1/manifest.json/x");
  const std::string workingPath = run_.ManifestPath;
  auto done = executeLocalStoreAnalyticsRun(ctx::Context::Background(), run_, deps_);
  ASSERT_FALSE(done.has_value());
  // By the time the write fails, the manifest in memory already had status "ready", sync requests
  // and a completion time. These expectations cover each of them being put back.
  EXPECT_EQ(run_.Manifest.Status, "pending");
  EXPECT_TRUE(run_.Manifest.SyncRequests.empty());
  EXPECT_FALSE(run_.Manifest.CompletedAt.has_value());
  // Still the working manifest, so a later save does not go to the path that could not be written.
  EXPECT_EQ(run_.ManifestPath, workingPath);
  EXPECT_FALSE(run_.SourceComplete);
}

TEST_F(SarunExecTest, RunRefusesAManifestThatDoesNotMatchThePlan) {
  AddReadyDataset("store_overview");
  // Leaves one dataset in the plan and none in the manifest.
  run_.Manifest.Datasets.clear();
  auto done = executeLocalStoreAnalyticsRun(ctx::Context::Background(), run_, deps_);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(sarunWhy(done.error()), "resume_manifest_invalid/manifest_plan_mismatch");
  // The mismatch is found before the identity call, so neither the source nor the disk is touched.
  EXPECT_TRUE(invoker_->requests.empty());
  EXPECT_FALSE(Exists(run_.ManifestRelativePath));
}

// An error that the run treats as resumable: the remote task outlasted the wait but may still
// finish, so its dataset becomes "pending" and not "partial".
errors::Error sarunTaskIncomplete() {
  return errors::NewValidation(
      "async source task t-1 did not finish within 10m0s",
      {errors::WithReason("source_task_incomplete"), errors::WithSubreason("async_wait_timeout")});
}

TEST_F(SarunExecTest, DatasetFailuresAreRecordedAndTheLoopGoesOn) {
  AddOpenDataset("probe_a");
  // A ready dataset between two failing ones shows that the loop skips it and still reaches the
  // one behind it.
  AddReadyDataset("store_overview");
  AddOpenDataset("probe_b");
  invoker_->datasets["probe_a"] = [](const auto&) { return std::unexpected(sarunTaskIncomplete()); };
  // The message holds text that must not be stored, while reason, subreason and hint are expected
  // in the manifest.
  invoker_->datasets["probe_b"] = [](const auto&) {
    return std::unexpected(errors::NewValidation(
        "upstream said: secret-xyz", {errors::WithReason("source_contract_invalid"),
                                      errors::WithSubreason("probe_refused"), errors::WithHint("Check the probe.")}));
  };

  auto done = executeLocalStoreAnalyticsRun(ctx::Context::Background(), run_, deps_);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(invoker_->DatasetsAsked(), (std::vector<std::string>{"probe_a", "probe_b"}));
  // The caller gets both errors in plan order, one per line and each with its dataset id,
  // including the full upstream message.
  EXPECT_EQ(done.error().Text(),
            "dataset probe_a: async source task t-1 did not finish within 10m0s\n"
            "dataset probe_b: upstream said: secret-xyz");
  // One entry is "pending" and one "partial"; the source error outweighs the waiting task for the
  // run as a whole.
  EXPECT_EQ(run_.Manifest.Status, "partial");

  const auto saved = ReadJSON(run_.ManifestRelativePath);
  EXPECT_EQ(saved["status"], "partial");
  const auto& a = saved["datasets"][0];
  EXPECT_EQ(a["status"], "pending");
  EXPECT_EQ(a["stop_reason"], "async_task_pending");
  EXPECT_EQ(a["task_complete"], false);
  EXPECT_EQ(a["source_complete"], false);
  EXPECT_EQ(a["error"]["reason"], "source_task_incomplete");
  // The failures on either side leave the finished entry as it was.
  EXPECT_EQ(saved["datasets"][1]["status"], "ready");
  const auto& b = saved["datasets"][2];
  EXPECT_EQ(b["status"], "partial");
  EXPECT_EQ(b["stop_reason"], "source_error");
  EXPECT_TRUE(localStoreAnalyticsJSONEqual(
      b["error"], jsonstrict::Decode(R"({"reason":"source_contract_invalid","subreason":"probe_refused",)"
                                     R"("hint":"Check the probe."})")
                      .value()))
      << b["error"].dump();
  // Upstream text never reaches the manifest.
  EXPECT_EQ(jsonstrict::Encode(saved).find("secret-xyz"), std::string::npos);
  EXPECT_FALSE(Exists("runs/r1/manifest.json"));
  EXPECT_FALSE(run_.SourceComplete);

  // A resumable failure alone leaves the run pending.
  SetUp();
  AddOpenDataset("probe_a");
  // The same resumable error as before but without a source error beside it, so nothing lifts the
  // run to "partial".
  invoker_->datasets["probe_a"] = [](const auto&) { return std::unexpected(sarunTaskIncomplete()); };
  auto pending = executeLocalStoreAnalyticsRun(ctx::Context::Background(), run_, deps_);
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(run_.Manifest.Status, "pending");
  EXPECT_EQ(ReadJSON(run_.ManifestRelativePath)["status"], "pending");
}

TEST_F(SarunExecTest, CancellationDuringAResumableFailureStopsTheLoop) {
  AddOpenDataset("probe_a");
  AddOpenDataset("probe_b");
  std::stop_source stop;
  invoker_->datasets["probe_a"] = [&](const auto&) -> std::expected<LocalStoreAnalyticsSourcePage, errors::Error> {
    // Stopping inside the call makes sure that the token is already set when the error comes back
    // to the loop.
    stop.request_stop();
    return std::unexpected(errors::WithCondition("context canceled", errors::Condition::Canceled));
  };
  // Would turn the second dataset "partial" if the loop went on after the stop.
  invoker_->datasets["probe_b"] = [](const auto&) { return std::unexpected(errors::New("must not be asked")); };

  auto done = executeLocalStoreAnalyticsRun(ctx::Context::Background().WithStopToken(stop.get_token()), run_, deps_);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Text(), "dataset probe_a: context canceled");
  // The condition must survive both the dataset prefix and the joining, so a caller can tell a
  // cancelled run from a failed one.
  EXPECT_TRUE(errors::Is(done.error(), errors::Condition::Canceled));
  EXPECT_EQ(invoker_->DatasetsAsked(), (std::vector<std::string>{"probe_a"}));
  const auto saved = ReadJSON(run_.ManifestRelativePath);
  EXPECT_EQ(saved["status"], "pending");
  EXPECT_EQ(saved["datasets"][0]["status"], "pending");
  // Never attempted, so it keeps its planned state and a resumption will collect it.
  EXPECT_EQ(saved["datasets"][1]["status"], "planned");
}

TEST_F(SarunExecTest, DetachedTasksLeaveThePendingRunWithoutError) {
  // Under this policy a running task is left behind instead of being waited for.
  run_.Plan.CompletionPolicy = "detach";
  LocalStoreAnalyticsAsyncAdapter async;
  async.TaskIDPaths = {"taskId"};
  async.StatusPaths = {"status"};
  async.Success = {"done"};
  async.Failed = {"failed"};
  async.Running = {"running"};
  async.PollIDParam = "taskId";
  AddOpenDataset("probe_a", async);
  AddOpenDataset("probe_b", async);
  // Answers with a task that is still running, named after its dataset: "t-probe_a" for "probe_a".
  // Both datasets can share it, as everything else comes from the request.
  const auto running = [](const LocalStoreAnalyticsSourceRequest& request) {
    LocalStoreAnalyticsSourcePage page = storetest::SourcePage(
        R"({"success":true,"taskId":"t-)" + request.Dataset + R"(","status":"running"})",
        request.Adapter.CandidatePaths.front(), kSarunHash);
    // As the runtime announces a declared async command's task.
    page.Task = LocalStoreAnalyticsSourceTask{.Status = "running",
                                              .SuccessStates = {"done"},
                                              .TaskID = "t-" + request.Dataset,
                                              .PollPath = page.CommandPath,
                                              .PollIDParam = "taskId",
                                              .StatusPath = "status",
                                              .FailureStates = {"failed"}};
    return page;
  };
  invoker_->datasets["probe_a"] = running;
  invoker_->datasets["probe_b"] = running;

  auto done = executeLocalStoreAnalyticsRun(ctx::Context::Background(), run_, deps_);
  // No error, although nothing is complete: only the status and the flags tell this outcome from a
  // published run.
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  // The second dataset is asked even though the first one is still waiting, so both remote tasks
  // get started in one run.
  EXPECT_EQ(invoker_->DatasetsAsked(), (std::vector<std::string>{"probe_a", "probe_b"}));
  EXPECT_EQ(run_.Manifest.Status, "pending");
  const auto saved = ReadJSON(run_.ManifestRelativePath);
  EXPECT_EQ(saved["status"], "pending");
  for (const auto& entry : saved["datasets"]) {
    EXPECT_EQ(entry["status"], "pending");
    EXPECT_EQ(entry["stop_reason"], "async_task_pending");
    // Sets a detached task apart from a timed-out one: both are "pending" with the same stop
    // reason, but only the latter stores an error.
    EXPECT_EQ(entry["error"], nullptr);
  }
  EXPECT_FALSE(Exists("runs/r1/manifest.json"));
  EXPECT_FALSE(run_.TaskComplete);
}

}  // namespace
}  // namespace sellbox::storeengine
