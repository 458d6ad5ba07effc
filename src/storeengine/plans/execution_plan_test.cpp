// Pins the execution plan and its trust checks: strict reading, a hash that ignores run identity, edited adapters
// refused at every layer, the frozen plan rules, watermarks read in their own zone, incremental plans pinned to their
// base, and stored bytes that must not drift. SaexpPlanTest is a WorkspaceTest that writes a frozen plan with the
// skeleton manifest of its run (member list and one raw page), and a final manifest to stand as incremental base.
#include "storeengine/plans/execution_plan.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "storeengine/atomic_files.hpp"
#include "storeengine/collect/run_preparation.hpp"
#include "storeengine/shared/collect_manifest_verify.hpp"
#include "storeengine/plans/requirement.hpp"
#include "errors/error.hpp"
#include "strutil/rfc3339.hpp"
#include "storeengine/test_support.hpp"

namespace sellbox::storeengine {
namespace {

namespace fs = std::filesystem;

// Date arithmetic for the window helpers: the text must be a valid YYYY-MM-DD date, since the
// parsed result is used directly. Negative days go back, so "2026-06-14" shifted by -6 gives
// "2026-06-08".
std::string saexptShift(const std::string& date, std::int64_t days) {
  return formatLocalStoreAnalyticsDate(addLocalStoreAnalyticsDays(*strutil::ParseISODate(date), days));
}

// The helpers build on one another. plan() freezes datasets through planDataset() and hashes the
// result, writeRun() puts it on disk and returns a manifest that agrees with it, writeReadyBase()
// turns such a run into a finished one, and incrementalPlan() points a new plan at that finished
// run. Tests start from this agreeing state and break one thing at a time, so a change in a helper
// shifts what many refusals below prove.
class SaexpPlanTest : public storetest::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so the failure has to be
    // checked here before the fixture goes on.
    if (HasFatalFailure()) return;
    checkpoints_ = [this](const LocalStoreAnalyticsWorkspace&, const LocalStoreAnalyticsManifest& m,
                          const LocalStoreAnalyticsExecutionPlan&) -> std::expected<void, errors::Error> {
      checkpointRuns_.push_back(m.RunID);
      return {};
    };
  }

  // Writes bytes at a path relative to the workspace root and returns their reference, ready to be
  // placed in a manifest or used for its SHA-256.
  LocalStoreAnalyticsFileReference put(const std::string& relative, std::string_view bytes) {
    auto ref = writeLocalStoreAnalyticsBytesAtomic(workspace_.Root + "/" + relative, bytes);
    EXPECT_TRUE(ref.has_value());
    // Manifests here carry paths relative to the workspace root, while the write above used the
    // absolute one, so the path is set back to the relative form.
    ref->Path = relative;
    return *ref;
  }

  // A plan dataset as a fresh preparation would freeze it.
  static LocalStoreAnalyticsPlanDataset planDataset(const LocalStoreAnalyticsExecutionPlan& plan, const std::string& id,
                                                    const std::string& watermark = "2026-06-07") {
    // The frozen-plan check compares shape, apply mode, business keys and adapters with the
    // capability, so they are copied from it rather than spelled out here.
    auto [capability, known] = localStoreAnalyticsCapability(id);
    EXPECT_TRUE(known) << id;
    LocalStoreAnalyticsPlanDataset d;
    d.Dataset = id;
    d.DataShape = capability.DataShape;
    d.ApplyMode = capability.ApplyMode;
    d.BusinessKeys = capability.BusinessKeys;
    d.SourceAdapters = capability.Adapters;
    // Window, overlap and sync mode are taken from the plan as it stands at this moment; a plan
    // changed afterwards no longer agrees with its datasets.
    d.RequestedWindow = plan.RequestedWindow;
    d.OverlapDays = plan.OverlapDays;
    d.Status = "planned";
    const std::string& end = plan.RequestedWindow.EndDate;
    // This dataset is tested before the sync mode because its window is the same in both modes:
    // seven days, both ends included, closing on the plan's end. An end of 2026-06-07 gives a
    // start of 2026-06-01.
    if (id == "service_diagnostics") {
      d.FetchMode = "snapshot_refresh";
      d.EffectiveFetchWindow = {saexptShift(end, -6), end};
    } else if (plan.SyncMode == "full") {
      // In a full plan a snapshot dataset differs only in its fetch mode; its effective window is
      // still the whole requested one.
      d.FetchMode = capability.DataShape == "snapshot" ? "snapshot_refresh" : "full_window";
      d.EffectiveFetchWindow = plan.RequestedWindow;
    } else if (capability.DataShape == "snapshot") {
      d.FetchMode = "snapshot_refresh";
      // An incremental snapshot covers the plan's last day alone and carries no watermark, because
      // there is no delta to count from.
      d.EffectiveFetchWindow = {end, end};
    } else {
      d.FetchMode = "delta_window";
      d.WatermarkBefore = LocalStoreAnalyticsWatermark{"observed_date", watermark};
      const auto day = parseLocalStoreAnalyticsWatermarkDate(watermark).value().Date;
      // The fetch starts on the day after the watermark, moved back by the overlap. With a
      // watermark of 2026-06-07 and an overlap of 2 that is 7 + 1 - 2, so 2026-06-06; with an
      // overlap of 0 it would be 2026-06-08.
      d.EffectiveFetchWindow = {formatLocalStoreAnalyticsDate(addLocalStoreAnalyticsDays(day, 1 - plan.OverlapDays)),
                                end};
    }
    return d;
  }

  // Builds a full plan that passes the frozen-plan check as long as the ids are known, distinct
  // and in canonical order. Overlap days, parallelism and creation time keep the struct's
  // defaults: 0, 1 and the epoch.
  LocalStoreAnalyticsExecutionPlan plan(const std::vector<std::string>& ids, const std::string& runID = "lsa_20260607T081530Z_0a1b2c3d") {
    LocalStoreAnalyticsExecutionPlan p;
    p.Schema = std::string(localStoreAnalyticsExecutionPlanSchema);
    p.RunID = runID;
    p.SyncMode = "full";
    p.RequestedWindow = {"2026-06-01", "2026-06-07"};
    p.CompletionPolicy = "wait";
    p.WaitTimeout = "30m0s";
    // The run directory contains the run id, so two plans that differ in their run id differ here
    // too; the hash has to leave out both for them to hash alike.
    p.WorkspaceBinding = {workspace_.Fingerprint, ".sellbox_tmp/local-store-analytics/" + runID};
    p.IdentityAdapter = localStoreAnalyticsFixedIdentityAdapter();
    // Datasets come after the plan's mode and window are set, because planDataset() reads them.
    for (const auto& id : ids) p.Datasets.push_back(planDataset(p, id));
    rehash(p);
    return p;
  }

