/*
 * Runs the advancement on real run directories and on states built in memory, then checks what was
 * saved, which files appeared and which next action is left. Tests with a real run prepare its
 * files first, reconcile, and hand the resulting state and plan to workflowAdvanceState, because
 * the advancement expects a state that matches the disk. Others change a stored state in memory to
 * reach a stage directly. The terminal check and the inherited snapshot are also called on their
 * own, without a run directory. Each successful advance is one save, so a state is good for one
 * advance and has to be loaded again before the next.
 */
#include "app/competitor/orchestrator/workflow_advance.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "app/competitor/orchestrator_test_support.hpp"
#include "app/competitor/shared/workflow_run_load.hpp"
#include "competitoranalysis/workflow/receipts/category_receipt_fixture.hpp"
#include "competitoranalysis/workflow/receipts/store_list_delivery.hpp"
#include "competitoranalysis/workflow/report/workflow_report_test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
namespace fs = std::filesystem;
namespace ot = orchestratortest;
using json = nlohmann::json;

const ctx::Context kAdvanceContext;

// Loads the run as a command would, so a test must have written its files before calling this. A
// failure is recorded with EXPECT because ASSERT needs a function that returns void; the caller
// then goes on with a default WorkflowRun, so the first reported failure is the one to read.
WorkflowRun advanceReconciled(const ca::test::RunFixture& run) {
  auto loaded = loadAndReconcileCompetitorWorkflow(kAdvanceContext, run.out());
  EXPECT_TRUE(loaded) << loaded.error().Text();
  return loaded.value_or(WorkflowRun{});
}

// One table for the levels and the inputs each is delivered from. Only the artifact map, level,
// mode and exclusions vary, so neighbouring rows show which single change flips the answer.
TEST(WorkflowAdvanceTest, LevelTerminal) {
  strutil::ScopedTempDir dir("advance-terminal");
  // These files hold two bytes while "empty" below holds none. The pair of store_list rows rests
  // on that difference: a path to an existing file of zero bytes does not count as an input.
  for (const char* name : {"sel", "prep", "shop", "prof", "facts"}) strutil::WriteTestFile(dir.path() / name, "{}");
  strutil::WriteTestFile(dir.path() / "empty", "");
  const auto at = [&](const char* name) { return (dir.path() / name).string(); };
  // The data_summary rows share the prep and shop files: they are not enough alone, but become
  // enough when buyer_profile is excluded or a profile file is added, even with blanks around its
  // path. For page_audit, facts alone suffice in the Product row, while the benchmark rows need
  // prep and shop too. The last row has all five files and is still false, since the level is
  // full_report.
  struct Case {
    std::string level, mode;
    std::vector<std::string> exclude;
    std::map<std::string, std::string> artifacts;
    bool terminal;
  } cases[] = {
      {"store_list", "benchmark", {}, {{"selected_suppliers", at("sel")}}, true},
      {"store_list", "benchmark", {}, {{"selected_suppliers", at("empty")}}, false},
      {"data_summary",
       "benchmark",
       {},
       {{"supplier_selection_results", at("prep")}, {"shop_product_summary", at("shop")}},
       false},
      {"data_summary",
       "benchmark",
       {"buyer_profile"},
       {{"supplier_selection_results", at("prep")}, {"shop_product_summary", at("shop")}},
       true},
      {"data_summary",
       "benchmark",
       {},
       {{"supplier_selection_results", at("prep")},
        {"shop_product_summary", at("shop")},
        {"customer_profile_summary", " " + at("prof") + " "}},
       true},
      {"page_audit", "Product", {}, {{"report_facts", at("facts")}}, true},
      {"page_audit", "benchmark", {}, {{"report_facts", at("facts")}}, false},
      {"page_audit",
       "benchmark",
       {},
       {{"report_facts", at("facts")},
        {"supplier_selection_results", at("prep")},
        {"shop_product_summary", at("shop")}},
       true},
      {"full_report",
       "benchmark",
       {},
       {{"report_facts", at("facts")},
        {"supplier_selection_results", at("prep")},
        {"shop_product_summary", at("shop")},
        {"selected_suppliers", at("sel")},
        {"customer_profile_summary", at("prof")}},
       false},
  };
  for (const Case& c : cases) {
    // The plan is rebuilt for each row, so an exclusion from one row cannot carry over into the
    // next.
    ca::WorkflowPlan plan = ca::test::dataSummaryPlan();
    plan.OutputLevel = c.level;
    plan.Mode = c.mode;
    plan.Modules.Exclude = c.exclude;
    ca::WorkflowState state;
    state.Artifacts = c.artifacts;
    // The level and the number of artifacts name the failing row, for example "data_summary 3" for
    // the one with the padded profile path.
    EXPECT_EQ(workflowLevelTerminal(state, plan), c.terminal) << c.level << " " << c.artifacts.size();
  }
}

