/*
 * Runs the initialiser against real temporary directories and checks both the returned state and
 * what is left on disk. The tests share one helper that supplies a fixed scope and a default plan,
 * so each test varies just the target, request, plan or optional inputs. Successful starts are
 * compared with exact listings or read back through the module's own loaders. Refused starts are
 * checked for their error and for leaving the surroundings as they were, including no staging
 * sibling.
 */
#include "competitoranalysis/workflow/state/workflow_state_init.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/workflow/receipts/supplier_selection_receipt.hpp"
#include "competitoranalysis/workflow/report/workflow_report.hpp"
#include "competitoranalysis/workflow/workflow_test_fixtures.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;

// Starts a run with a background context and a fixed scope. By default there is no category
// request and no explicit selection, so those artifacts stay out of the state unless a test passes
// them.
std::expected<WorkflowState, errors::Error> initTestStart(const fs::path& dir, const std::string& request,
                                                          const nlohmann::json* category = nullptr,
                                                          const SupplierCandidateSelection* selection = nullptr,
                                                          const WorkflowPlan& plan = workflowtest::StorePlan()) {
  const nlohmann::json scope = {{"mode", "store"}, {"category", "LED strip lights"}};
  return InitializeCompetitorWorkflowRunContext(ctx::Context::Background(), dir.string(), request, scope, category,
                                                selection, plan);
}

TEST(WorkflowInit, CreatesTheRunInOneStep) {
  strutil::ScopedTempDir tmp("wf-init");
  const fs::path run = tmp.path() / "run";
  fs::create_directory(run);  // an empty directory is taken over
  const nlohmann::json category = {{"keyword", "LED strip lights"}};
  // The padding around the request is deliberate: the stored file is expected to hold the trimmed
  // text plus a single newline.
  auto state = initTestStart(run, "  analyse two shops \n", &category);
  ASSERT_TRUE(state.has_value()) << state.error().Text();

  EXPECT_EQ(state->SchemaVersion, "competitor_analysis_run/v1");
  EXPECT_EQ(state->RunID, "ca_20260102T030405_0123456789abcdef");
  EXPECT_EQ(state->Status, "running");
  EXPECT_EQ(state->Stage, "scope_ready");
  EXPECT_EQ(state->Revision, 1);
  EXPECT_EQ(state->CompletedStages, (std::vector<std::string>{"initialized", "scope_ready"}));
  EXPECT_EQ(state->CreatedAt, state->UpdatedAt);
  const std::string r = run.string();
  // The whole map is compared, so an extra key fails too. With a category request but no selection
  // and no Wexo target, five names are expected. category_response is among them although no such
  // file is written yet.
  EXPECT_EQ(state->Artifacts, (std::map<std::string, std::string>{
                                  {"category_request", r + "/mcp-requests/category-infer.json"},
                                  {"category_response", r + "/category-infer-response.json"},
                                  {"plan", r + "/workflow_plan.json"},
                                  {"request", r + "/.competitor-workflow/request.txt"},
                                  {"scope", r + "/analysis_scope.json"},
                              }));

  // An exact listing shows that nothing beyond the staged files arrives, and that
  // category-infer-response.json is still absent.
  EXPECT_EQ(workflowtest::Names(run),
            (std::vector<std::string>{".competitor-workflow", "analysis_scope.json", "mcp-requests",
                                      "workflow_plan.json", "workflow_state.json"}));
  EXPECT_EQ(workflowtest::ReadFile(run / ".competitor-workflow" / "request.txt"), "analyse two shops\n");
  EXPECT_EQ(workflowtest::ReadFile(run / "workflow_plan.json"), workflowtest::kStorePlanJSON);
  EXPECT_EQ(nlohmann::json::parse(workflowtest::ReadFile(run / "mcp-requests" / "category-infer.json")), category);
  // Serialising the returned state must give the bytes on disk, so the caller and a later reader
  // start from the same state.
  EXPECT_EQ(workflowtest::ReadFile(run / "workflow_state.json"), competitorJSONBytes(WorkflowStateJSON(*state)));
  struct stat st {};
  ASSERT_EQ(::stat((run / "workflow_state.json").c_str(), &st), 0);
  // The mask drops the file type bits. The initialiser passes no mode when it writes JSON, so this
  // pins the owner-only default of that writer.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No staging sibling is left beside the run.
  EXPECT_EQ(workflowtest::Names(tmp.path()), (std::vector<std::string>{"run"}));

  // Reading the run back through the loaders shows that the committed files are accepted by the
  // code that consumes them.
  auto loaded = LoadCompetitorWorkflowStateContext(ctx::Context::Background(), r);
  EXPECT_FALSE(loaded.Err) << loaded.Err.Text();
  auto plan = LoadCompetitorWorkflowPlanContext(ctx::Context::Background(), r);
  EXPECT_FALSE(plan.Err) << plan.Err.Text();
}

