#include "app/competitor/orchestrator/selection_candidate_input.hpp"

#include "app/competitor/orchestrator/plan_builder.hpp"
#include "competitoranalysis/workflow/workflow_state_health.hpp"

namespace sellbox::app::competitor {

namespace ca = competitoranalysis;

std::string competitorWorkflowSelectionCandidateInput(const ca::WorkflowState& state, const ca::WorkflowPlan& plan) {
  auto artifact = [&](const char* key) {
    auto it = state.Artifacts.find(key);
    return it == state.Artifacts.end() ? std::string() : it->second;
  };
  const std::string leaf = artifact("supplier_candidate_summary");
  const std::string parent = artifact("parent_supplier_candidate_summary");
  if (nonEmptyPath(parent) &&
      (!nonEmptyPath(leaf) || !ca::competitorWorkflowCandidateBlockReasonForPlan(leaf, plan).empty())) {
    return parent;
  }
  return leaf;
}

}  // namespace sellbox::app::competitor