  // The hash does not cover its own field, so this can be called again over a stale value. It must
  // follow the last change to the content, or validation refuses the plan with plan_hash_mismatch.
  static void rehash(LocalStoreAnalyticsExecutionPlan& p) { p.PlanHash = hashLocalStoreAnalyticsPlan(p).value(); }

  // Writes the plan and the skeleton manifest of its run, with the member
  // list and one raw page of the first dataset.
  LocalStoreAnalyticsManifest writeRun(const LocalStoreAnalyticsExecutionPlan& p) {
    // Needs a plan with at least one dataset, as the raw page is filed under the first one. The
    // plan is stored exactly as given, including a hash that a caller left stale.
    const std::string runDir = p.WorkspaceBinding.RunDir;
    auto planRef = writeLocalStoreAnalyticsJSONAtomic(workspace_.Root + "/" + runDir + "/execution-plan.json",
                                                      localStoreAnalyticsExecutionPlanJSON(p));
    EXPECT_TRUE(planRef.has_value());
    LocalStoreAnalyticsManifest m;
    m.Schema = std::string(localStoreAnalyticsManifestSchema);
    m.RunID = p.RunID;
    m.SyncMode = p.SyncMode;
    m.Status = "pending";
    m.PlanHash = p.PlanHash;
    m.Base = p.Base;
    m.RequestedWindow = p.RequestedWindow;
    m.WorkspaceBinding = p.WorkspaceBinding;
    // Size and SHA-256 come from the bytes just written; only the path is replaced by its
    // workspace-relative form on the next line. Any later rewrite of the plan file breaks this
    // reference.
    m.ExecutionPlan = *planRef;
    m.ExecutionPlan.Path = runDir + "/execution-plan.json";
    m.SourceIdentityPath = runDir + "/raw/identity/member_list.json";
    m.SourceIdentityFile = put(m.SourceIdentityPath, R"({"data":[{"self":true,"zelId":"42"}]})");
    // Dataset entries are derived from the plan's own datasets, so the fields that the manifest is
    // compared on start out equal.
    for (const auto& d : p.Datasets) m.Datasets.push_back(newLocalStoreAnalyticsDatasetManifest(d));
    const std::string page = runDir + "/raw/" + p.Datasets[0].Dataset + "/000001_source_source.json";
    // The page is listed both as a hashed file and as a source path. A source path without a
    // matching file entry in its dataset is refused with source_path_unverified.
    m.Datasets[0].Files.push_back(put(page, R"({"success":true,"data":{"rows":[1]}})"));
    m.Datasets[0].SourcePaths.push_back(page);
    return m;
  }

  // A final manifest written to manifest.json, as an incremental base.
  LocalStoreAnalyticsBaseReference writeReadyBase(const std::vector<std::string>& ids) {
    // The fixed run id differs from the default one and from that of incrementalPlan(), so the
    // base has its own run directory and no later writeRun() overwrites it.
    auto p = plan(ids, "lsa_20260607T000000Z_00000001");
    auto m = writeRun(p);
    m.Status = "ready";
    m.CompletedAt = LocalStoreAnalyticsInstant{};
    // writeRun() leaves a pending run; the base check refuses a manifest that is not ready, so the
    // run and its datasets are moved to their finished state before the file is written.
    for (auto& d : m.Datasets) {
      d.Status = "ready";
      d.TaskComplete = d.SourceComplete = true;
      d.StopReason = "source_exhausted";
      d.WatermarkAfter = LocalStoreAnalyticsWatermark{"observed_date", "2026-06-07"};
    }
    const std::string rel = p.WorkspaceBinding.RunDir + "/manifest.json";
    auto ref = writeLocalStoreAnalyticsJSONAtomic(workspace_.Root + "/" + rel, localStoreAnalyticsManifestJSON(m));
    EXPECT_TRUE(ref.has_value());
    // The returned hash pins the exact bytes of manifest.json, not its meaning. Rewriting the file
    // in any other layout makes plans built on this reference stale.
    return {m.RunID, rel, ref->SHA256};
  }

  LocalStoreAnalyticsExecutionPlan incrementalPlan(const LocalStoreAnalyticsBaseReference& base,
                                                   const std::vector<std::string>& ids,
                                                   const std::string& watermark = "2026-06-07") {
    // Starts without datasets on purpose. Had the ids been passed here, their windows would follow
    // the full mode and the June 1 to 7 window instead of the values set below.
    auto p = plan({}, "lsa_20260614T000000Z_00000002");
    p.SyncMode = "incremental";
    // The start stays open because an incremental plan has no common first day: a delta dataset
    // derives its own from its watermark, and snapshots derive theirs from the end.
    p.RequestedWindow = {std::nullopt, "2026-06-14"};
    p.OverlapDays = 2;
    p.Base = base;
    for (const auto& id : ids) p.Datasets.push_back(planDataset(p, id, watermark));
    // plan() has already hashed the empty full plan, so the hash must be taken again over the
    // finished incremental content.
    rehash(p);
    return p;
  }

  LocalStoreAnalyticsCheckpointValidator checkpoints_;
  // Run ids in the order the proof was called. If it stays empty, validation stopped before
  // reaching the checkpoints.
  std::vector<std::string> checkpointRuns_;
};