// A run with a Wexo reference gets its browser task, bound to the committed
// plan and scope; the reference itself is the agent's to write.
TEST(WorkflowInit, WexoRunGetsItsBrowserTask) {
  strutil::ScopedTempDir tmp("wf-init");
  const fs::path run = tmp.path() / "run";
  WorkflowPlan plan = workflowtest::StorePlan();
  plan.Parameters.PlatformScope = "default_cross_platform";
  plan.Parameters.RequestedPlatforms.clear();
  plan.Parameters.ExcludedPlatforms.clear();
  // A positive target is what turns the Wexo branch on; the default plan, used at the end of this
  // test, does not take it.
  plan.Parameters.PlatformTargets["wexo"] = 1;
  auto state = initTestStart(run, "go", nullptr, nullptr, plan);
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  EXPECT_EQ(state->Artifacts.at("cross_platform_task"),
            (run / ".competitor-workflow" / "wexo_browser_task.md").string());
  EXPECT_EQ(state->Artifacts.at("cross_platform_reference"), (run / "wexo_reference_supplier.json").string());
  // The state names the reference file, but initialisation must not create it.
  EXPECT_FALSE(fs::exists(run / "wexo_reference_supplier.json"));
  const std::string task = workflowtest::ReadFile(run / ".competitor-workflow" / "wexo_browser_task.md");
  EXPECT_NE(task.find((run / "analysis_scope.json").string()), std::string::npos);
  // The task is generated while its inputs still sit in the staging directory, so a staging path
  // could leak into the text and would point nowhere after the rename.
  EXPECT_EQ(task.find(".staging-"), std::string::npos);
  // The binding is computed again from the committed files. Finding the same TaskID in the text
  // shows that the ID made from the staged copies still holds after the move.
  auto binding = competitorWorkflowWexoBinding(plan.RunID, (run / "workflow_plan.json").string(),
                                               (run / "analysis_scope.json").string());
  ASSERT_TRUE(binding.has_value()) << binding.error().Text();
  EXPECT_NE(task.find(binding->TaskID), std::string::npos);

  // Without the Wexo target neither the task nor its two names exist.
  auto plain = initTestStart(tmp.path() / "plain", "go");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->Artifacts.contains("cross_platform_task"));
  EXPECT_FALSE(plain->Artifacts.contains("cross_platform_reference"));
  EXPECT_FALSE(fs::exists(tmp.path() / "plain" / ".competitor-workflow" / "wexo_browser_task.md"));
}

// Each target is refused for its own reason, and one listing at the end proves that none of the
// attempts changed the directory.
TEST(WorkflowInit, RefusesTargetsItMustNotTouch) {
  strutil::ScopedTempDir tmp("wf-init");
  const fs::path base = tmp.path();
  fs::create_directory(base / "full");
  // Known content, read again at the end to show that the refused start left the file alone.
  std::ofstream(base / "full" / "keep.txt") << "mine";
  std::ofstream(base / "file") << "x";
  // Following this link would report a missing path, which looks free. The expected error shows
  // that the link itself is inspected.
  fs::create_symlink(base / "nowhere", base / "dangling");
  struct Case {
    std::string dir;
    std::string request;
    std::string error;
  };
  // The first three cases fail on what already exists at the path. The "new" case has a free path,
  // so only its blank request can be at fault, and "/" is refused before any lstat.
  const std::vector<Case> cases = {
      {(base / "full").string(), "go",
       "competitor workflow output dir already exists and is not empty: " + (base / "full").string()},
      {(base / "file").string(), "go",
       "competitor workflow output path already exists and is not a real directory: " + (base / "file").string()},
      {(base / "dangling").string(), "go",
       "competitor workflow output path already exists and is not a real directory: " + (base / "dangling").string()},
      {(base / "new").string(), " \n ", "competitor workflow request text is empty"},
      {"/", "go", "competitor workflow output dir is unsafe"},
  };
  for (const Case& c : cases) {
    auto state = initTestStart(c.dir, c.request);
    ASSERT_FALSE(state.has_value()) << c.dir;
    // Comparing the full text proves that the intended check refused the case, not an earlier one.
    EXPECT_EQ(state.error().Text(), c.error) << c.dir;
  }
  std::stop_source stop;
  // The stop is requested before the call, so the context is already cancelled when the
  // initialiser first looks at it.
  stop.request_stop();
  auto cancelled = InitializeCompetitorWorkflowRunContext(ctx::Context::Background().WithStopToken(stop.get_token()),
                                                          (base / "new").string(), "go", nlohmann::json::object(),
                                                          nullptr, nullptr, workflowtest::StorePlan());
  EXPECT_FALSE(cancelled.has_value());
  EXPECT_EQ(workflowtest::ReadFile(base / "full" / "keep.txt"), "mine");
  // "new" is missing from the listing, so neither the blank request nor the cancelled start
  // created it, and no hidden staging name remains.
  EXPECT_EQ(workflowtest::Names(base), (std::vector<std::string>{"dangling", "file", "full"}));
}

