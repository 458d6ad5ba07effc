/*
 * Runs the reconcile step on run directories built by RunFixture and checks the status, stage,
 * block reason, artifacts and completed stages it derives. Cases pass a state and plan through
 * reconciled(); some feed the result back in to show that a second pass changes nothing. Between
 * passes files are removed or altered, so the stage must fall back as far as the evidence does.
 * The identity checks and the stage list need no run directory at all.
 */
#include "competitoranalysis/workflow/state/workflow_state_reconcile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/state/workflow_state_fixture.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;
using test::dataSummaryPlan;
using test::json;
using test::RunFixture;

// Every entry under the run with its bytes and modification time.
std::map<std::string, std::string> treeOf(const std::string& dir) {
  // Keyed by path in a sorted map, so two snapshots compare equal whatever order the directory
  // iterator used. A file that appears, vanishes or is rewritten makes them differ.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // The nanosecond part lets a rewrite with identical bytes still show up as a change.
    std::string entry = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (e.is_regular_file()) entry += ":" + strutil::ReadTestFile(e.path());
    out[e.path().string()] = entry;
  }
  return out;
}

// A failure is recorded without ending the test, and the input state is returned in its place, so
// callers can use the result without checking it.
WorkflowState reconciled(const WorkflowState& state, const WorkflowPlan& plan) {
  auto got = ReconcileCompetitorWorkflowStateContext(ctx::Context::Background(), state, plan);
  if (!got) ADD_FAILURE() << got.error().Text();
  return got.value_or(state);
}

std::vector<std::string> stages(std::initializer_list<const char*> names) { return {names.begin(), names.end()}; }

TEST(WorkflowReconcile, InitialisedRunReconcilesWithoutTouchingAFile) {
  RunFixture f(dataSummaryPlan());
  // Taken before the first pass and compared after the second, so one comparison covers both.
  const auto before = treeOf(f.out());
  const WorkflowState first = reconciled(f.state(), f.plan());
  EXPECT_EQ(first.Status, "running");
  EXPECT_EQ(first.Stage, "scope_ready");
  EXPECT_EQ(first.BlockReason, "");
  EXPECT_EQ(first.CompletedStages, stages({"initialized", "scope_ready"}));
  EXPECT_EQ(first.Artifacts, f.state().Artifacts);
  const WorkflowState second = reconciled(first, f.plan());
  // Feeding the result back must be a fixed point: comparing the dumped JSON covers every
  // serialised field, not just those checked above.
  EXPECT_EQ(WorkflowStateJSON(second).dump(), WorkflowStateJSON(first).dump());
  EXPECT_EQ(treeOf(f.out()), before);
}

TEST(WorkflowReconcile, IdentityIsCheckedBeforeAnyFile) {
  // The output directory does not exist, yet the untouched state is accepted with has_value(). So
  // the errors below come from comparing state and plan, not from a failed read. The padded,
  // mixed-case mode must still match the plan's.
  WorkflowPlan plan = dataSummaryPlan();
  WorkflowState state;
  state.RunID = plan.RunID;
  state.Mode = " BenchMark ";
  state.OutputDir = "/nonexistent/run";
  state.Stage = "scope_ready";
  EXPECT_TRUE(ReconcileCompetitorWorkflowStateContext(ctx::Context::Background(), state, plan).has_value());
  const struct {
    const char* name;
    std::function<void(WorkflowState&, WorkflowPlan&)> change;
    const char* error;
  } cases[] = {
      {"run id", [](WorkflowState& s, WorkflowPlan&) { s.RunID = "ca_20260102T030405_ffffffffffffffff"; },
       "competitor workflow plan and state run_id mismatch"},
      {"mode", [](WorkflowState& s, WorkflowPlan&) { s.Mode = "store"; },
       "competitor workflow plan and state mode mismatch"},
      {"level", [](WorkflowState&, WorkflowPlan& p) { p.OutputLevel = "poster"; },
       "unsupported competitor workflow output_level \"poster\""},
  };
  for (const auto& c : cases) {
    // Fresh copies for each case, so that one case's mismatch cannot hide the next.
    WorkflowState s = state;
    WorkflowPlan p = plan;
    c.change(s, p);
    auto got = ReconcileCompetitorWorkflowStateContext(ctx::Context::Background(), s, p);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
  }
}

// Walks one run up to suppliers_ready and back down in two steps, passing the previous result in
// each time. The artifacts named in the incoming state must not survive once their files no longer
// back them.
TEST(WorkflowReconcile, StagesFollowTheBytesTheirReceiptsBound) {
  RunFixture f(dataSummaryPlan());
  f.leafCandidates();
  f.supplierMetrics();
  WorkflowState state = reconciled(f.state(), f.plan());
  EXPECT_EQ(state.Stage, "suppliers_ready");
  EXPECT_EQ(state.Artifacts["supplier_candidate_summary"], f.path("supplier_candidate_summary.json"));
  EXPECT_EQ(state.Artifacts["supplier_metrics_receipt"], f.path("supplier_metrics_fetch_receipt.json"));
  EXPECT_EQ(WorkflowStateJSON(reconciled(state, f.plan())).dump(), WorkflowStateJSON(state).dump());

  // Losing the selection results also drops the metrics receipt, though that file was not removed.
  // The candidate summary is still bound, so the stage falls by one step to discovery_ready and
  // not to scope_ready.
  fs::remove(f.path("supplier_selection_results.json"));
  state = reconciled(state, f.plan());
  EXPECT_EQ(state.Stage, "discovery_ready");
  EXPECT_FALSE(state.Artifacts.contains("supplier_selection_results"));
  EXPECT_FALSE(state.Artifacts.contains("supplier_metrics_receipt"));
  EXPECT_TRUE(state.Artifacts.contains("supplier_candidate_summary"));

  // One appended space unbinds every fetch stage.
  f.write("workflow_plan.json", strutil::ReadTestFile(f.path("workflow_plan.json")) + " ");
  state = reconciled(state, f.plan());
  EXPECT_EQ(state.Stage, "scope_ready");
  EXPECT_EQ(state.CompletedStages, stages({"initialized", "scope_ready"}));
  // The summary and its receipt were not deleted here. Their entries go because the plan's bytes
  // changed, which shows that being on disk is not enough to count as an artifact.
  EXPECT_FALSE(state.Artifacts.contains("supplier_candidate_summary"));
  EXPECT_FALSE(state.Artifacts.contains("supplier_candidate_receipt"));
}