// The success path from the plan file on disk through to the checkpoint proof, followed by the two
// ways in which the proof itself can stop a plan that is otherwise good.
TEST_F(SaexpPlanTest, FreshFullRunValidatesAndRunsCheckpointsLast) {
  auto p = plan({"store_overview", "trade_orders", "service_diagnostics"});
  EXPECT_EQ(p.Datasets[0].FetchMode, "full_window");
  // trade_orders has the snapshot shape, so it is refreshed even in a full run. Tests further down
  // rely on this when they give it "full_window" as a wrong value.
  EXPECT_EQ(p.Datasets[1].FetchMode, "snapshot_refresh");
  auto m = writeRun(p);
  auto ok = validateLocalStoreAnalyticsStoredPlan(workspace_, m, checkpoints_);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  // Exactly one entry: the proof runs once per validation and receives the manifest of the run
  // being checked.
  EXPECT_EQ(checkpointRuns_, std::vector<std::string>{p.RunID});

  auto failing = [](const LocalStoreAnalyticsWorkspace&, const LocalStoreAnalyticsManifest&,
                    const LocalStoreAnalyticsExecutionPlan&) -> std::expected<void, errors::Error> {
    return std::unexpected(invalidLocalStoreAnalyticsPersistedPlan("bad checkpoint", "checkpoint_adapter_invalid"));
  };
  // Plan and manifest are the ones that just passed, so the refusal can come only from the
  // validator, and its own subreason must reach the caller unchanged.
  auto refused = validateLocalStoreAnalyticsPlan(workspace_, p, m, failing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(storetest::Why(refused.error()), "checkpoint_adapter_invalid");
  // The braces make an empty function. Nothing else differs from the accepted run, so this refusal
  // is due to the missing proof alone.
  EXPECT_FALSE(validateLocalStoreAnalyticsPlan(workspace_, p, m, {}).has_value());
}

TEST_F(SaexpPlanTest, PlanFileReadsBackStrictly) {
  auto p = plan({"store_overview"});
  auto encoded = encodeLocalStoreAnalyticsJSON(localStoreAnalyticsExecutionPlanJSON(p)).value();
  auto back = decodeLocalStoreAnalyticsPlan(encoded);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // The two plans are compared through their JSON text, which covers the members in one step and
  // shows the difference when it fails.
  EXPECT_EQ(jsonstrict::Encode(localStoreAnalyticsExecutionPlanJSON(*back)),
            jsonstrict::Encode(localStoreAnalyticsExecutionPlanJSON(p)));
  EXPECT_EQ(hashLocalStoreAnalyticsPlan(*back).value(), p.PlanHash);

  // The first value is complete and valid, so only the check for what follows it can refuse these
  // bytes.
  auto trailing = decodeLocalStoreAnalyticsPlan(encoded + "[]");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().Text(), "parse local store analytics execution plan: trailing data: multiple JSON values");
  auto wrong = decodeLocalStoreAnalyticsPlan(R"({"max_parallel":"1"})");
  ASSERT_FALSE(wrong.has_value());
  // rfind with position 0 tests for a prefix. It holds the wording up to the field name and leaves
  // the rest open; the full texts are held in WrongTypesAreNamed.
  EXPECT_EQ(wrong.error().Text().rfind("parse local store analytics execution plan: field max_parallel", 0), 0u);
  auto missing = readLocalStoreAnalyticsPlan((base_ / "none.json").string());
  ASSERT_FALSE(missing.has_value());
  // A file that cannot be read begins with "read", while bad content begins with "parse", so the
  // two failures can be told apart. The rest of the message is not held here.
  EXPECT_EQ(missing.error().Text().rfind("read local store analytics execution plan: ", 0), 0u);
}