// Unlike the dangling link above, a link with an existing directory behind it is accepted, because
// the path is resolved before the directory check.
TEST(WorkflowInit, LinkToAnEmptyDirectoryIsResolved) {
  strutil::ScopedTempDir tmp("wf-init");
  fs::create_directory(tmp.path() / "target");
  fs::create_directory_symlink(tmp.path() / "target", tmp.path() / "alias");
  auto state = initTestStart(tmp.path() / "alias", "go");
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  EXPECT_EQ(state->OutputDir, (tmp.path() / "target").string());
  // Replacing the empty directory happens at the target, so the link must survive and still lead
  // to the run.
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "alias"));
  EXPECT_TRUE(fs::exists(tmp.path() / "target" / "workflow_state.json"));
}

// First a selection that contradicts the plan, then a matching one on the same path. The second
// start also shows that the failed one does not block a retry.
TEST(WorkflowInit, FailureAfterStagingLeavesNothing) {
  strutil::ScopedTempDir tmp("wf-init");
  SupplierCandidateSelection selection;
  // The same run ID as the fixture plan, so the mismatch under test is the count and not the ID.
  selection.run_id = "ca_20260102T030405_0123456789abcdef";
  selection.selection_metric = "explicit_url";
  selection.requested_count = 1;  // the plan analyses two
  selection.suppliers.resize(1);
  WorkflowPlan plan = workflowtest::StorePlan();
  // Two URLs against one requested supplier make the selection invalid for this plan.
  plan.Parameters.CompetitorURLs = {"https://a.en.veltrix.com/", "https://b.en.veltrix.com/"};
  auto state = initTestStart(tmp.path() / "run", "go", nullptr, &selection, plan);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().Text(),
            "explicit supplier selection does not match the workflow plan: selected supplier candidates do not match "
            "the immutable workflow count");
  // The selection is checked after the staging directory was made, so an empty parent shows that
  // the guard removed it and that no run directory appeared.
  EXPECT_TRUE(workflowtest::Names(tmp.path()).empty());

  selection.requested_count = 2;
  // Resizing adds default-constructed suppliers; the count now matches the two URLs, and that is
  // enough for this check.
  selection.suppliers.resize(2);
  auto ok = initTestStart(tmp.path() / "run", "go", nullptr, &selection, plan);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  // Loading with the same plan validates the receipt against it, which goes further than checking
  // that the file exists.
  auto receipt = LoadAndValidateCompetitorWorkflowSupplierSelectionReceiptContext(ctx::Context::Background(),
                                                                                  ok->OutputDir, plan);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().Text();
  // The metric "explicit_url" set above is enough to choose this stage name, whatever the plan's
  // selection count is.
  EXPECT_EQ(receipt->producer_stage, "explicit_plan");
  EXPECT_EQ(ok->Artifacts.at("supplier_selection_receipt"), (tmp.path() / "run" / "supplier_selection_receipt.json").string());
  EXPECT_EQ(ok->Artifacts.at("selected_suppliers"),
            (tmp.path() / "run" / "selected_supplier_candidates.json").string());
  // The selection is read back through the path stored in the state, which shows that the recorded
  // name points at the committed file.
  auto frozen =
      ReadSupplierCandidateSelectionContext(ctx::Context::Background(), ok->Artifacts.at("selected_suppliers"));
  ASSERT_TRUE(frozen.has_value()) << frozen.error().Text();
  EXPECT_EQ(frozen->requested_count, 2);
}

}  // namespace
}  // namespace sellbox::competitoranalysis
