// Pins collect run preparation: a full run writes its plan and skeleton that resume, an incremental run pins its
// base, a resume keeps the plan and refuses finished or edited runs, and dataset fetch modes, windows, run ids and
// durations. SaprepareRunTest is a WorkspaceTest with a hand-set clock and a counting random source, so run ids and
// hashes are fixed, and it can finish a run by hand into manifest.json to serve as a base.
#include "storeengine/collect/run_preparation.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "storeengine/atomic_files.hpp"
#include "storeengine/shared/collect_manifest_verify.hpp"
#include "asynctask/poller.hpp"
#include "cobracmd/flags.hpp"
#include "errors/error.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "storeengine/test_support.hpp"

namespace sellbox::storeengine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives an empty string for an error without structured details, so a case that expects "" covers
// plain errors too.
std::string saprepReason(const errors::Error& err) {
  auto* s = err.Find();
  return s == nullptr ? std::string() : s->Reason;
}

// Works like saprepReason, so a plain error compares equal to an empty expected subreason.
std::string saprepSubreason(const errors::Error& err) {
  auto* s = err.Find();
  return s == nullptr ? std::string() : s->Subreason;
}

// Built from sys_days, so the time is UTC and does not depend on the time zone of the machine
// running the tests.
std::chrono::system_clock::time_point saprepAt(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// Returns a reference into the caller's vector, so that vector has to outlive the result.
const LocalStoreAnalyticsPlanDataset& saprepDataset(const std::vector<LocalStoreAnalyticsPlanDataset>& datasets,
                                                    std::string_view id) {
  for (const auto& d : datasets) {
    if (d.Dataset == id) return d;
  }
  // A function that returns a value cannot use a fatal assertion, so a miss is recorded as a
  // failure and this empty entry is returned. It is static so that the reference stays valid after
  // the call.
  static const LocalStoreAnalyticsPlanDataset none;
  ADD_FAILURE() << "no dataset " << id;
  return none;
}

class SaprepareRunTest : public storetest::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    // Both lambdas capture the fixture and read its fields when called, so a test can move now_
    // between two runs without setting the dependencies again.
    deps_.Now = [this] { return now_; };
    deps_.Random = [this](std::span<std::byte> out) -> std::expected<void, errors::Error> {
      // The counter goes up before use and is never reset within a test. The first run therefore
      // gets bytes 01 02 03 04 and the second 05 06 07 08, which keeps run ids both predictable
      // and distinct.
      for (auto& b : out) b = static_cast<std::byte>(++counter_);
      return {};
    };
  }

  // Starts from the full-run options and changes what an incremental run needs. The start date is
  // cleared because the window start comes from the base; the overlap of 2 puts a delta start one
  // day before the watermark.
  LocalStoreAnalyticsCollectOptions incremental(std::vector<std::string> datasets, const std::string& baseManifest,
                                                const std::string& end) const {
    auto o = FullCollect(std::move(datasets));
    o.SyncMode = "incremental";
    o.StartDate.clear();
    o.EndDate = end;
    o.OverlapDays = 2;
    o.BaseManifest = baseManifest;
    return o;
  }

  // Writes under the absolute path, then puts the workspace-relative path into the reference, just
  // as preparation does for the plan file. The reference can then go straight into a manifest.
  LocalStoreAnalyticsFileReference put(const std::string& relative, std::string_view bytes) {
    auto ref = writeLocalStoreAnalyticsBytesAtomic(workspace_.Root + "/" + relative, bytes);
    EXPECT_TRUE(ref.has_value());
    ref->Path = relative;
    return *ref;
  }

  // A prepared full run finished by hand: member list, one raw page per
  // dataset and `watermark` after, written as manifest.json. Returns its
  // workspace-relative path.
  std::string readyBase(const std::vector<std::string>& ids, const std::string& watermark) {
    // The base begins as a real prepared run, so it has a genuine stored plan, which an
    // incremental run validates before it accepts the base.
    auto run = prepareLocalStoreAnalyticsRun(deps_, FullCollect(ids));
    EXPECT_TRUE(run.has_value()) << run.error().Text();
    auto m = run->Manifest;
    const std::string runDir = m.WorkspaceBinding.RunDir;
    // From here the manifest is edited to look like a completed collection. The files it refers to
    // are really written through put(), so their recorded digests match the bytes on disk.
    m.Status = "ready";
    m.CompletedAt = now_;
    m.SourceIdentityPath = runDir + "/raw/identity/member_list.json";
    m.SourceIdentityFile = put(m.SourceIdentityPath, R"({"data":[{"self":true,"zelId":"42"}]})");
    for (auto& d : m.Datasets) {
      d.Status = "ready";
      // Both completion flags are set together with the status and the stop reason, so that the
      // entry tells one consistent story.
      d.TaskComplete = d.SourceComplete = true;
      d.StopReason = "source_exhausted";
      d.WatermarkAfter = LocalStoreAnalyticsWatermark{"observed_date", watermark};
      d.Files.push_back(put(runDir + "/raw/" + d.Dataset + "/000001.json", R"({"success":true})"));
    }
    // Saved beside manifest.partial.json, which stays on disk with its planned status. The run
    // directory then holds both manifests.
    const std::string rel = runDir + "/manifest.json";
    EXPECT_TRUE(writeLocalStoreAnalyticsJSONAtomic(workspace_.Root + "/" + rel, localStoreAnalyticsManifestJSON(m)).has_value());
    // Moves the clock on, so a run prepared after the base gets a later creation time and a
    // different timestamp in its id.
    now_ += 1h;
    return rel;
  }

  // Counts the entries in the output directory, which shows whether a call has created a new run
  // directory.
  std::size_t runDirs() const {
    const fs::path out = base_ / "ws" / ".sellbox_tmp" / "local-store-analytics";
    // A directory_iterator on a missing path throws, so a directory that was never created counts
    // as zero.
    if (!fs::exists(out)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(out), fs::directory_iterator()));
  }

  LocalStoreAnalyticsPlannerDeps deps_;
  // This instant shows up in the expected run ids as 20260607T081530Z.
  std::chrono::system_clock::time_point now_ = saprepAt(2026, 6, 7, 8, 15, 30);
  unsigned counter_ = 0;
};

