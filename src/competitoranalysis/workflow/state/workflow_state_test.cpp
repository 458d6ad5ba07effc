/*
 * Checks how a run's state file is created, saved and loaded, and how the paths around it are
 * resolved. The state tests start from a real run initialised in a temporary directory, then
 * change the file, the directory, the lock or the state in memory and look at both the error and
 * what is left on disk. Saving depends on the revision the caller loaded: each successful save
 * moves it on by one, and a caller still holding the old number is refused. The path tests work on
 * small directory trees or on plain strings.
 */
#include "competitoranalysis/workflow/state/workflow_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>

#include "competitoranalysis/workflow/state/workflow_state_init.hpp"
#include "competitoranalysis/workflow/workflow_test_fixtures.hpp"
#include "errors/test_support.hpp"
#include "objectstore/lock.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;

// Empty text stands for no error, so a result can be compared with one expected string whether it
// failed or not.
std::string stateTestText(const errors::Error& err) { return err ? err.Text() : std::string(); }

// A run made by the initialisation from the fixture plan.
WorkflowState stateTestRun(const fs::path& dir) {
  // If initialisation fails, the failure is recorded and a blank state is returned. The message
  // reads error() only in that case, because calling it on an expected that holds a value is
  // undefined.
  auto state =
      InitializeCompetitorWorkflowRunContext(ctx::Context::Background(), dir.string(), "analyse two shops",
                                             nlohmann::json::object(), nullptr, nullptr, workflowtest::StorePlan());
  EXPECT_TRUE(state.has_value()) << (state ? "" : state.error().Text());
  return state.value_or(WorkflowState{});
}

TEST(WorkflowState, SavesAdvanceTheRevisionAndRefuseAStaleOne) {
  strutil::ScopedTempDir tmp("wf-state");
  const fs::path run = tmp.path() / "run";
  const WorkflowState loaded = stateTestRun(run);
  // Initialisation itself leaves the file at revision 1, the base for the numbers below.
  ASSERT_EQ(loaded.Revision, 1);

  // The save returns the advanced state and leaves its argument alone: `loaded` stays at 1 while
  // the file moves to 2. That makes it the stale writer in the second save.
  auto first = SaveCompetitorWorkflowStateContext(ctx::Context::Background(), loaded);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->Revision, 2);
  EXPECT_EQ(first->CreatedAt, loaded.CreatedAt);
  const auto reloaded = LoadCompetitorWorkflowStateContext(ctx::Context::Background(), run.string());
  ASSERT_FALSE(reloaded.Err) << reloaded.Err.Text();
  EXPECT_EQ(reloaded.State.Revision, 2);
  EXPECT_EQ(reloaded.State.Artifacts, loaded.Artifacts);

  // Expected 1, found 2: the state in hand is compared with the revision on disk, so a second
  // writer cannot silently overwrite the first one's save.
  auto second = SaveCompetitorWorkflowStateContext(ctx::Context::Background(), loaded);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "competitor workflow state revision conflict: expected 1, found 2");
  // A run that read an older revision lost a race, not a disk: the answer
  // of a state another run holds, to be run again.
  EXPECT_THAT(second.error(), errors::HasReason("remote_write_in_progress"));
  // Find() returns a pointer, so it is asserted non-null before Retryable is read through it.
  ASSERT_NE(second.error().Find(), nullptr);
  EXPECT_TRUE(second.error().Find()->Retryable);
  // The lock is gone with the save.
  EXPECT_FALSE(fs::exists(run / "competitor-workflow-state.lock"));
}