// Shows what the hash covers, then the order of the checks around it: identity and workspace are
// compared first, and the content is hashed only after they agree.
TEST_F(SaexpPlanTest, HashIgnoresRunIdentityButBindsIdentityChecks) {
  auto a = plan({"store_overview"}, "lsa_20260607T081530Z_0a1b2c3d");
  auto b = plan({"store_overview"}, "lsa_20260607T081531Z_ffffffff");
  b.CreatedAt += std::chrono::seconds{1};
  // The two plans differ in run id, run directory and creation time, and still share one hash.
  EXPECT_EQ(hashLocalStoreAnalyticsPlan(b).value(), a.PlanHash);
  EXPECT_EQ(a.PlanHash.size(), 64u);
  auto c = a;
  // The completion policy belongs to the decision that the plan freezes, so changing it has to
  // change the hash.
  c.CompletionPolicy = "detach";
  EXPECT_NE(hashLocalStoreAnalyticsPlan(c).value(), a.PlanHash);

  auto m = writeRun(a);
  auto upper = a;
  // toupper is undefined for negative values other than EOF, and char may be signed, hence the
  // cast to unsigned char first.
  for (auto& ch : upper.PlanHash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto upperManifest = m;
  upperManifest.PlanHash = upper.PlanHash;
  // With both sides in upper case the plan is accepted, so the recomputed lower-case hash is
  // compared without regard to case.
  EXPECT_TRUE(validateLocalStoreAnalyticsPlan(workspace_, upper, upperManifest, checkpoints_).has_value());
  auto caseOnly = validateLocalStoreAnalyticsPlan(workspace_, upper, m, checkpoints_);
  ASSERT_FALSE(caseOnly.has_value());
  // Plan and manifest must still hold the same characters. The same digits in another case count
  // as a different identity, refused before any hashing.
  EXPECT_EQ(storetest::Why(caseOnly.error()), "plan_identity_mismatch");

  struct Case {
    std::string name;
    std::function<void(LocalStoreAnalyticsExecutionPlan&, LocalStoreAnalyticsManifest&)> change;
    std::string subreason;
  };
  // A changed schema or fingerprint also makes the hash stale, yet the earlier check is the one
  // reported, which fixes the order. The fingerprint case alters both sides alike, so they agree
  // with each other and only the comparison with the real workspace can fail.
  const Case cases[] = {
      {"schema", [](auto& p, auto&) { p.Schema = "local-store-analytics-execution-plan/v1"; }, "plan_identity_mismatch"},
      {"run id", [](auto&, auto& mm) { mm.RunID = "lsa_other"; }, "plan_identity_mismatch"},
      {"run dir", [](auto&, auto& mm) { mm.WorkspaceBinding.RunDir += "x"; }, "plan_workspace_mismatch"},
      {"fingerprint", [](auto& p, auto& mm) {
         p.WorkspaceBinding.RootFingerprint = "sha256:" + std::string(64, '0');
         mm.WorkspaceBinding = p.WorkspaceBinding;
       },
       "plan_workspace_mismatch"},
      {"content", [](auto& p, auto&) { p.OverlapDays = 1; }, "plan_hash_mismatch"},
  };
  for (const auto& cs : cases) {
    auto p = a;
    auto mm = m;
    cs.change(p, mm);
    auto got = validateLocalStoreAnalyticsPlan(workspace_, p, mm, checkpoints_);
    ASSERT_FALSE(got.has_value()) << cs.name;
    EXPECT_EQ(storetest::Why(got.error()), cs.subreason) << cs.name << ": " << got.error().Text();
    // These refusals share one reason and one exit code; only the subreason says which check
    // failed, so callers must not expect to tell them apart by exit code.
    EXPECT_EQ(got.error().Find()->Reason, "resume_manifest_invalid");
    EXPECT_EQ(errors::ExitCode(got.error()), 30);
  }
}

// One edit is carried through three layers. Each step repairs the link that refused the previous
// attempt, so the next check has to catch it: first the file reference, then the plan hash, then
// the frozen capability.
TEST_F(SaexpPlanTest, EditedAdaptersAreRefusedAtEveryLayer) {
  auto p = plan({"store_overview"});
  auto m = writeRun(p);
  const std::string planPath = workspace_.Root + "/" + m.ExecutionPlan.Path;
  auto edited = p;
  edited.Datasets[0].SourceAdapters[0].CandidatePaths.push_back("ulvo.other.tool");

  // Only the plan file changed: its reference no longer matches.
  auto rewritten = writeLocalStoreAnalyticsJSONAtomic(planPath, localStoreAnalyticsExecutionPlanJSON(edited)).value();
  // The manifest still holds the size and SHA-256 of the first file, so the plan is refused on its
  // bytes.
  auto got = validateLocalStoreAnalyticsStoredPlan(workspace_, m, checkpoints_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(storetest::Why(got.error()), "file_hash_mismatch");
  EXPECT_EQ(got.error().Text(), "base.execution_plan bytes or SHA-256 do not match");

  // The reference updated too: the hash no longer matches the content.
  m.ExecutionPlan.Bytes = rewritten.Bytes;
  m.ExecutionPlan.SHA256 = rewritten.SHA256;
  got = validateLocalStoreAnalyticsStoredPlan(workspace_, m, checkpoints_);
  ASSERT_FALSE(got.has_value());
  // The file now matches its reference, but the plan still carries the hash taken before the extra
  // candidate path was added.
  EXPECT_EQ(storetest::Why(got.error()), "plan_hash_mismatch");

  // Hash recomputed and the manifest brought along: the frozen capability.
  rehash(edited);
  rewritten = writeLocalStoreAnalyticsJSONAtomic(planPath, localStoreAnalyticsExecutionPlanJSON(edited)).value();
  m.ExecutionPlan.Bytes = rewritten.Bytes;
  m.ExecutionPlan.SHA256 = rewritten.SHA256;
  // The manifest's hash has to move as well; otherwise the identity check would refuse first and
  // the adapter rule would not be reached.
  m.PlanHash = edited.PlanHash;
  got = validateLocalStoreAnalyticsStoredPlan(workspace_, m, checkpoints_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(storetest::Why(got.error()), "plan_adapter_mismatch");
  EXPECT_EQ(got.error().Text(), "plan dataset \"store_overview\" does not use its frozen capability");
  // None of the three attempts got as far as the checkpoint proof.
  EXPECT_TRUE(checkpointRuns_.empty());
}

// Holds the rules that a plan must satisfy by itself, without workspace or manifest. The cases do
// not rehash, so a stale hash must not hide the rule under test.
TEST_F(SaexpPlanTest, FrozenPlanRules) {
  const auto good = plan({"store_overview", "trade_orders", "service_diagnostics"});
  // The unchanged plan passes, so each refusal below is owed to the change made by its case.
  ASSERT_TRUE(validateLocalStoreAnalyticsFrozenPlan(good).has_value());

  using P = LocalStoreAnalyticsExecutionPlan;
  struct Case {
    std::string name;
    std::function<void(P&)> change;
    std::string subreason;
    // Left empty where only the subreason is held.
    std::string message;
  };
  // Three datasets are used so that each kind of window has a case: a full window at index 0, a
  // snapshot at 1 and the seven-day service window at 2. The service case starts on 2026-06-02 and
  // so covers six days instead of seven.
  const Case cases[] = {
      {"sync mode", [](P& p) { p.SyncMode = "delta"; }, "plan_sync_mode_invalid", "plan sync_mode is invalid"},
      {"policy", [](P& p) { p.CompletionPolicy = "later"; }, "plan_completion_policy_invalid", ""},
      {"parallel", [](P& p) { p.MaxParallel = 2; }, "plan_parallel_invalid", "plan max_parallel is invalid"},
      {"timeout zero", [](P& p) { p.WaitTimeout = "0s"; }, "plan_wait_timeout_invalid", ""},
      {"timeout text", [](P& p) { p.WaitTimeout = "soon"; }, "plan_wait_timeout_invalid", ""},
      {"full with base", [](P& p) { p.Base = LocalStoreAnalyticsBaseReference{"r", "m", std::string(64, 'a')}; },
       "plan_mode_fields_invalid", "full plan mode fields are inconsistent"},
      {"full without start", [](P& p) { p.RequestedWindow.StartDate.reset(); }, "plan_mode_fields_invalid", ""},
      {"incremental without base",
       [](P& p) {
         // Overlap and open start are set as incrementalPlan() sets them, which leaves the missing
         // base as the field at odds with the mode.
         p.SyncMode = "incremental";
         p.OverlapDays = 2;
         p.RequestedWindow.StartDate.reset();
       },
       "plan_mode_fields_invalid", "incremental plan mode fields are inconsistent"},
      {"reversed window", [](P& p) { p.RequestedWindow.StartDate = "2026-06-08"; }, "plan_window_invalid",
       "plan requested window has an invalid date range"},
      {"identity adapter", [](P& p) { p.IdentityAdapter.CandidatePaths.push_back("ulvo.member.get"); },
       "plan_adapter_mismatch", "plan identity adapter is not frozen"},
      {"no datasets", [](P& p) { p.Datasets.clear(); }, "plan_datasets_empty", ""},
      {"out of order", [](P& p) { std::swap(p.Datasets[0], p.Datasets[1]); }, "plan_dataset_order_invalid",
       "plan datasets are unknown, duplicated, or out of canonical order"},
      {"twice", [](P& p) { p.Datasets[1] = p.Datasets[0]; }, "plan_dataset_order_invalid", ""},
      {"unknown", [](P& p) { p.Datasets[0].Dataset = "store_overview_v2"; }, "plan_dataset_order_invalid", ""},
      {"business keys", [](P& p) { p.Datasets[0].BusinessKeys.push_back("extra"); }, "plan_adapter_mismatch",
       "plan dataset \"store_overview\" does not use its frozen capability"},
      {"apply mode", [](P& p) { p.Datasets[1].ApplyMode = "bogus_mode"; }, "plan_adapter_mismatch", ""},
      {"status", [](P& p) { p.Datasets[0].Status = "ready"; }, "plan_dataset_fields_invalid",
       "plan dataset \"store_overview\" status or requested window is invalid"},
      {"dataset window", [](P& p) { p.Datasets[0].RequestedWindow.EndDate = "2026-06-08"; },
       "plan_dataset_fields_invalid", ""},
      {"effective end", [](P& p) { p.Datasets[0].EffectiveFetchWindow.EndDate = "06/07/2026"; }, "plan_window_invalid",
       "dataset effective fetch window has an invalid end date"},
      {"fetch mode", [](P& p) { p.Datasets[1].FetchMode = "full_window"; }, "plan_fetch_semantics_invalid",
       "full dataset \"trade_orders\" fetch semantics are invalid"},
      {"overlap", [](P& p) { p.Datasets[0].OverlapDays = 1; }, "plan_fetch_semantics_invalid", ""},
      {"watermark", [](P& p) { p.Datasets[0].WatermarkBefore = LocalStoreAnalyticsWatermark{"observed_date", "x"}; },
       "plan_fetch_semantics_invalid", ""},
      {"shorter window", [](P& p) { p.Datasets[0].EffectiveFetchWindow.StartDate = "2026-06-02"; },
       "plan_fetch_semantics_invalid", ""},
      {"service window", [](P& p) { p.Datasets[2].EffectiveFetchWindow.StartDate = "2026-06-02"; },
       "plan_fetch_semantics_invalid", "full dataset \"service_diagnostics\" fetch semantics are invalid"},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy, so changes do not add up from one case to the next.
    auto p = good;
    c.change(p);
    auto got = validateLocalStoreAnalyticsFrozenPlan(p);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(storetest::Why(got.error()), c.subreason) << c.name << ": " << got.error().Text();
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().Text(), c.message) << c.name;
    }
  }
}

TEST(SaexpWindows, DateRangesAndServiceWindows) {
  // Both ends belong to the window, so equal dates make a valid window of one day.
  EXPECT_TRUE(validateLocalStoreAnalyticsWindow(std::string("2026-06-07"), "2026-06-07", "w").has_value());
  // An open start is acceptable to the window check itself; whether a plan may have one is decided
  // by the rules for its sync mode.
  EXPECT_TRUE(validateLocalStoreAnalyticsWindow(std::nullopt, "2026-06-07", "w").has_value());
  EXPECT_EQ(validateLocalStoreAnalyticsWindow(std::string("2026-06-08"), "2026-06-07", "w").error().Text(),
            "w has an invalid date range");
  // The month must have two digits; a badly written start is reported as a bad range, just like a
  // start after the end.
  EXPECT_EQ(validateLocalStoreAnalyticsWindow(std::string("2026-6-01"), "2026-06-07", "w").error().Text(),
            "w has an invalid date range");
  // 2026-02-30 has the right form but is not a calendar day. The end has its own message, separate
  // from that for the range.
  EXPECT_EQ(validateLocalStoreAnalyticsWindow(std::nullopt, "2026-02-30", "w").error().Text(),
            "w has an invalid end date");

  struct Case {
    std::optional<std::string> start;
    std::string end;
    std::string planEnd;
    bool valid;
  };
  // A service window counts seven days with both ends included: June 8 to 14 fits, June 7 to 14 is
  // eight. The right length is not enough, since the end must equal the plan's end. The last case
  // crosses a month: February 26 to 28 and March 1 to 4 make seven days in 2026.
  const Case cases[] = {
      {"2026-06-08", "2026-06-14", "2026-06-14", true},
      {"2026-06-07", "2026-06-14", "2026-06-14", false},
      {"2026-06-08", "2026-06-14", "2026-06-15", false},
      {std::nullopt, "2026-06-14", "2026-06-14", false},
      {"2026-02-26", "2026-03-04", "2026-03-04", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validLocalStoreAnalyticsServiceWindow(c.start, c.end, c.planEnd), c.valid)
        << c.start.value_or("-") << ".." << c.end;
  }
}

TEST(SaexpWatermarks, DatesInTheirOwnZone) {
  struct Case {
    std::string text;
    std::string date;  // empty: refused
  };
  // Surrounding spaces are dropped and fractions of a second are allowed. Hour 24, a time without
  // seconds and a date without dashes are refused.
  const Case cases[] = {
      {" 2026-06-07 ", "2026-06-07"},
      {"2026-06-07T23:30:00+08:00", "2026-06-07"},
      {"2026-06-07T00:30:00-02:00", "2026-06-07"},
      {"2026-06-07T10:20:30.5Z", "2026-06-07"},
      {"2026-06-07 23:59:59", "2026-06-07"},
      {"2026-06-07 24:00:00", ""},
      {"2026-06-07T10:20Z", ""},
      {"20260607", ""},
  };
  for (const auto& c : cases) {
    auto got = parseLocalStoreAnalyticsWatermarkDate(c.text);
    if (c.date.empty()) {
      ASSERT_FALSE(got.has_value()) << c.text;
      // One text serves all the refused forms, as the reader cannot know which of the three was
      // meant.
      EXPECT_EQ(got.error().Text(), "expected YYYY-MM-DD, RFC3339, or YYYY-MM-DD HH:MM:SS");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text;
    // Only the calendar day is held here; the instant that goes with it is not compared.
    EXPECT_EQ(formatLocalStoreAnalyticsDate(got->Date), c.date) << c.text;
  }
}

TEST_F(SaexpPlanTest, IncrementalPlanStaysPinnedToItsBase) {
  // Guards the test's own premise. Were this dataset a snapshot, planDataset() would give it no
  // watermark, and the cases below that edit the watermark would reach into an empty optional.
  ASSERT_NE(localStoreAnalyticsCapability("store_overview").first.DataShape, "snapshot");
  const auto base = writeReadyBase({"store_overview"});
  // The base holds only store_overview. The other two are snapshots, which count from the plan's
  // end rather than from earlier data, so the plan is valid without them in the base.
  const auto p = incrementalPlan(base, {"store_overview", "product_performance", "service_diagnostics"});
  // The three start rules side by side for an end of 2026-06-14: watermark day 7 + 1 - 2 gives
  // June 6, a snapshot takes the end day itself, and the service window goes back six days to June
  // 8.
  EXPECT_EQ(p.Datasets[0].EffectiveFetchWindow.StartDate, std::optional<std::string>("2026-06-06"));
  EXPECT_EQ(p.Datasets[1].EffectiveFetchWindow.StartDate, std::optional<std::string>("2026-06-14"));
  EXPECT_EQ(p.Datasets[2].EffectiveFetchWindow.StartDate, std::optional<std::string>("2026-06-08"));
  auto m = writeRun(p);
  auto ok = validateLocalStoreAnalyticsStoredPlan(workspace_, m, checkpoints_);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();

  // A zoned watermark counts by its own calendar day.
  const auto zoned = incrementalPlan(base, {"store_overview"}, "2026-06-07T23:30:00+08:00");
  // The day written in the text is June 7, so the start is the same as for the plain date.
  EXPECT_EQ(zoned.Datasets[0].EffectiveFetchWindow.StartDate, std::optional<std::string>("2026-06-06"));
  EXPECT_TRUE(validateLocalStoreAnalyticsFrozenPlan(zoned).has_value());

  using P = LocalStoreAnalyticsExecutionPlan;
  struct Case {
    std::string name;
    std::function<void(P&)> change;
    std::string message;
  };
  // "not derived" starts on June 7 where the watermark and the overlap give June 6, so a window
  // that looks reasonable is still refused. The last two cases each reach one day too far back:
  // two days for the snapshot, eight for the service window.
  const Case cases[] = {
      {"empty kind", [](P& p) { p.Datasets[0].WatermarkBefore->Kind.clear(); },
       "incremental dataset \"store_overview\" fetch semantics are invalid"},
      {"no watermark", [](P& p) { p.Datasets[0].WatermarkBefore.reset(); },
       "incremental dataset \"store_overview\" fetch semantics are invalid"},
      {"bad watermark", [](P& p) { p.Datasets[0].WatermarkBefore->Value = "June 7"; },
       "incremental dataset \"store_overview\" watermark is invalid"},
      {"not derived", [](P& p) { p.Datasets[0].EffectiveFetchWindow.StartDate = "2026-06-07"; },
       "incremental dataset \"store_overview\" effective window is not derived from its watermark"},
      {"snapshot window", [](P& p) { p.Datasets[1].EffectiveFetchWindow.StartDate = "2026-06-13"; },
       "incremental snapshot dataset \"product_performance\" fetch semantics are invalid"},
      {"service window", [](P& p) { p.Datasets[2].EffectiveFetchWindow.StartDate = "2026-06-07"; },
       "incremental snapshot dataset \"service_diagnostics\" fetch semantics are invalid"},
  };
  for (const auto& c : cases) {
    auto changed = p;
    c.change(changed);
    auto got = validateLocalStoreAnalyticsFrozenPlan(changed);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.message) << c.name;
    // The subreason is the same for all these cases, so the message is what tells them apart.
    EXPECT_EQ(storetest::Why(got.error()), "plan_fetch_semantics_invalid") << c.name;
  }

  auto incomplete = p;
  // Three characters cannot be a SHA-256 in hex, so the base reference is refused as invalid in
  // itself, under another subreason than a hash that does not match.
  incomplete.Base->ManifestSHA256 = "abc";
  EXPECT_EQ(storetest::Why(validateLocalStoreAnalyticsFrozenBase(workspace_, incomplete).error()), "plan_base_invalid");

  // The same content written in another layout is another file.
  const std::string basePath = workspace_.Root + "/" + base.ManifestPath;
  auto content = readLocalStoreAnalyticsManifest(basePath).value();
  // The compact encoder writes other bytes than the file writer that produced the base, so the
  // SHA-256 changes although the content does not.
  put(base.ManifestPath, jsonstrict::Encode(localStoreAnalyticsManifestJSON(content)));
  // The plan file and this run's manifest are untouched; only the base moved under them, so the
  // pinned hash is what stops the run.
  auto changed = validateLocalStoreAnalyticsStoredPlan(workspace_, m, checkpoints_);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(storetest::Why(changed.error()), "base_manifest_hash_mismatch");
  EXPECT_EQ(changed.error().Text(), "incremental base manifest changed after planning");

  // Re-pinned to a base that is no longer ready.
  content.Status = "partial";
  auto repinned = p;
  // The pin follows the new bytes, so the hash agrees and the status is left as the cause. The
  // plan's own hash is not renewed, because the base check is called directly.
  repinned.Base->ManifestSHA256 =
      put(base.ManifestPath, jsonstrict::Encode(localStoreAnalyticsManifestJSON(content))).SHA256;
  auto notReady = validateLocalStoreAnalyticsFrozenBase(workspace_, repinned);
  ASSERT_FALSE(notReady.has_value());
  EXPECT_EQ(notReady.error().Text(), "incremental base identity or status changed");

  fs::remove(basePath);
  auto deleted = validateLocalStoreAnalyticsFrozenBase(workspace_, repinned);
  ASSERT_FALSE(deleted.has_value());
  // A missing base is reported under the plan field that names it, so the message leads back to
  // the reference at fault.
  EXPECT_NE(deleted.error().Text().find("plan.base.manifest_path"), std::string::npos) << deleted.error().Text();
}

// Calls the comparison directly, so neither plan hash nor checkpoints play a part. The plan stays
// fixed and only the manifest is changed.
TEST_F(SaexpPlanTest, ManifestMustMatchThePlan) {
  const auto p = plan({"store_overview", "trade_orders"});
  const auto good = writeRun(p);
  ASSERT_TRUE(validateLocalStoreAnalyticsManifestMatchesPlan(workspace_, good, p).has_value());

  using M = LocalStoreAnalyticsManifest;
  struct Case {
    std::string name;
    std::function<void(M&)> change;
    std::string subreason;
    std::string message;
  };
  // The source path case lends the second dataset a page that is properly hashed under the first;
  // it is refused, so a path needs its file entry within its own dataset. The file case raises the
  // recorded size by one while the file on disk stays as it is.
  const Case cases[] = {
      {"sync mode", [](M& m) { m.SyncMode = "incremental"; }, "manifest_plan_mismatch",
       "manifest planning fields do not match execution plan"},
      {"base", [](M& m) { m.Base = LocalStoreAnalyticsBaseReference{"r", "m", std::string(64, 'a')}; },
       "manifest_plan_mismatch", ""},
      {"window", [](M& m) { m.RequestedWindow.StartDate.reset(); }, "manifest_plan_mismatch", ""},
      {"datasets", [](M& m) { m.Datasets.pop_back(); }, "manifest_plan_mismatch", ""},
      {"fetch mode", [](M& m) { m.Datasets[1].FetchMode = "full_window"; }, "manifest_plan_mismatch",
       "manifest dataset \"trade_orders\" does not match execution plan"},
      {"watermark", [](M& m) { m.Datasets[0].WatermarkBefore = LocalStoreAnalyticsWatermark{"observed_date", "x"}; },
       "manifest_plan_mismatch", "manifest dataset \"store_overview\" does not match execution plan"},
      {"source path", [](M& m) { m.Datasets[1].SourcePaths.push_back(m.Datasets[0].SourcePaths[0]); },
       "source_path_unverified",
       "manifest source path \"" + good.Datasets[0].SourcePaths[0] + "\" has no matching file hash"},
      {"file", [](M& m) { m.Datasets[0].Files.edit(0, [](LocalStoreAnalyticsFileReference& f) { f.Bytes += 1; }); }, "file_hash_mismatch",
       "manifest.datasets[store_overview].files[0] bytes or SHA-256 do not match"},
  };
  for (const auto& c : cases) {
    auto m = good;
    c.change(m);
    auto got = validateLocalStoreAnalyticsManifestMatchesPlan(workspace_, m, p);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(storetest::Why(got.error()), c.subreason) << c.name << ": " << got.error().Text();
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().Text(), c.message) << c.name;
    }
  }
}

