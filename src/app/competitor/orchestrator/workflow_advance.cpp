/*
 * Moves a competitor workflow one step on from its recorded state and saves the result.
 * workflowAdvanceState first handles runs that are blocked or already delivered, then fills in
 * inherited page facts and the selection handoff, and then either picks the next action or writes
 * the level summary. workflowLevelTerminal makes that last choice from the artifacts recorded in
 * the state. Order matters, because each step reads artifact keys and stages set by the steps
 * before it. An error returns before the state is saved, though files written by earlier steps
 * stay on disk.
 */
#include "app/competitor/orchestrator/workflow_advance.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "app/competitor/orchestrator/next_action.hpp"
#include "app/competitor/orchestrator/plan_builder.hpp"
#include "app/competitor/orchestrator/selection/selection_action.hpp"
#include "app/competitor/orchestrator/summary/level_summary.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "app/competitor/shared/workflow_run_load.hpp"
#include "competitoranalysis/collect.hpp"
#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/report/report_facts.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/workflow/receipts/external_selection.hpp"
#include "competitoranalysis/workflow/receipts/store_selection_handoff.hpp"
#include "competitoranalysis/workflow/report/workflow_report.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;

// Leaves the decision about the recorded path to nonEmptyPath. advanceBlank below tests only the
// text of the path, so it says nothing about the file itself.
bool advancePresent(const ca::WorkflowState& state, const std::string& key) {
  return nonEmptyPath(workflowArtifact(state, key));
}

bool advanceBlank(const ca::WorkflowState& state, const std::string& key) {
  return strutil::Blank(workflowArtifact(state, key));
}

// Sets only the ID and description; the other fields, such as Type and SelectionInputPath, keep
// their defaults.
ca::WorkflowNextAction advanceFixedAction(std::string id, std::string description) {
  ca::WorkflowNextAction action;
  action.ID = std::move(id);
  action.Description = std::move(description);
  return action;
}

ca::WorkflowNextAction advanceCompleteAction() {
  return advanceFixedAction("complete",
                            "A run-bound delivery receipt validates the formal MD, HTML, and XLSX artifacts; do not "
                            "recollect or rerender.");
}

// Reads the selection from its file on each call, so callers work from what is recorded on disk
// and not from a cached copy.
std::expected<ca::SupplierCandidateSelection, errors::Error> advanceSelection(const ctx::Context& context,
                                                                              const ca::WorkflowState& state) {
  return ca::ReadSupplierCandidateSelectionContext(
      context, strutil::Trim(workflowArtifact(state, "selected_suppliers")));
}

// The prefix in what tells the caller which input failed, since several files are read through
// this one helper.
std::expected<std::string, errors::Error> advanceRead(const ctx::Context& context, const std::string& path,
                                                      std::string_view what) {
  auto read = ca::readFileContext(context, strutil::Trim(path));
  if (!read) return std::unexpected(errors::Wrapf(what, read.error()));
  return std::move(*read);
}

// Accepts only an object at the root. "[1]" is valid JSON but fails with its own message, while a
// parse failure is reported simply as invalid JSON.
std::expected<ca::Value, errors::Error> advanceDecodeObject(const std::string& bytes, std::string_view what) {
  auto v = jsonstrict::Decode(bytes, jsonstrict::kNativeNumbers);
  if (!v) return std::unexpected(errors::Wrapf(what, errors::New("invalid JSON")));
  if (!v->is_object()) return std::unexpected(errors::Wrapf(what, errors::New("summary must be one JSON object")));
  return ca::Value(std::move(*v));
}

}  // namespace

// Tells whether the inputs for a level's final summary are in place. Levels not listed here,
// "full_report" among them, return false, so they continue through the next action and do not
// reach the summary writer.
bool workflowLevelTerminal(const ca::WorkflowState& state, const ca::WorkflowPlan& plan) {
  const std::string level = ca::CompetitorWorkflowOutputLevel(plan);
  if (level == "page_audit") {
    // A product run needs only the report facts; other page audits also need the supplier and shop
    // summaries. The mode is compared without regard to case.
    if (strutil::EqualFold(plan.Mode, "product")) return advancePresent(state, "report_facts");
    return advancePresent(state, "supplier_selection_results") && advancePresent(state, "shop_product_summary") &&
           advancePresent(state, "report_facts");
  }
  if (level == "store_list") return advancePresent(state, "selected_suppliers");
  if (level == "data_summary") {
    const auto& excluded = plan.Modules.Exclude;
    // A plan that excludes buyer profiles will not produce that summary, so waiting for it would
    // keep the run from finishing.
    const bool noProfiles = std::find(excluded.begin(), excluded.end(), "buyer_profile") != excluded.end();
    return advancePresent(state, "supplier_selection_results") && advancePresent(state, "shop_product_summary") &&
           (noProfiles || advancePresent(state, "customer_profile_summary"));
  }
  return false;
}