TEST(WorkflowReconcile, PartialDiscoveryIsReportedNotBlocking) {
  RunFixture f(dataSummaryPlan());
  f.leafCandidates(json::object(), "", "partial");
  WorkflowState state = f.state();
  // Stale values that nothing in the directory supports. Both must be replaced by what the files
  // show: the partial stage becomes supplier_discovery and the delivery status empty.
  state.PartialStages = {"delivery"};
  state.DeliveryStatus = "complete";
  const WorkflowState got = reconciled(state, f.plan());
  EXPECT_EQ(got.Status, "running");
  EXPECT_EQ(got.Stage, "discovery_ready");
  EXPECT_EQ(got.PartialStages, stages({"supplier_discovery"}));
  EXPECT_EQ(got.DeliveryStatus, "");
  EXPECT_EQ(got.CompletedStages, stages({"initialized", "scope_ready", "discovery_ready"}));
}

TEST(WorkflowReconcile, CarriedBlockReasons) {
  // Which recorded reasons outlive a reconcile. A no-progress reason is kept only if the stage was
  // blocked as well; a no-candidates reason is kept and its status depends on the selection count,
  // 3 giving failed and 0 giving blocked; manual_stop is dropped and the run goes back to running.
  const struct {
    const char* name;
    const char* stage;
    const char* reason;
    std::int64_t selection_count;
    const char* status;
    const char* new_stage;
    bool kept;
  } cases[] = {
      {"no progress while blocked", "blocked", "workflow_no_progress: same action twice", 0, "continuation_failed",
       "blocked", true},
      {"no progress elsewhere", "scope_ready", "workflow_no_progress: same action twice", 0, "running", "scope_ready",
       false},
      {"no candidates, selection run", "blocked", "no_qualified_candidates: none", 3, "failed", "blocked", true},
      {"no candidates, plain run", "blocked", "no_qualified_candidates: none", 0, "blocked", "blocked", true},
      {"other reason", "blocked", "manual_stop", 0, "running", "scope_ready", false},
  };
  for (const auto& c : cases) {
    RunFixture f(dataSummaryPlan());
    WorkflowState state = f.state();
    state.Stage = c.stage;
    state.BlockReason = c.reason;
    // Set through the reference that plan() returns, so the plan passed to reconciled() below
    // carries it.
    f.plan().Parameters.SelectionCount = c.selection_count;
    const WorkflowState got = reconciled(state, f.plan());
    EXPECT_EQ(got.Status, c.status) << c.name;
    EXPECT_EQ(got.Stage, c.new_stage) << c.name;
    EXPECT_EQ(got.BlockReason, c.kept ? c.reason : "") << c.name;
    // A kept block still reports progress up to discovery_ready, although
    // completedCompetitorWorkflowStages("blocked") is empty. The list of a blocked run therefore
    // cannot come from its stage name alone.
    EXPECT_EQ(got.CompletedStages, c.kept ? stages({"initialized", "scope_ready", "discovery_ready"})
                                          : stages({"initialized", "scope_ready"}))
        << c.name;
  }
}

// Here the block is derived from the files, not carried over: the incoming state has no such
// reason. The text starts with no_qualified_candidates, the prefix that the carried-reason cases
// show being kept on a later pass.
TEST(WorkflowReconcile, ExhaustedDiscoveryBlocksTheRun) {
  RunFixture f(dataSummaryPlan());
  f.leafCandidates();
  f.keywordDiscovery("insufficient");
  const WorkflowState got = reconciled(f.state(), f.plan());
  EXPECT_EQ(got.Status, "blocked");
  EXPECT_EQ(got.Stage, "blocked");
  EXPECT_EQ(got.BlockReason,
            "no_qualified_candidates: leaf/parent rankings and both bounded discovery fallbacks did not lock 3 "
            "suppliers (keyword stage=insufficient)");
  EXPECT_EQ(got.Artifacts.at("keyword_supplier_discovery_receipt"), f.path("keyword_supplier_discovery_receipt.json"));
}

TEST(WorkflowReconcile, CompletedStages) {
  // The list includes the stage itself. It depends on the name alone, so delivered_partial lists
  // both fallback discovery stages whether or not a run needed them. A stage off this path, such
  // as selection_ready or blocked, gives an empty list.
  const struct {
    const char* stage;
    std::vector<std::string> done;
  } cases[] = {
      {"scope_ready", stages({"initialized", "scope_ready"})},
      {"delivered_partial",
       stages({"initialized", "scope_ready", "discovery_ready", "parent_discovery_ready",
               "supplier_search_discovery_ready", "suppliers_ready", "business_metrics_ready", "shop_products_ready",
               "customer_profiles_ready", "awaiting_wexo_evidence", "page_collection_ready", "facts_ready",
               "awaiting_analysis", "rendering", "delivered_partial"})},
      {"selection_ready", {}},
      {"blocked", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(completedCompetitorWorkflowStages(c.stage), c.done) << c.stage;
}

}  // namespace
}  // namespace sellbox::competitoranalysis