// Follows one run through its whole preparation: the returned plan, the files on disk, and a
// resume from those files.
TEST_F(SaprepareRunTest, FullRunWritesPlanAndSkeletonThatResume) {
  auto run = prepareLocalStoreAnalyticsRun(deps_, FullCollect({"store_overview", "trade_orders", "service_diagnostics"}));
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  const auto& plan = run->Plan;
  // The time part is the fixture's clock and the last eight digits are the first four counter
  // values.
  EXPECT_EQ(plan.RunID, "lsa_20260607T081530Z_01020304");
  const std::string runDir = ".sellbox_tmp/local-store-analytics/" + plan.RunID;
  EXPECT_EQ(plan.WorkspaceBinding, (LocalStoreAnalyticsWorkspaceBinding{workspace_.Fingerprint, runDir}));
  EXPECT_EQ(plan.RequestedWindow, (LocalStoreAnalyticsRequestedWindow{"2026-06-01", "2026-06-07"}));
  EXPECT_EQ(plan.WaitTimeout, "30m0s");
  EXPECT_EQ(plan.MaxParallel, 1);
  EXPECT_EQ(plan.OverlapDays, 0);
  EXPECT_FALSE(plan.Base.has_value());
  EXPECT_EQ(plan.IdentityAdapter, localStoreAnalyticsFixedIdentityAdapter());
  // Here PlanHash is already filled in, yet hashing again gives the same value, so the field does
  // not feed into its own hash.
  EXPECT_EQ(plan.PlanHash, hashLocalStoreAnalyticsPlan(plan).value());

  struct Want {
    std::string dataset, fetchMode, start;
  };
  // All three starts are equal for different reasons. The first two datasets take the requested
  // window as it is, while service_diagnostics computes its own: 2026-06-07 less six days is
  // 2026-06-01.
  for (const Want& w : {Want{"store_overview", "full_window", "2026-06-01"},
                        Want{"trade_orders", "snapshot_refresh", "2026-06-01"},
                        Want{"service_diagnostics", "snapshot_refresh", "2026-06-01"}}) {
    const auto& d = saprepDataset(plan.Datasets, w.dataset);
    EXPECT_EQ(d.FetchMode, w.fetchMode) << w.dataset;
    EXPECT_EQ(d.EffectiveFetchWindow, (LocalStoreAnalyticsRequestedWindow{w.start, "2026-06-07"})) << w.dataset;
    EXPECT_EQ(d.Status, "planned");
    EXPECT_FALSE(d.WatermarkBefore.has_value());
    EXPECT_EQ(d.SourceAdapters, localStoreAnalyticsCapability(w.dataset).first.Adapters);
  }

  EXPECT_EQ(run->PlanRelativePath, runDir + "/execution-plan.json");
  EXPECT_EQ(run->ManifestRelativePath, runDir + "/manifest.partial.json");
  EXPECT_EQ(run->PlanPath, workspace_.Root + "/" + run->PlanRelativePath);
  EXPECT_FALSE(run->Resumed);
  EXPECT_TRUE(run->CompletionPolicy.empty());

  // What is on disk is what was returned.
  auto stored = readLocalStoreAnalyticsPlan(run->PlanPath);
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  // Compares the JSON forms, so every field that reaches the plan file takes part in the
  // comparison.
  EXPECT_TRUE(localStoreAnalyticsJSONEqual(localStoreAnalyticsExecutionPlanJSON(*stored),
                                           localStoreAnalyticsExecutionPlanJSON(plan)));
  // The raw document is examined as well as the decoded manifest, because decoding could hide
  // whether a key was written as null or as an empty array.
  auto raw = pathutils::ReadFile(run->ManifestPath);
  ASSERT_TRUE(raw.has_value());
  auto doc = jsonstrict::Decode(*raw);
  ASSERT_TRUE(doc.has_value());
  EXPECT_TRUE((*doc)["sync_requests"].is_array());
  EXPECT_TRUE((*doc)["completed_at"].is_null());
  EXPECT_TRUE((*doc)["base"].is_null());
  const auto m = readLocalStoreAnalyticsManifest(run->ManifestPath).value();
  EXPECT_EQ(m.Status, "planned");
  EXPECT_EQ(m.CreatedAt, now_);
  EXPECT_EQ(m.UpdatedAt, now_);
  EXPECT_EQ(m.PlanHash, plan.PlanHash);
  EXPECT_EQ(m.ExecutionPlan.Path, run->PlanRelativePath);
  // The digest is computed again from the file on disk, which proves that the manifest's reference
  // matches the plan as written.
  EXPECT_EQ(m.ExecutionPlan.SHA256, readLocalStoreAnalyticsFileReference(run->PlanPath).value().SHA256);
  EXPECT_FALSE(m.SourceIdentityFile.has_value());
  ASSERT_EQ(m.Datasets.size(), 3u);
  for (const auto& d : m.Datasets) {
    EXPECT_EQ(d.Status, "planned");
    EXPECT_EQ(d.StopReason, "collection_not_started");
    // One check covers three flags: it fails if any of them is set.
    EXPECT_FALSE(d.TaskComplete || d.SourceComplete || d.Unchanged);
    EXPECT_TRUE(d.Files.empty());
  }

  // A planned run that never reached a source resumes without an identity.
  auto resumed = resumeLocalStoreAnalyticsRun(workspace_, run->ManifestRelativePath);
  // The manifest is passed by its relative path, the form a user would give. The result must lead
  // back to the same absolute files.
  ASSERT_TRUE(resumed.has_value()) << resumed.error().Text();
  EXPECT_TRUE(resumed->Resumed);
  EXPECT_EQ(resumed->Plan.PlanHash, plan.PlanHash);
  EXPECT_EQ(resumed->PlanRelativePath, run->PlanRelativePath);
  EXPECT_EQ(resumed->ManifestPath, run->ManifestPath);
}