// Both cases alter only the state in memory. The file must stay byte for byte the same, which also
// rules out a revision bump on a refused save.
TEST(WorkflowState, SaveRefusalsLeaveTheFileAsItWas) {
  struct Case {
    // `setup` also receives the run directory, so that a case can alter files as well as the
    // state.
    const char* label;
    std::function<void(const fs::path& run, WorkflowState& state)> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another run's file", [](const fs::path&, WorkflowState& s) { s.RunID = "ca_20260102T030405_ffffffffffffffff"; },
       "current competitor workflow state identity is invalid"},
      {"schema", [](const fs::path&, WorkflowState& s) { s.SchemaVersion = "competitor_analysis_run/v2"; },
       R"(unsupported competitor workflow state schema_version "competitor_analysis_run/v2")"},
  };
  for (const Case& c : cases) {
    strutil::ScopedTempDir tmp("wf-state");
    const fs::path run = tmp.path() / "run";
    WorkflowState state = stateTestRun(run);
    // Read after initialisation and before the case's change, to be compared with the file once
    // the save has been refused.
    const std::string before = workflowtest::ReadFile(run / "workflow_state.json");
    c.setup(run, state);
    auto saved = SaveCompetitorWorkflowStateContext(ctx::Context::Background(), state);
    ASSERT_FALSE(saved.has_value()) << c.label;
    EXPECT_EQ(saved.error().Text(), c.error) << c.label;
    EXPECT_EQ(workflowtest::ReadFile(run / "workflow_state.json"), before) << c.label;
  }
}

// The test holds the state lock itself, under the name the save uses. The save must answer at once
// with its own message rather than wait for the release.
TEST(WorkflowState, ConcurrentSaveFailsFast) {
  strutil::ScopedTempDir tmp("wf-state");
  const fs::path run = tmp.path() / "run";
  const WorkflowState state = stateTestRun(run);
  objectstore::LockOptions options;
  options.RecoverOrphaned = true;
  auto held = objectstore::NewLockManager(run.string()).Acquire("competitor-workflow-state", options);
  ASSERT_TRUE(held.has_value());
  auto saved = SaveCompetitorWorkflowStateContext(ctx::Context::Background(), state);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().Text(), "competitor workflow state update is already active");
  ASSERT_TRUE(held->Release().has_value());
  // The same state is accepted once the lock is free: the refused attempt did not advance the
  // revision, so the number it carries is still current.
  EXPECT_TRUE(SaveCompetitorWorkflowStateContext(ctx::Context::Background(), state).has_value());
}

// A run deleted or moved away while a command worked on it must not come
// back as a directory holding a lone state file.
TEST(WorkflowState, SaveNeverRecreatesARun) {
  strutil::ScopedTempDir tmp("wf-state");
  const fs::path run = tmp.path() / "run";
  const WorkflowState state = stateTestRun(run);

  // First only the state file is missing. The error must remain recognisable as NotExist, and
  // neither the state file nor the lock's guard file may be left behind by the attempt.
  fs::remove(run / "workflow_state.json");
  auto noFile = SaveCompetitorWorkflowStateContext(ctx::Context::Background(), state);
  ASSERT_FALSE(noFile.has_value());
  EXPECT_TRUE(errors::Is(noFile.error(), errors::Condition::NotExist)) << noFile.error().Text();
  EXPECT_FALSE(fs::exists(run / "workflow_state.json"));
  EXPECT_FALSE(fs::exists(run / "competitor-workflow-state.lock.guard"));

  // Now the whole directory is gone from its recorded path. The message names the directory, and
  // the save must not create it again, not even to place a lock in it.
  fs::rename(run, tmp.path() / "moved");
  auto noDir = SaveCompetitorWorkflowStateContext(ctx::Context::Background(), state);
  ASSERT_FALSE(noDir.has_value());
  EXPECT_EQ(noDir.error().Text(), "competitor workflow output dir no longer exists: " + run.string());
  EXPECT_FALSE(fs::exists(run));
}