// Returns true only when it has written files, which tells the caller to reload. False means there
// was nothing to do, and failures come back as errors. The state is const here, so the new files
// become visible to the workflow only through that reload.
std::expected<bool, errors::Error> workflowMaterializeInheritedPageSnapshot(const ctx::Context& context,
                                                                                      const ca::WorkflowState& state,
                                                                                      const ca::WorkflowPlan& plan) {
  // Facts already recorded are left alone, and all three inputs must have a path before anything
  // is read.
  if (ca::CompetitorWorkflowOutputLevel(plan) != "full_report" || !advanceBlank(state, "report_facts") ||
      advanceBlank(state, "inherited_page_snapshot_data") || advanceBlank(state, "shop_product_summary") ||
      advanceBlank(state, "customer_profile_summary")) {
    return false;
  }
  auto inheritedBytes = advanceRead(context, workflowArtifact(state, "inherited_page_snapshot_data"),
                                    "read inherited page snapshot");
  if (!inheritedBytes) return std::unexpected(inheritedBytes.error());
  const auto inherited = jsonstrict::Decode(*inheritedBytes, jsonstrict::kNativeNumbers);
  if (!inherited) {
    return std::unexpected(errors::Wrapf("decode inherited page snapshot", errors::New("invalid JSON")));
  }
  auto result = ca::DecodeAnalysisResult(*inherited);
  if (!result) return std::unexpected(errors::Wrapf("decode inherited page snapshot", result.error()));

  // Both summaries are read before either is decoded.
  auto shopBytes = advanceRead(context, workflowArtifact(state, "shop_product_summary"),
                               "read inherited shop-product summary");
  if (!shopBytes) return std::unexpected(shopBytes.error());
  auto profileBytes = advanceRead(context, workflowArtifact(state, "customer_profile_summary"),
                                  "read customer-profile summary for inherited pages");
  if (!profileBytes) return std::unexpected(profileBytes.error());
  auto shop = advanceDecodeObject(*shopBytes, "decode inherited shop-product summary");
  if (!shop) return std::unexpected(shop.error());
  auto profile = advanceDecodeObject(*profileBytes, "decode customer-profile summary for inherited pages");
  if (!profile) return std::unexpected(profile.error());
  // The decoded form is dropped; decoding serves as a check that the object is a proper profile
  // summary before the raw value is used to build the facts.
  if (auto decoded = ca::DecodeCustomerProfileSummary(*profile); !decoded) {
    return std::unexpected(errors::Wrapf("decode customer-profile summary for inherited pages", decoded.error()));
  }

  // The snapshot may carry another run's identity, so it takes this run's ID and loses its old
  // fingerprint. This comes before the facts are built, because they are built from this same
  // result.
  result->Metadata.RunID = plan.RunID;
  result->Metadata.InputFingerprint.clear();
  result->ReportFacts = ca::reportFactsValue(ca::BuildReportFacts(*shop, *profile, *result));
  // The collector's own writer: the snapshot gets the facts and fragments a
  // collection in this run would have published.
  if (auto written = ca::NewCollector().artifactWriter(context, state.OutputDir, *result); !written) {
    return std::unexpected(errors::Wrapf("materialize inherited page snapshot", written.error()));
  }
  return true;
}