// Separates what identifies a run from what identifies a plan: ids and directories differ while
// the hash stays equal.
TEST_F(SaprepareRunTest, SameOptionsASecondApartShareOnlyTheHash) {
  const auto options = FullCollect({"store_overview", "service_diagnostics"});
  auto first = prepareLocalStoreAnalyticsRun(deps_, options);
  // One second is enough to change the time part of the id, and the random part changes too
  // because the counter runs on.
  now_ += 1s;
  auto second = prepareLocalStoreAnalyticsRun(deps_, options);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first->Plan.RunID, second->Plan.RunID);
  EXPECT_NE(first->Plan.WorkspaceBinding.RunDir, second->Plan.WorkspaceBinding.RunDir);
  EXPECT_EQ(first->Plan.PlanHash, second->Plan.PlanHash);
  EXPECT_EQ(runDirs(), 2u);
}

// Checks that the plan records exactly which base it was built on, that the result can be resumed,
// and that bad bases or dates are refused before anything is written.
TEST_F(SaprepareRunTest, IncrementalRunPinsItsBase) {
  const std::vector<std::string> ids{"store_overview", "product_performance", "service_diagnostics"};
  const std::string basePath = readyBase(ids, "2026-06-07");
  auto run = prepareLocalStoreAnalyticsRun(deps_, incremental(ids, basePath, "2026-06-14"));
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  const auto& plan = run->Plan;
  const auto baseManifest = readLocalStoreAnalyticsManifest(workspace_.Root + "/" + basePath).value();
  ASSERT_TRUE(plan.Base.has_value());
  // Preparation hashes the bytes it had read, while this side hashes the file again. Equality
  // shows that the pinned digest belongs to the base as it stands on disk.
  EXPECT_EQ(*plan.Base, (LocalStoreAnalyticsBaseReference{
                            baseManifest.RunID, basePath,
                            readLocalStoreAnalyticsFileReference(workspace_.Root + "/" + basePath).value().SHA256}));
  EXPECT_EQ(run->Manifest.Base, plan.Base);
  // The requested window has no start, because an incremental run takes its starts from the base
  // and the fetch modes.
  EXPECT_EQ(plan.RequestedWindow, (LocalStoreAnalyticsRequestedWindow{std::nullopt, "2026-06-14"}));
  EXPECT_EQ(plan.OverlapDays, 2);
  const auto& overview = saprepDataset(plan.Datasets, "store_overview");
  EXPECT_EQ(overview.WatermarkBefore, (LocalStoreAnalyticsWatermark{"observed_date", "2026-06-07"}));
  // Index 0 is store_overview, since manifest entries keep the order of the requested ids.
  EXPECT_EQ(run->Manifest.Datasets[0].WatermarkBefore, overview.WatermarkBefore);

  // The persisted plan passes the same checks a resume makes.
  auto resumed = resumeLocalStoreAnalyticsRun(workspace_, run->ManifestRelativePath);
  // This covers the stored plan as a whole, including the base reference and the delta watermark,
  // which a full run does not have.
  ASSERT_TRUE(resumed.has_value()) << resumed.error().Text();

  // Refusals before the plan is written leave nothing behind.
  const std::size_t before = runDirs();
  struct Case {
    std::string name;
    LocalStoreAnalyticsCollectOptions options;
    std::string subreason;
  };
  // The first case ends on 2026-06-05, one day before the effective start: watermark 2026-06-07
  // with overlap 2 starts on 2026-06-06. The second offers the planned manifest prepared above,
  // which exists and decodes but is not ready. The third names a path that does not exist.
  const Case cases[] = {
      {"end before watermark", incremental(ids, basePath, "2026-06-05"), "incremental_window_before_watermark"},
      {"base not ready", incremental(ids, run->ManifestRelativePath, "2026-06-14"), "base_manifest_not_ready"},
      {"base missing", incremental(ids, "nowhere/manifest.json", "2026-06-14"), "workspace_path_invalid"},
  };
  for (const auto& c : cases) {
    auto got = prepareLocalStoreAnalyticsRun(deps_, c.options);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(saprepSubreason(got.error()), c.subreason) << c.name << ": " << got.error().Text();
  }
  // The count is the same as before the loop, so none of the refused calls left a run directory.
  EXPECT_EQ(runDirs(), before);
}