TEST(WorkflowState, LoadChecksIdentityAndKeepsTheRecord) {
  strutil::ScopedTempDir tmp("wf-state");
  const fs::path run = tmp.path() / "run";
  stateTestRun(run);
  const std::string good = workflowtest::ReadFile(run / "workflow_state.json");

  // A stage of one space counts as missing, so the identity is incomplete although the key is
  // present.
  auto edited = nlohmann::json::parse(good);
  edited["stage"] = " ";
  workflowtest::WriteFile(run / "workflow_state.json", edited.dump());
  auto blank = LoadCompetitorWorkflowStateContext(ctx::Context::Background(), run.string());
  EXPECT_EQ(stateTestText(blank.Err), "competitor workflow state identity is incomplete");
  // Load returns the error and the decoded state side by side, so a caller can still tell which
  // run the refused file describes.
  EXPECT_EQ(blank.State.RunID, "ca_20260102T030405_0123456789abcdef");

  // The valid bytes go back first, so that the next two results depend on the directory alone.
  workflowtest::WriteFile(run / "workflow_state.json", good);
  // A link to the run resolves to the directory the state recorded, so loading through it is
  // accepted.
  fs::create_directory_symlink(run, tmp.path() / "alias");
  auto viaLink = LoadCompetitorWorkflowStateContext(ctx::Context::Background(), (tmp.path() / "alias").string());
  EXPECT_FALSE(viaLink.Err) << viaLink.Err.Text();

  // The copy has the same bytes but lies elsewhere, while its state still names the original
  // directory. Ownership follows the resolved location, not the content.
  fs::copy(run, tmp.path() / "copy", fs::copy_options::recursive);
  auto copied = LoadCompetitorWorkflowStateContext(ctx::Context::Background(), (tmp.path() / "copy").string());
  EXPECT_EQ(stateTestText(copied.Err), "competitor workflow state does not belong to the requested output dir");

  auto plan = LoadCompetitorWorkflowPlanContext(ctx::Context::Background(), run.string());
  EXPECT_FALSE(plan.Err) << plan.Err.Text();
  EXPECT_EQ(plan.Plan.Parameters.Count, 2);
  // A missing directory surfaces as NotExist, which callers can tell apart from a plan that is
  // there but invalid.
  auto noPlan = LoadCompetitorWorkflowPlanContext(ctx::Context::Background(), (tmp.path() / "none").string());
  EXPECT_TRUE(errors::Is(noPlan.Err, errors::Condition::NotExist));
}

TEST(WorkflowState, RunIDAndLevelSummaryPath) {
  auto id = NewCompetitorWorkflowRunID();
  ASSERT_TRUE(id.has_value());
  // regex_match must cover the whole string, so extra text before or after the ID fails too.
  EXPECT_TRUE(std::regex_match(*id, std::regex("ca_[0-9]{8}T[0-9]{6}_[0-9a-f]{16}"))) << *id;
  // Two IDs made back to back will usually share their time part, so the 16 hex digits have to
  // tell them apart.
  EXPECT_NE(*id, *NewCompetitorWorkflowRunID());

  struct Case {
    const char* level;
    const char* file;
    std::string want;  // "!" + error text for a failure
  };
  // A blank level and full_report have no level summary, and the file name is then ignored. With
  // data_summary and no name, the default is built from the level: competitor_ + data_summary +
  // _summary.md. A given name is trimmed and keeps its case, and .MD counts as Markdown; another
  // extension or a subdirectory is refused.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"full_report", "x.md", ""},
      {"data_summary", "", "/r/competitor_data_summary_summary.md"},
      {"page_audit", " Notes.MD ", "/r/Notes.MD"},
      {"data_summary", "notes.txt", "!workflow level summary file must be one safe Markdown filename"},
      {"data_summary", "sub/x.md", "!workflow level summary file must be one safe Markdown filename"},
  };
  for (const Case& c : cases) {
    WorkflowState state;
    state.OutputDir = "/r";
    state.LevelSummaryFile = c.file;
    WorkflowPlan plan;
    plan.OutputLevel = c.level;
    auto path = CompetitorWorkflowLevelSummaryPath(state, plan);
    // Folds both outcomes into one string, with "!" marking an error, so that a path can never
    // pass for an expected failure.
    EXPECT_EQ(path ? *path : "!" + path.error().Text(), c.want) << c.level << " " << c.file;
  }
}