// Takes the state by value, so a failure leaves the caller's copy untouched. Each successful path
// ends by saving the state, and the saved state is what later calls continue from.
std::expected<ca::WorkflowState, errors::Error> workflowAdvanceState(const ctx::Context& context,
                                                                               ca::WorkflowState state,
                                                                               const ca::WorkflowPlan& givenPlan) {
  // Copied because the reload after an inherited snapshot may replace it.
  ca::WorkflowPlan plan = givenPlan;
  const std::string out = state.OutputDir;
  const std::string level = ca::CompetitorWorkflowOutputLevel(plan);

  // A run blocked for good only restates its stop action.
  if (state.Stage == "blocked" && (state.BlockReason.starts_with(reasons::kWorkflowNoProgress) ||
                                   state.BlockReason.starts_with("no_qualified_candidates"))) {
    // The text before the first colon becomes the action ID, so "no_qualified_candidates: none
    // left" gives "no_qualified_candidates". Without a colon, find returns npos and substr keeps
    // the whole reason.
    state.NextAction = advanceFixedAction(state.BlockReason.substr(0, state.BlockReason.find(':')),
                                          "This run is blocked and has no executable continuation.");
    return ca::SaveCompetitorWorkflowStateContext(context, state);
  }
  // A delivered store list is not rendered again as long as its summary is still present. Runs
  // with a selection count go on, because their handoff is written further down.
  if (plan.Parameters.SelectionCount == 0 && level == "store_list" &&
      (state.Stage == "delivered" || state.Stage == "delivered_partial") && advancePresent(state, "level_summary")) {
    state.NextAction = advanceCompleteAction();
    return ca::SaveCompetitorWorkflowStateContext(context, state);
  }

  auto materialized = workflowMaterializeInheritedPageSnapshot(context, state, plan);
  if (!materialized) return std::unexpected(materialized.error());
  if (*materialized) {
    // The snapshot writer has put new files in the run, and the in-memory state does not list them
    // yet. Reloading picks them up before the readiness checks and the choice of next action.
    auto reloaded = loadAndReconcileCompetitorWorkflow(context, out);
    if (!reloaded) return std::unexpected(reloaded.error());
    state = std::move(reloaded->State);
    plan = std::move(reloaded->Plan);
  }

  // Runs before the selection branch below, so the state saved there already names the handoff and
  // its receipt.
  if (plan.Parameters.SelectionCount > 0 && advancePresent(state, "selected_suppliers")) {
    auto selection = advanceSelection(context, state);
    if (!selection) return std::unexpected(selection.error());
    auto handoff = ca::WriteStoreSelectionHandoffContext(
        context, out, state.RunID, workflowArtifact(state, "supplier_selection_receipt"), *selection);
    if (!handoff) return std::unexpected(handoff.error());
    state.Artifacts["selection_handoff"] = handoff->Handoff;
    state.Artifacts["selection_handoff_receipt"] = handoff->Receipt;
  }

  // A run whose purpose is selection ends here, with no level summary. A store list with another
  // purpose, such as "delivery", falls through, counts as terminal and gets its files written.
  if (level == "store_list" && ca::CompetitorWorkflowSelectionPurpose(plan) == "selection" &&
      advancePresent(state, "selected_suppliers")) {
    auto selection = advanceSelection(context, state);
    if (!selection) return std::unexpected(selection.error());
    // Either a partial selection or a partial stage earlier in the run is enough to mark the
    // result as partial.
    const bool partial = selection->selection_status == "partial" || !state.PartialStages.empty();
    state.Status = state.Stage = partial ? "selection_partial" : "selection_ready";
    state.DeliveryStatus = partial ? "partial" : "complete";
    state.NextAction = advanceCompleteAction();
    return ca::SaveCompetitorWorkflowStateContext(context, state);
  }

  if (!workflowLevelTerminal(state, plan)) {
    const ca::WorkflowOutputLevelLookup spec = ca::CompetitorWorkflowOutputLevelSpec(level);
    // awaiting_analysis is included, so advancing again while waiting requests the templates once
    // more and records their paths. The stage is set before workflowNextAction is called, which
    // therefore sees the run as waiting.
    if (spec.Found && spec.Spec.AgentAnalysis && (state.Stage == "facts_ready" || state.Stage == "awaiting_analysis")) {
      auto templates = ca::WriteCompetitorWorkflowAnalysisTemplatesContext(context, out, plan);
      if (!templates) return std::unexpected(templates.error());
      state.Artifacts["analysis_input"] = templates->input;
      state.Artifacts["analysis_notes"] = templates->notes;
      state.Stage = "awaiting_analysis";
      state.Status = "awaiting_input";
    }
    if (level == "full_report" && advancePresent(state, "selected_suppliers")) {
      auto subset = ca::EnsureAnalysisSupplierSelectionContext(context, out, plan);
      if (!subset) return std::unexpected(subset.error());
      state.Artifacts["analysis_selection"] = *subset;
    }
    // Called only after the stage and artifact updates above, since it decides from the state.
    ca::WorkflowNextAction next = workflowNextAction(state, plan);
    // An external choice needs an input file, so that file is ensured first and its path goes into
    // both the state and the action. The stage set here replaces one set by the analysis step
    // above.
    if (next.Type == kWorkflowExternalSelectionType) {
      auto input = ca::EnsureAgentSupplierSelectionInputContext(context, out, plan);
      if (!input) return std::unexpected(input.error());
      state.Artifacts["agent_selection_input"] = *input;
      next.SelectionInputPath = *input;
      state.Stage = "awaiting_external_selection";
      state.Status = "awaiting_input";
    }
    state.NextAction = std::move(next);
    return ca::SaveCompetitorWorkflowStateContext(context, state);
  }

  // The writer adds its artifacts and title to the state through the pointer. It must succeed
  // before the run is marked delivered; on failure the last saved stage stays in force.
  if (auto written = writeCompetitorWorkflowLevelSummary(context, out, &state, plan); !written) {
    return std::unexpected(written.error());
  }
  // One partial stage is enough: the run becomes delivered_partial with quality "fallback",
  // otherwise delivered with "pass".
  const bool partial = !state.PartialStages.empty();
  state.Status = state.Stage = partial ? "delivered_partial" : "delivered";
  state.DeliveryStatus = partial ? "partial" : "complete";
  state.QualityStatus = partial ? "fallback" : "pass";
  state.NextAction = advanceCompleteAction();
  return ca::SaveCompetitorWorkflowStateContext(context, state);
}

}  // namespace sellbox::app::competitor