// The whole path of a store list: a frozen selection goes in, one advancement delivers it and
// leaves nothing to do.
TEST(WorkflowAdvanceTest, StoreListIsDeliveredOnceItsSelectionIsFrozen) {
  ca::test::RunFixture run(ot::storeListDeliveryPlan());
  // Has to come before the reconcile below, so that the state handed to the advancement is one
  // loaded with the selection already in place.
  ot::freezeExternalSelection(run, 3);
  WorkflowRun r = advanceReconciled(run);
  const std::int64_t revision = r.State.Revision;
  auto saved = workflowAdvanceState(kAdvanceContext, r.State, r.Plan);
  ASSERT_TRUE(saved) << saved.error().Text();
  // Exactly one higher: delivering and recording the delivery are a single save, not one save for
  // each step.
  EXPECT_EQ(saved->Revision, revision + 1);
  EXPECT_EQ(saved->Stage, "delivered");
  EXPECT_EQ(saved->Status, "delivered");
  EXPECT_EQ(saved->DeliveryStatus, "complete");
  EXPECT_EQ(saved->QualityStatus, "pass");
  EXPECT_EQ(saved->NextAction.ID, "complete");
  EXPECT_EQ(saved->LevelSummaryTitle, "蓝牙耳机标杆店铺清单");
  // Checked on disk because the saved state only names files. The list covers the two customer
  // files, the handoff, the delivery receipt and the workflow's own summary in its internal
  // directory.
  for (const char* file :
       {"蓝牙耳机标杆店铺清单.md", "蓝牙耳机标杆店铺清单.xlsx", "store_selection_handoff.json",
        "store_list_delivery_receipt.json", ".competitor-workflow/workflow_summary_store_list.json"}) {
    EXPECT_TRUE(fs::is_regular_file(run.path(file))) << file;
  }
  // Reads the receipt back through its own validator with this run's ID, which is stricter than
  // the file check above.
  EXPECT_TRUE(ca::LoadAndValidateStoreListDeliveryReceiptContext(kAdvanceContext, run.out(), run.plan().RunID));
  // What was saved is what the file holds now.
  EXPECT_EQ(ot::stateOf(run).Revision, revision + 1);
  EXPECT_EQ(ot::stateOf(run).Artifacts.at("level_summary"), run.path("蓝牙耳机标杆店铺清单.md"));
}

// A finished list must not be delivered a second time. The state is marked delivered and has its
// summary, and the plan carries no selection count to deliver from, yet the advancement still
// succeeds and saves.
TEST(WorkflowAdvanceTest, DeliveredStoreListWithoutSelectionCountOnlyRestatesCompletion) {
  ca::WorkflowPlan plan = ot::storeListDeliveryPlan();
  ca::test::RunFixture run(plan);
  run.write("list.md", "# list\n");
  ca::WorkflowState state = ot::stateOf(run);
  // Changed in memory only. The revision stays the one read from disk, so the save accepts this
  // state.
  state.Stage = state.Status = "delivered";
  state.Artifacts["level_summary"] = run.path("list.md");
  plan.Parameters.SelectionCount = 0;
  // Taken before the advancement. The same time afterwards shows that the list was not written
  // again, and the absent receipt at the end shows that no new delivery took place.
  const auto before = fs::last_write_time(run.path("list.md"));
  auto saved = workflowAdvanceState(kAdvanceContext, state, plan);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->NextAction.ID, "complete");
  EXPECT_EQ(saved->Stage, "delivered");
  EXPECT_EQ(saved->Revision, state.Revision + 1);
  EXPECT_EQ(fs::last_write_time(run.path("list.md")), before);
  EXPECT_FALSE(fs::exists(run.path("store_list_delivery_receipt.json")));
}