// Paths are compared after links and dot segments are resolved. The directory form matters because
// a loaded state is matched against the directory it was asked for.
TEST(WorkflowPaths, CanonicalDirAndSamePlace) {
  strutil::ScopedTempDir tmp("wf-paths");
  fs::create_directory(tmp.path() / "real");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  // A run directory not made yet takes its form under the resolved parent.
  auto fresh = canonicalCompetitorWorkflowOutputDir(" " + (tmp.path() / "link" / "run").string() + " ");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, (tmp.path() / "real" / "run").string());
  auto linked = canonicalCompetitorWorkflowOutputDir((tmp.path() / "link").string());
  EXPECT_EQ(*linked, (tmp.path() / "real").string());

  const std::string real = (tmp.path() / "real").string();
  const std::string upper = tmp.str() + "/REAL";
  // The platform is an argument, so both case rules can be checked on one host: real and REAL
  // differ for linux and are the same for windows.
  EXPECT_TRUE(sameCompetitorWorkflowPathForOS(real, (tmp.path() / "link" / ".").string(), "linux"));
  // The directory x does not exist; "x/.." has to cancel out all the same.
  EXPECT_TRUE(sameCompetitorWorkflowPathForOS(real + "/x/../", real, "linux"));
  EXPECT_FALSE(sameCompetitorWorkflowPathForOS(real, upper, "linux"));
  EXPECT_TRUE(sameCompetitorWorkflowPathForOS(real, upper, "windows"));
}

TEST(WorkflowPaths, FilesArtifactsAndWarnings) {
  strutil::ScopedTempDir tmp("wf-paths");
  const fs::path r = tmp.path();
  workflowtest::WriteFile(r / "full", "x");
  workflowtest::WriteFile(r / "empty", "");
  fs::create_symlink(r / "full", r / "to-full");
  EXPECT_TRUE(nonEmptyRegularFile((r / "full").string()));
  // Links are followed here, unlike in competitorWorkflowDeliveryArtifact, which refuses them. The
  // two checks are not interchangeable.
  EXPECT_TRUE(nonEmptyRegularFile((r / "to-full").string()));
  EXPECT_FALSE(nonEmptyRegularFile((r / "empty").string()));
  EXPECT_FALSE(nonEmptyRegularFile(r.string()));
  EXPECT_FALSE(nonEmptyRegularFile((r / "missing").string()));

  // Only the older layout has it: found there; nowhere: the internal path.
  EXPECT_EQ(competitorWorkflowExistingInternalArtifactPath(r.string(), "full"), (r / "full").string());
  EXPECT_EQ(competitorWorkflowExistingInternalArtifactPath(r.string(), "notes.md"),
            (r / ".competitor-workflow" / "notes.md").string());
  // With the file now in both places, the internal copy wins over the one in the run's root.
  fs::create_directory(r / ".competitor-workflow");
  workflowtest::WriteFile(r / ".competitor-workflow" / "full", "y");
  EXPECT_EQ(competitorWorkflowExistingInternalArtifactPath(r.string(), "full"),
            (r / ".competitor-workflow" / "full").string());

  WorkflowPlan plan;
  EXPECT_EQ(AnalysisSupplierSelectionPath("/r", plan), "/r/selected_supplier_candidates.json");
  // A positive selection count moves the path to the internal subset file; the plan before it,
  // with no count set, uses the frozen selection.
  plan.Parameters.SelectionCount = 3;
  EXPECT_EQ(AnalysisSupplierSelectionPath("/r", plan), "/r/.competitor-workflow/analysis_supplier_candidates.json");
  // The subset file is the full report's alone: the other levels measure the
  // frozen selection that their next action names.
  for (const char* level : {"data_summary", "page_audit"}) {
    // SelectionCount is still 3 here, so the output level alone brings the path back to the frozen
    // selection.
    plan.OutputLevel = level;
    EXPECT_EQ(AnalysisSupplierSelectionPath("/r", plan), "/r/selected_supplier_candidates.json") << level;
  }

  // Entries are trimmed before duplicates are looked for, so " a", "a" and "a " become one "a";
  // blank ones are dropped.
  EXPECT_EQ(normalizedWorkflowReceiptWarnings({" a", "a", "", "b", "a "}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(normalizedWorkflowReceiptWarnings({" ", ""}).empty());
}

}  // namespace
}  // namespace sellbox::competitoranalysis