// Every member set, so each one's form in the stored file is held.
LocalStoreAnalyticsExecutionPlan saexptFullPlan() {
  // The values serve only for encoding, reading and hashing. Texts such as "ab12" and "fp" would
  // not pass validation, so this plan must not be used where a valid one is needed.
  LocalStoreAnalyticsExecutionPlan p;
  p.Schema = std::string(localStoreAnalyticsExecutionPlanSchema);
  p.PlanHash = "ab12";
  p.RunID = "lsa_20260614T000000Z_00000002";
  // Seconds since the epoch for 2026-06-14T00:00:00Z, the text that the stored form must show.
  p.CreatedAt = LocalStoreAnalyticsInstant{std::chrono::seconds{1781395200}};
  p.SyncMode = "incremental";
  p.RequestedWindow = {std::nullopt, "2026-06-14"};
  p.OverlapDays = 2;
  p.CompletionPolicy = "detach";
  p.WaitTimeout = "30m0s";
  p.MaxParallel = 1;
  p.WorkspaceBinding = {"fp", "runs/r2"};
  p.Base = LocalStoreAnalyticsBaseReference{"r1", "runs/r1/manifest.json", "cd34"};
  p.IdentityAdapter = localStoreAnalyticsFixedIdentityAdapter();
  LocalStoreAnalyticsPlanDataset d;
  d.Dataset = "store_overview";
  d.DataShape = "time_series";
  d.FetchMode = "delta_window";
  d.ApplyMode = "merge_upsert";
  d.BusinessKeys = {"stat_date", "zel_id"};
  d.RequestedWindow = p.RequestedWindow;
  d.EffectiveFetchWindow = {"2026-06-06", "2026-06-14"};
  d.OverlapDays = 2;
  d.WatermarkBefore = LocalStoreAnalyticsWatermark{"observed_date", "2026-06-07"};
  d.Status = "planned";
  LocalStoreAnalyticsSourceAdapter a;
  a.Name = "overview";
  a.Role = "primary";
  a.CandidatePaths = {"ulvo.store.overview"};
  // "b" is put before "a" on purpose: the plain encoder must keep the order of insertion, which
  // sorted keys could not show.
  a.StaticParams = jsonstrict::Value{{"b", 2}, {"a", "x"}};
  LocalStoreAnalyticsPaginationAdapter pg;
  pg.Kind = "page";
  pg.ItemsPaths = {"data.list"};
  pg.FirstPageOnly = true;
  pg.PageParam = "page";
  pg.OffsetParam = "offset";
  pg.PageSizeParam = "size";
  pg.CursorParam = "cursor";
  pg.HasMorePaths = {"data.more"};
  pg.NextPaths = {"data.next"};
  pg.TotalPaths = {"data.total"};
  pg.DefaultPageSize = 50;
  a.Pagination = pg;
  LocalStoreAnalyticsAsyncAdapter as;
  as.TaskIDPaths = {"data.task"};
  as.StatusPaths = {"data.status"};
  as.Success = {"done"};
  as.Failed = {"failed"};
  as.Running = {"running"};
  as.PollIDParam = "task_id";
  as.SameCommand = true;
  a.Async = as;
  // The second adapter has no static parameters, pagination or async part, so the same text also
  // shows that these members are left out when absent.
  d.SourceAdapters = {a, localStoreAnalyticsFixedIdentityAdapter()};
  p.Datasets = {d};
  return p;
}

