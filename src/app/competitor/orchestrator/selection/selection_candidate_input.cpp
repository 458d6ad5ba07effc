/*
 * Chooses which recorded candidate summary, the run's own or its parent's, feeds supplier
 * selection; a blank path counts as not recorded.
 */
#include "app/competitor/orchestrator/selection/selection_candidate_input.hpp"

#include "app/competitor/orchestrator/next_action.hpp"
#include "competitoranalysis/workflow/state/workflow_state_health.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::competitor {

namespace ca = competitoranalysis;

std::string workflowSelectionCandidateInput(const ca::WorkflowState& state, const ca::WorkflowPlan& plan) {
  const std::string leaf(strutil::TrimSpace(workflowArtifact(state, "supplier_candidate_summary")));
  const std::string parent(strutil::TrimSpace(workflowArtifact(state, "parent_supplier_candidate_summary")));
  if (parent.empty()) return leaf;
  if (leaf.empty()) return parent;
  // Only reached when both are recorded: the leaf is measured against the plan's requirement, and
  // a block reason switches to the parent. A lone path is returned unchecked.
  const std::string reason = ca::competitorWorkflowCandidateBlockReasonWithPolicy(
      leaf, ca::CompetitorWorkflowCandidateRequirement(plan), plan.Parameters.SelectionMetric,
      ca::CandidateQuota::Overall);
  if (!reason.empty()) return parent;
  return leaf;
}

}  // namespace sellbox::app::competitor