// The stop action takes its ID from the part of the block reason before the colon:
// "no_qualified_candidates: external supplier selection is empty" gives "no_qualified_candidates".
// The last row has no colon, and there the whole reason is the ID.
TEST(WorkflowAdvanceTest, PermanentBlocksKeepTheirStopAction) {
  struct Case {
    std::string reason, id;
  } cases[] = {
      {"no_qualified_candidates: external supplier selection is empty", "no_qualified_candidates"},
      {"workflow_no_progress: native action completed without stage or artifact advancement", "workflow_no_progress"},
      {"workflow_no_progress", "workflow_no_progress"},
  };
  for (const Case& c : cases) {
    ca::test::RunFixture run(ca::test::dataSummaryPlan());
    ca::WorkflowState state = ot::stateOf(run);
    state.Stage = "blocked";
    state.Status = "continuation_failed";
    state.BlockReason = c.reason;
    auto saved = workflowAdvanceState(kAdvanceContext, state, run.plan());
    ASSERT_TRUE(saved) << saved.error().Text();
    EXPECT_EQ(saved->NextAction.ID, c.id);
    EXPECT_EQ(saved->NextAction.Description, "This run is blocked and has no executable continuation.");
    // Empty arguments matter as much as the ID: a caller that runs next_action must find nothing
    // to run in a blocked run.
    EXPECT_TRUE(saved->NextAction.CommandArgs.empty());
    EXPECT_EQ(saved->Stage, "blocked");
  }
}

// Same frozen selection as in the delivery test, but a plan that ends at the selection. The run
// rests at selection_ready, with the handoff as its result and no level summary.
TEST(WorkflowAdvanceTest, SelectionOnlyStoreListRestsWithItsHandoff) {
  ca::test::RunFixture run(ca::test::storeListSelectionPlan("selection"));
  ot::freezeExternalSelection(run, 3);
  WorkflowRun r = advanceReconciled(run);
  auto saved = workflowAdvanceState(kAdvanceContext, r.State, r.Plan);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->Stage, "selection_ready");
  EXPECT_EQ(saved->Status, "selection_ready");
  EXPECT_EQ(saved->DeliveryStatus, "complete");
  EXPECT_EQ(saved->NextAction.ID, "complete");
  EXPECT_EQ(saved->Artifacts.at("selection_handoff"), run.path("store_selection_handoff.json"));
  EXPECT_FALSE(saved->Artifacts.contains("level_summary"));
}

// With a category but no selection yet, the advancement writes the input for the agent and waits.
// The same path must stand in the next action and in the artifacts, and the file must exist, or
// the agent would be sent to something it cannot open.
TEST(WorkflowAdvanceTest, AnAgentSelectionGetsItsInputFileAndWaits) {
  ca::test::RunFixture run(ot::storeListDeliveryPlan());
  // The leaf row, and the id where the next action reads it.
  nlohmann::json response = nlohmann::json::parse(ca::test::categoryResponse(7, 3));
  response["data"]["cateId"] = 7;
  ca::test::publishCategory(run, 7, response.dump());
  WorkflowRun r = advanceReconciled(run);
  auto saved = workflowAdvanceState(kAdvanceContext, r.State, r.Plan);
  ASSERT_TRUE(saved) << saved.error().Text();
  const std::string input = run.path(".competitor-workflow/agent_supplier_selection.input.json");
  EXPECT_EQ(saved->NextAction.Type, "external_supplier_selection") << saved->NextAction.ID << " " << saved->Stage;
  EXPECT_EQ(saved->NextAction.SelectionInputPath, input);
  EXPECT_EQ(saved->Artifacts.at("agent_selection_input"), input);
  EXPECT_TRUE(fs::is_regular_file(input));
  EXPECT_EQ(saved->Stage, "awaiting_external_selection");
  EXPECT_EQ(saved->Status, "awaiting_input");
}