// Goes through resuming by way of the prepare entry point, then through three refusals: a finished
// run, an identity file with the wrong digest, and an edited plan.
TEST_F(SaprepareRunTest, ResumeKeepsThePlanAndRefusesFinishedRuns) {
  auto run = prepareLocalStoreAnalyticsRun(deps_, FullCollect({"store_overview"}));
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  // Kept for two uses: to prove that the resume left the plan file alone, and later to build an
  // edited version of it.
  const std::string planBytes = pathutils::ReadFile(run->PlanPath).value();
  const std::size_t dirs = runDirs();

  auto options = FullCollect({"trade_orders"});  // everything but the policy is ignored on resume
  // The blanks around the path are deliberate: the resume has to find the manifest in spite of
  // them.
  options.ResumeManifest = " " + run->ManifestRelativePath + " ";
  options.CompletionPolicy = "detach";
  auto resumed = prepareLocalStoreAnalyticsRun(deps_, options);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().Text();
  EXPECT_TRUE(resumed->Resumed);
  // The override reaches only the returned run. The plan still says "wait", so its hash stays
  // valid.
  EXPECT_EQ(resumed->CompletionPolicy, "detach");
  EXPECT_EQ(resumed->Plan.CompletionPolicy, "wait");
  EXPECT_EQ(resumed->Plan.PlanHash, run->Plan.PlanHash);
  // The options named trade_orders, but the dataset comes from the stored plan.
  EXPECT_EQ(resumed->Plan.Datasets[0].Dataset, "store_overview");
  EXPECT_EQ(pathutils::ReadFile(run->PlanPath).value(), planBytes);
  // No directory was added, so the resume reused the existing run and did not prepare a new one.
  EXPECT_EQ(runDirs(), dirs);

  // This prepares and finishes a separate run, so the first run's files stay untouched for the
  // checks below.
  const std::string ready = readyBase({"store_overview"}, "2026-06-07");
  auto terminal = resumeLocalStoreAnalyticsRun(workspace_, ready);
  ASSERT_FALSE(terminal.has_value());
  EXPECT_EQ(saprepReason(terminal.error()), "resume_manifest_invalid");
  EXPECT_EQ(saprepSubreason(terminal.error()), "resume_status_terminal");
  // The whole text is pinned, with the quotes around the status, and the hint and exit code are
  // checked alongside it.
  EXPECT_EQ(terminal.error().Text(), "manifest status \"ready\" cannot be resumed");
  EXPECT_EQ(terminal.error().Find()->Hint,
            "Use a planned, pending, or partial manifest; ready manifests are incremental bases.");
  EXPECT_EQ(errors::ExitCode(terminal.error()), 30);

  // An identity file, once there, is checked even on a planned run; an
  // edited plan is refused.
  auto withIdentity = run->Manifest;
  // The status stays "planned", so it is the presence of the identity file alone that brings on
  // the check.
  withIdentity.SourceIdentityPath = withIdentity.WorkspaceBinding.RunDir + "/raw/identity/member_list.json";
  withIdentity.SourceIdentityFile = put(withIdentity.SourceIdentityPath, R"({"data":[]})");
  // The digest has the right length but does not belong to the file just written, so the refusal
  // comes from the comparison and not from a malformed value.
  withIdentity.SourceIdentityFile->SHA256 = std::string(64, '0');
  ASSERT_TRUE(
      writeLocalStoreAnalyticsJSONAtomic(run->ManifestPath, localStoreAnalyticsManifestJSON(withIdentity)).has_value());
  auto identity = resumeLocalStoreAnalyticsRun(workspace_, run->ManifestRelativePath);
  ASSERT_FALSE(identity.has_value());
  EXPECT_EQ(saprepSubreason(identity.error()), "file_hash_mismatch") << identity.error().Text();
  // The message has to name the field, because a plan file with a wrong digest gives the same
  // subreason.
  EXPECT_NE(identity.error().Text().find("source_identity_file"), std::string::npos) << identity.error().Text();

  // Puts the original manifest back first. Otherwise the identity check, which runs before the
  // plan is read, would fail again and hide the plan refusal.
  ASSERT_TRUE(
      writeLocalStoreAnalyticsJSONAtomic(run->ManifestPath, localStoreAnalyticsManifestJSON(run->Manifest)).has_value());
  // One trailing space leaves the JSON meaning the same but changes the bytes. The manifest still
  // holds the old digest, so the refusal shows that the plan is compared byte for byte.
  put(run->PlanRelativePath, planBytes + " ");
  auto edited = resumeLocalStoreAnalyticsRun(workspace_, run->ManifestRelativePath);
  ASSERT_FALSE(edited.has_value());
  EXPECT_EQ(saprepSubreason(edited.error()), "file_hash_mismatch") << edited.error().Text();
  EXPECT_NE(edited.error().Text().find("resume.execution_plan"), std::string::npos) << edited.error().Text();
}

