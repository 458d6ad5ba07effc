// For tests of the handoff and store-list receipts: selection plans, frozen
// selections with their selection receipt, and state moves, over the run
// fixture.
#pragma once

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/workflow/receipts/store_selection_handoff.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/state/workflow_state_fixture.hpp"
#include "competitoranalysis/workflow/workflow_artifact_binding.hpp"

namespace sellbox::competitoranalysis::test {

// A store-list plan that freezes a selection of `selection` stores.
inline WorkflowPlan storeListSelectionPlan(const std::string& purpose, std::int64_t selection = 3) {
  // Starts from the fixture's data-summary plan and overrides only what differs, so a change to
  // dataSummaryPlan reaches the tests built on this one too.
  WorkflowPlan plan = dataSummaryPlan();
  plan.OutputLevel = "store_list";
  plan.Modules.Exclude = {"buyer_profile", "product_richness", "top_products", "homepage", "listing", "cross_platform"};
  plan.Parameters.SelectionCount = selection;
  // The analysis count follows the plan's base Count and not `selection`, so the two can differ: a
  // selection of 3 leaves the number of analysed stores as it was.
  plan.Parameters.AnalysisCount = plan.Parameters.Count;
  plan.Parameters.SelectionMode = "custom";
  plan.Parameters.SelectionPurpose = purpose;
  return plan;
}

// `n` canonical stores s1..sn with names and reasons.
inline SupplierCandidateSelection storeSelection(int n, const std::string& runID) {
  SupplierCandidateSelection s;
  s.run_id = runID;
  s.purpose = "selection";
  s.selection_metric = "agent_ordered";
  // The three counts agree with the number of rows pushed below, which is what the "complete"
  // status stands for. A test that changes the rows or the status has to adjust the counts itself.
  s.requested_count = s.selected_count = s.target_count = n;
  s.selection_status = "complete";
  // Counts from 1, so position and name match: the second row is "Store 2" with "reason 2". With n
  // of zero the supplier list stays empty.
  for (int i = 1; i <= n; ++i) {
    SupplierCandidateSummaryRow row;
    row.domain = "s" + std::to_string(i) + ".en.veltrix.com";
    row.store_url = "https://" + row.domain + "/";
    row.supplier_name = "Store " + std::to_string(i);
    row.selection_reason = "reason " + std::to_string(i);
    s.suppliers.push_back(row);
  }
  return s;
}

// selected_supplier_candidates.json and the selection receipt binding it.
inline void freezeSelection(RunFixture& run, const SupplierCandidateSelection& selection) {
  // Written before the binding is taken, because the binding describes the file as it stands on
  // disk. Writing the selection again afterwards would leave the receipt pointing at other bytes.
  run.write("selected_supplier_candidates.json", competitorJSONBytes(toJSON(selection)));
  auto bound = competitorWorkflowDeliveryArtifact(run.path("selected_supplier_candidates.json"));
  // A fatal assertion returns from this helper only, not from its caller, which carries on without
  // a selection receipt.
  ASSERT_TRUE(bound);
  // The binding is printed and parsed again so that it enters the receipt as a nested object and
  // not as a quoted string.
  run.writeJSON("supplier_selection_receipt.json", {{"schema_version", "competitor_workflow_selection_receipt/v1"},
                                                    {"run_id", run.plan().RunID},
                                                    {"selection", json::parse(toJSON(*bound).dump())}});
}

// The run's state at `stage` (status alike) with `artifacts` added.
inline void moveRun(const RunFixture& run, const std::string& stage,
                    const std::map<std::string, std::string>& artifacts = {}) {
  WorkflowStateLoad load = LoadCompetitorWorkflowStateContext(ctx::Context::Background(), run.out());
  ASSERT_FALSE(load.Err) << load.Err.Text();
  // One assignment sets both fields, so a test cannot use this helper to build a state whose stage
  // and status disagree.
  load.State.Stage = load.State.Status = stage;
  // Merges into the artifacts already recorded: a key that exists is overwritten, the others stay.
  for (const auto& [k, v] : artifacts) load.State.Artifacts[k] = v;
  ASSERT_TRUE(writeJSONAtomicContext(ctx::Context::Background(), load.State.StateFile, WorkflowStateJSON(load.State)));
}

// A store-list selection run resting with its frozen selection and public
// handoff written and recorded.
struct HandoffRun {
  RunFixture run;
  SupplierCandidateSelection selection;
  StoreSelectionHandoffPaths paths;

  // `edit` runs before anything is written, so the frozen file, its receipt and the public handoff
  // all carry the edited selection. To test a mismatch between them, change a file after
  // construction instead.
  explicit HandoffRun(const std::function<void(SupplierCandidateSelection&)>& edit = {},
                      const std::string& purpose = "selection")
      : run(storeListSelectionPlan(purpose)) {
    selection = storeSelection(3, run.plan().RunID);
    if (edit) edit(selection);
    freezeSelection(run, selection);
    auto written = WriteStoreSelectionHandoffContext(ctx::Context::Background(), run.out(), run.plan().RunID,
                                                     run.path("supplier_selection_receipt.json"), selection);
    // A fatal assertion cannot be used in a constructor, so a failed write is reported here and
    // construction goes on with empty paths.
    EXPECT_TRUE(written) << written.error().Text();
    paths = written.value_or(StoreSelectionHandoffPaths{});
    // Comes last because the state records paths that are known only once the handoff has been
    // written.
    moveRun(run, "selection_ready",
                  {{"selection_handoff", paths.Handoff},
                   {"selection_handoff_receipt", paths.Receipt},
                   {"supplier_selection_receipt", run.path("supplier_selection_receipt.json")}});
  }
  std::expected<StoreSelectionHandoffReceipt, errors::Error> read(SupplierCandidateSelection* out = nullptr) const {
    return ReadStoreSelectionHandoffContext(ctx::Context::Background(), paths.Handoff, out);
  }
};

}  // namespace sellbox::competitoranalysis::test