// Shows the revision guard. The run is loaded first, then a second copy is saved, so the file
// moves past the revision that r.State still carries.
TEST(WorkflowAdvanceTest, SaveAgainstANewerRevisionFailsAndKeepsIt) {
  ca::test::RunFixture run(ca::test::dataSummaryPlan());
  WorkflowRun r = advanceReconciled(run);
  // Another process saved meanwhile.
  ca::WorkflowState newer = ot::stateOf(run);
  ASSERT_TRUE(ca::SaveCompetitorWorkflowStateContext(kAdvanceContext, newer));
  // Read after the competing save and before the stale one. Comparing the full text proves that
  // the refused save left the newer state alone, not merely that its revision survived.
  const std::string onDisk = strutil::ReadTestFile(run.path("workflow_state.json"));
  auto saved = workflowAdvanceState(kAdvanceContext, r.State, r.Plan);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().Text().find("revision"), std::string::npos) << saved.error().Text();
  EXPECT_EQ(strutil::ReadTestFile(run.path("workflow_state.json")), onDisk);
}

// The paths under /x are not there to be read, so an attempt to read the snapshot shows up as an
// error. Getting false without an error therefore means that the call stopped before touching the
// file.
TEST(WorkflowAdvanceTest, InheritedSnapshotOnlyForAFullReportWithoutFacts) {
  ca::WorkflowPlan plan = ca::test::dataSummaryPlan();
  ca::WorkflowState state;
  state.Artifacts = {{"inherited_page_snapshot_data", "/x/data.json"},
                     {"shop_product_summary", "/x/shop.json"},
                     {"customer_profile_summary", "/x/profile.json"}};
  auto wrote = workflowMaterializeInheritedPageSnapshot(kAdvanceContext, state, plan);
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote);  // not a full report
  plan.OutputLevel = "full_report";
  state.Artifacts["report_facts"] = "/x/facts.json";
  // value_or(true) turns an error into a failed check as well, so only a clean false passes.
  EXPECT_FALSE(workflowMaterializeInheritedPageSnapshot(kAdvanceContext, state, plan).value_or(true));
  // A blank path counts as having no facts. The call now goes on to the read, and the prefix of
  // the error shows which step failed.
  state.Artifacts["report_facts"] = " ";
  auto failed = workflowMaterializeInheritedPageSnapshot(kAdvanceContext, state, plan);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("read inherited page snapshot: ")) << failed.error().Text();
}

// Adds nothing to the shared fixture; TEST_F takes its suite name from the class, so this gives
// these tests a name of their own.
class AdvanceAnalysisTest : public ca::wrtest::RunFixture {};

TEST_F(AdvanceAnalysisTest, AFullReportWithFactsGetsItsAnalysisTemplatesAndIsNeverDeliveredHere) {
  init(ca::wrtest::productPlan());
  publish(ca::wrtest::twoStoreFacts());
  auto run = loadAndReconcileCompetitorWorkflow(kAdvanceContext, run_.string());
  ASSERT_TRUE(run) << run.error().Text();
  // Pins the starting point, so that the change to awaiting_analysis below is the work of the
  // advancement and not of the reconcile.
  ASSERT_EQ(run->State.Stage, "facts_ready");
  auto saved = workflowAdvanceState(kAdvanceContext, run->State, run->Plan);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->Stage, "awaiting_analysis");
  EXPECT_EQ(saved->Status, "awaiting_input");
  EXPECT_EQ(saved->Artifacts.at("analysis_input"), internal("analysis_input.md").string());
  EXPECT_EQ(saved->Artifacts.at("analysis_notes"), internal("analysis_notes.md").string());
  EXPECT_TRUE(fs::is_regular_file(internal("analysis_notes.md")));
  EXPECT_NE(saved->NextAction.ID, "complete");
  // The empty delivery status is what tells a waiting full report from a delivered one; it must
  // not be set by preparing the templates.
  EXPECT_TRUE(saved->DeliveryStatus.empty());

  // Again: the templates are kept, the run still waits for the analysis.
  auto again = loadAndReconcileCompetitorWorkflow(kAdvanceContext, run_.string());
  ASSERT_TRUE(again) << again.error().Text();
  // Uses the reloaded state. The first save raised the stored revision, so passing run->State
  // again would be refused as stale.
  auto resaved = workflowAdvanceState(kAdvanceContext, again->State, again->Plan);
  ASSERT_TRUE(resaved) << resaved.error().Text();
  EXPECT_EQ(resaved->Stage, "awaiting_analysis");
  EXPECT_EQ(resaved->NextAction.ID, saved->NextAction.ID);
}

}  // namespace
}  // namespace sellbox::app::competitor
