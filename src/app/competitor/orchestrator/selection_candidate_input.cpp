/*
 * Looks up two summary paths in the workflow state and tests the leaf against the plan only when a
 * parent could replace it.
 */
#include "app/competitor/orchestrator/selection_candidate_input.hpp"

#include "app/competitor/orchestrator/next_action.hpp"
#include "app/competitor/orchestrator/plan_builder.hpp"
#include "competitoranalysis/workflow/workflow_state_health.hpp"

namespace sellbox::app::competitor {

namespace ca = competitoranalysis;

std::string competitorWorkflowSelectionCandidateInput(const ca::WorkflowState& state, const ca::WorkflowPlan& plan) {
  const std::string leaf = competitorWorkflowArtifact(state, "supplier_candidate_summary");
  const std::string parent = competitorWorkflowArtifact(state, "parent_supplier_candidate_summary");
  // An empty block reason means the leaf fits the plan; a leaf that fails nonEmptyPath never
  // reaches that check.
  if (nonEmptyPath(parent) &&
      (!nonEmptyPath(leaf) || !ca::competitorWorkflowCandidateBlockReasonForPlan(leaf, plan).empty())) {
    return parent;
  }
  // With no parent to fall back on, even a missing or blocked leaf is returned.
  return leaf;
}

}  // namespace sellbox::app::competitor