// A base manifest of `ids`, each observed up to `watermark` (none: no watermark).
LocalStoreAnalyticsManifest saprepBase(std::initializer_list<const char*> ids, std::optional<std::string> watermark) {
  // Only the id and WatermarkAfter are filled in, because the dataset builder reads nothing else
  // from a base.
  LocalStoreAnalyticsManifest m;
  for (const char* id : ids) {
    LocalStoreAnalyticsDatasetManifest d;
    d.Dataset = id;
    // An absent watermark and a blank one are different inputs, so the optional is tested here and
    // blank text is passed through.
    if (watermark) d.WatermarkAfter = LocalStoreAnalyticsWatermark{"observed_date", *watermark};
    m.Datasets.push_back(d);
  }
  return m;
}

// Calls the dataset builder directly, without a workspace or files, to go through the combinations
// of mode, shape, overlap and watermark format.
TEST(SaprepareRunDatasets, FetchModesAndWindows) {
  struct Case {
    std::string name;
    std::string mode;
    std::string end;
    std::int64_t overlap;
    std::string watermark;
    std::string dataset, fetchMode, start;
  };
  // In the one-day delta the start equals the end, 2026-06-06, which is still a valid window. With
  // overlap 1 the start is the watermark's own day. The zoned and timestamp watermarks show that
  // only the calendar day as written counts, and that blanks around the text are accepted.
  const Case cases[] = {
      {"incremental delta", "incremental", "2026-06-14", 2, "2026-06-07", "store_overview", "delta_window", "2026-06-06"},
      {"one-day delta", "incremental", "2026-06-06", 2, "2026-06-07", "store_overview", "delta_window", "2026-06-06"},
      {"overlap one", "incremental", "2026-06-14", 1, "2026-06-07", "store_overview", "delta_window", "2026-06-07"},
      {"zoned watermark", "incremental", "2026-06-14", 2, "2026-06-07T23:30:00+08:00", "store_overview",
       "delta_window", "2026-06-06"},
      {"timestamp watermark", "incremental", "2026-06-14", 2, " 2026-06-07 23:30:00 ", "store_overview",
       "delta_window", "2026-06-06"},
      {"incremental snapshot", "incremental", "2026-06-14", 2, "2026-06-07", "product_performance",
       "snapshot_refresh", "2026-06-14"},
      {"incremental service week", "incremental", "2026-06-14", 2, "2026-06-07", "service_diagnostics",
       "snapshot_refresh", "2026-06-08"},
      {"full service week", "full", "2026-06-30", 0, "", "service_diagnostics", "snapshot_refresh", "2026-06-24"},
      {"full snapshot", "full", "2026-06-30", 0, "", "product_performance", "snapshot_refresh", "2026-06-01"},
  };
  for (const auto& c : cases) {
    LocalStoreAnalyticsCollectOptions o;
    o.SyncMode = c.mode;
    o.Datasets = {c.dataset};
    o.OverlapDays = c.overlap;
    // The base leaves out service_diagnostics, so the incremental service case also shows that its
    // weekly window needs no base entry.
    const auto b = saprepBase({"store_overview", "product_performance"}, c.watermark);
    const std::optional<std::string> start =
        c.mode == "full" ? std::optional<std::string>("2026-06-01") : std::nullopt;
    // Full runs get a null base and incremental ones a null start, the same pairing that
    // preparation uses.
    auto got = buildLocalStoreAnalyticsPlanDatasets(start, c.end, o, c.mode == "full" ? nullptr : &b);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    ASSERT_EQ(got->size(), 1u);
    const auto& d = got->front();
    EXPECT_EQ(d.FetchMode, c.fetchMode) << c.name;
    EXPECT_EQ(d.EffectiveFetchWindow, (LocalStoreAnalyticsRequestedWindow{c.start, c.end})) << c.name;
    // The requested window stays as given even where the effective window was computed, so the two
    // cannot be mixed up unnoticed.
    EXPECT_EQ(d.RequestedWindow, (LocalStoreAnalyticsRequestedWindow{start, c.end})) << c.name;
    EXPECT_EQ(d.OverlapDays, c.overlap) << c.name;
    if (c.fetchMode == "delta_window") {
      // Entry 0 of the base is store_overview, the only dataset with a delta window in these
      // cases. Its watermark must be carried over as it was written, with any zone or blanks.
      EXPECT_EQ(d.WatermarkBefore, b.Datasets[0].WatermarkAfter) << c.name;
    } else {
      EXPECT_FALSE(d.WatermarkBefore.has_value()) << c.name;
    }
  }
}