TEST(SaexpPlanFile, StoredBytesStayAsTheyAre) {
  const auto p = saexptFullPlan();
  // Holds names, order and form of the stored members. An open start date is written as null.
  // Renaming or moving a member in the JSON form breaks this comparison, and changed names or
  // values can also alter the hash of plans already stored.
  const std::string golden =
      R"({"schema":"local-store-analytics-execution-plan/v2","plan_hash":"ab12","run_id":"lsa_20260614T000000Z_00000002","created_at":"2026-06-14T00:00:00Z","sync_mode":"incremental","datasets":[{"dataset":"store_overview","data_shape":"time_series","fetch_mode":"delta_window","apply_mode":"merge_upsert","business_keys":["stat_date","zel_id"],"requested_window":{"start_date":null,"end_date":"2026-06-14"},"effective_fetch_window":{"start_date":"2026-06-06","end_date":"2026-06-14"},"overlap_days":2,"watermark_before":{"kind":"observed_date","value":"2026-06-07"},"source_adapters":[{"name":"overview","role":"primary","candidate_paths":["ulvo.store.overview"],"static_params":{"b":2,"a":"x"},"pagination":{"kind":"page","items_paths":["data.list"],"first_page_only":true,"page_param":"page","offset_param":"offset","page_size_param":"size","cursor_param":"cursor","has_more_paths":["data.more"],"next_paths":["data.next"],"total_paths":["data.total"],"default_page_size":50},"async":{"task_id_paths":["data.task"],"status_paths":["data.status"],"success":["done"],"failed":["failed"],"running":["running"],"poll_id_param":"task_id","same_command":true}},{"name":"member_identity","role":"identity","candidate_paths":["ulvo.member.list"]}],"status":"planned"}],"requested_window":{"start_date":null,"end_date":"2026-06-14"},"overlap_days":2,"completion_policy":"detach","wait_timeout":"30m0s","max_parallel":1,"workspace_binding":{"root_fingerprint":"fp","run_dir":"runs/r2"},"base":{"run_id":"r1","manifest_path":"runs/r1/manifest.json","manifest_sha256":"cd34"},"identity_adapter":{"name":"member_identity","role":"identity","candidate_paths":["ulvo.member.list"]}})";
  // Members in the plan's own order; the file writer sorts and indents them.
  EXPECT_EQ(jsonstrict::Encode(localStoreAnalyticsExecutionPlanJSON(p)), golden);
  auto bytes = encodeLocalStoreAnalyticsJSON(localStoreAnalyticsExecutionPlanJSON(p)).value();
  auto back = decodeLocalStoreAnalyticsPlan(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // Reading and writing again gives the same bytes, so the reader drops nothing that the writer
  // puts out for a fully set plan.
  EXPECT_EQ(encodeLocalStoreAnalyticsJSON(localStoreAnalyticsExecutionPlanJSON(*back)).value(), bytes);
  EXPECT_EQ(hashLocalStoreAnalyticsPlan(*back).value(), hashLocalStoreAnalyticsPlan(p).value());

  // Optional members left out when empty, and a plan without max_parallel
  // reads as 0 so the frozen-plan check refuses it.
  LocalStoreAnalyticsExecutionPlan bare;
  bare.MaxParallel = 1;
  // Empty lists are written as [] and an open start date as null, while an absent base leaves no
  // member at all.
  EXPECT_EQ(jsonstrict::Encode(localStoreAnalyticsExecutionPlanJSON(bare)), R"({"schema":"","plan_hash":"","run_id":"","created_at":"1970-01-01T00:00:00Z","sync_mode":"","datasets":[],"requested_window":{"start_date":null,"end_date":""},"overlap_days":0,"completion_policy":"","wait_timeout":"","max_parallel":1,"workspace_binding":{"root_fingerprint":"","run_dir":""},"identity_adapter":{"name":"","role":"","candidate_paths":[]}})");
  auto none = decodeLocalStoreAnalyticsPlan("{}");
  ASSERT_TRUE(none.has_value());
  // The struct itself defaults to 1, which would pass the frozen-plan check. The reader must not
  // fall back on that, or a plan that never stated its parallelism would be accepted.
  EXPECT_EQ(none->MaxParallel, 0);
  // A null member counts as absent, also for the dataset list. A null inside that list is a
  // different matter and is refused, as the cases in WrongTypesAreNamed show.
  auto nulls = decodeLocalStoreAnalyticsPlan(R"({"max_parallel":null,"base":null,"datasets":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(nulls->MaxParallel, 0);
  EXPECT_FALSE(nulls->Base.has_value());
}

TEST(SaexpPlanFile, WrongTypesAreNamed) {
  const std::string prefix = "parse local store analytics execution plan: ";
  // The message names the innermost field and not the path to it: a bad run_id inside base is
  // reported as run_id. Some names differ from the JSON key, with watermark_before reported as
  // "watermark" and identity_adapter as "source adapter". Null entries are refused in the lists
  // tried here.
  const std::pair<std::string, std::string> cases[] = {
      {R"([])", "field execution plan: expected an object"},
      {R"({"schema":1})", "field schema: expected a text"},
      {R"({"overlap_days":1.5})", "field overlap_days: expected an integer"},
      {R"({"created_at":"yesterday"})", "field created_at: expected an RFC 3339 time"},
      {R"({"created_at":5})", "field created_at: expected an RFC 3339 time"},
      {R"({"datasets":{}})", "field datasets: expected a list of objects"},
      {R"({"datasets":[1]})", "field datasets: expected a list of objects"},
      {R"({"datasets":[null]})", "field datasets: expected a list of objects"},
      {R"({"datasets":[{"business_keys":[1]}]})", "field business_keys: expected a list of texts"},
      {R"({"datasets":[{"business_keys":[null]}]})", "field business_keys: expected a list of texts"},
      {R"({"datasets":[{"requested_window":[]}]})", "field requested_window: expected an object"},
      {R"({"datasets":[{"watermark_before":"x"}]})", "field watermark: expected an object"},
      {R"({"datasets":[{"source_adapters":{}}]})", "field source_adapters: expected a list of objects"},
      {R"({"datasets":[{"source_adapters":[3]}]})", "field source adapter: expected an object"},
      {R"({"datasets":[{"source_adapters":[{"static_params":[]}]}]})", "field static_params: expected an object"},
      {R"({"datasets":[{"source_adapters":[{"pagination":[]}]}]})", "field pagination: expected an object"},
      {R"({"datasets":[{"source_adapters":[{"pagination":{"first_page_only":1}}]}]})", "field first_page_only: expected a boolean"},
      {R"({"datasets":[{"source_adapters":[{"pagination":{"default_page_size":"5"}}]}]})", "field default_page_size: expected an integer"},
      {R"({"datasets":[{"source_adapters":[{"async":1}]}]})", "field async: expected an object"},
      {R"({"datasets":[{"source_adapters":[{"async":{"success":"x"}}]}]})", "field success: expected a list of texts"},
      {R"({"workspace_binding":[]})", "field workspace_binding: expected an object"},
      {R"({"base":[]})", "field base: expected an object or null"},
      {R"({"base":{"run_id":1}})", "field run_id: expected a text"},
      {R"({"identity_adapter":"x"})", "field source adapter: expected an object"},
      {R"({"identity_adapter":{"candidate_paths":"x"}})", "field candidate_paths: expected a list of texts"},
      {R"({"requested_window":{"end_date":1}})", "field end_date: expected a text"},
  };
  for (const auto& [input, want] : cases) {
    auto got = decodeLocalStoreAnalyticsPlan(input);
    ASSERT_FALSE(got.has_value()) << input;
    // The whole text is compared, so rewording a reader message means changing this table with it.
    EXPECT_EQ(got.error().Text(), prefix + want) << input;
  }
}

}  // namespace
}  // namespace sellbox::storeengine