// Each case breaks one input of the dataset builder and pins the reason, subreason and full
// message of the result.
TEST(SaprepareRunDatasets, Refusals) {
  auto base = [](std::optional<std::string> watermark) { return saprepBase({"store_overview"}, std::move(watermark)); };
  struct Case {
    std::string name;
    std::string dataset;
    std::string end;
    std::optional<LocalStoreAnalyticsManifest> base;
    std::string reason, subreason, message;
  };
  // The first three cases reach the same refusal by different routes: no watermark, a blank one,
  // and a base without the dataset. The service case uses a month without zero padding. The last
  // case expects empty reason and subreason, since an unknown dataset gives a plain error.
  const Case cases[] = {
      {"no watermark", "store_overview", "2026-06-14", base(std::nullopt), "base_manifest_invalid",
       "base_watermark_missing", "base dataset \"store_overview\" has no usable watermark"},
      {"blank watermark", "store_overview", "2026-06-14", base("  "), "base_manifest_invalid",
       "base_watermark_missing", "base dataset \"store_overview\" has no usable watermark"},
      {"dataset not in base", "store_overview", "2026-06-14", LocalStoreAnalyticsManifest{}, "base_manifest_invalid",
       "base_watermark_missing", "base dataset \"store_overview\" has no usable watermark"},
      {"unreadable watermark", "store_overview", "2026-06-14", base("June 7"), "base_manifest_invalid",
       "base_watermark_invalid",
       "base dataset \"store_overview\" watermark is invalid: expected YYYY-MM-DD, RFC3339, or YYYY-MM-DD HH:MM:SS"},
      {"end before watermark", "store_overview", "2026-06-05", base("2026-06-07"), "invalid_parameter_value",
       "incremental_window_before_watermark",
       "incremental end date precedes the effective watermark for dataset \"store_overview\""},
      {"service end date", "service_diagnostics", "2026-6-14", base("2026-06-07"), "resume_manifest_invalid",
       "plan_window_invalid", "service diagnostics end date is invalid"},
      {"unknown dataset", "nope", "2026-06-14", base("2026-06-07"), "", "",
       "missing frozen capability for dataset \"nope\""},
  };
  for (const auto& c : cases) {
    LocalStoreAnalyticsCollectOptions o;
    o.SyncMode = "incremental";
    o.Datasets = {c.dataset};
    o.OverlapDays = 2;
    auto got = buildLocalStoreAnalyticsPlanDatasets(std::nullopt, c.end, o, c.base ? &*c.base : nullptr);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.message) << c.name;
    EXPECT_EQ(saprepReason(got.error()), c.reason) << c.name;
    EXPECT_EQ(saprepSubreason(got.error()), c.subreason) << c.name;
    // The plain error of the unknown dataset carries no refusal details, so exit code 30 is
    // expected only where a reason is.
    if (!c.reason.empty()) {
      EXPECT_EQ(errors::ExitCode(got.error()), 30) << c.name;
    }
  }
}

// Pins the exact layout of the id and how a failing random source is passed on.
TEST(SaprepareRunID, UTCSecondsAndFourRandomBytes) {
  // Also checks that exactly four bytes are requested, which is what the fixed array can supply.
  const auto fixed = [](std::span<std::byte> out) -> std::expected<void, errors::Error> {
    const unsigned char bytes[] = {0x0a, 0x1b, 0x2c, 0x3d};
    EXPECT_EQ(out.size(), 4u);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::byte>(bytes[i]);
    return {};
  };
  // The extra 999 ms must vanish: the id keeps second 30 and does not round up to 31.
  auto id = newLocalStoreAnalyticsRunID(saprepAt(2026, 6, 7, 8, 15, 30) + 999ms, fixed);
  ASSERT_TRUE(id.has_value());
  // The first byte, 0a, shows that a leading zero is kept, so the random part stays at eight
  // digits.
  EXPECT_EQ(*id, "lsa_20260607T081530Z_0a1b2c3d");

  const auto broken = [](std::span<std::byte>) -> std::expected<void, errors::Error> {
    return std::unexpected(errors::New("entropy unavailable"));
  };
  auto failed = newLocalStoreAnalyticsRunID(saprepAt(2026, 6, 7, 0, 0, 0), broken);
  ASSERT_FALSE(failed.has_value());
  // The source's own message follows the prefix, so the cause stays visible to the user.
  EXPECT_EQ(failed.error().Text(), "generate local store analytics run id: entropy unavailable");
}

// A plan stores its wait timeout as text, so each text has to read back to the same duration, to
// the nanosecond.
TEST(SaprepareRunDuration, TextsReadBackAsTheSameDuration) {
  // The 2us case covers the replaced micro sign. 1500us shows that from one millisecond up the
  // larger unit is used with a fraction, and 1h + 1ms shows that zero minutes are kept once hours
  // are present.
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {30min, "30m0s"},  {90s, "1m30s"},       {10min, "10m0s"},       {2h, "2h0m0s"},
      {1500ms, "1.5s"},  {250ms, "250ms"},     {1500us, "1.5ms"},      {2us, "2us"},
      {7ns, "7ns"},      {1h + 1ms, "1h0m0.001s"},
  };
  for (const auto& [duration, text] : cases) {
    EXPECT_EQ(formatLocalStoreAnalyticsDuration(duration), text);
    // Both parsers are tried on the same text, because the format has to suit each of them and
    // they return their results in different types.
    EXPECT_EQ(cobracmd::ParseDuration(text).value(), duration) << text;
    EXPECT_EQ(asynctask::ParseDuration(text), std::optional(duration)) << text;
  }
}

}  // namespace
}  // namespace sellbox::storeengine
