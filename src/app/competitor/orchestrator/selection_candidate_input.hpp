// The candidate summary that feeds deterministic supplier selection.
#pragma once

#include <string>

#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "competitoranalysis/workflow/workflow_state.hpp"

namespace sellbox::app::competitor {

// The leaf summary artifact, or the parent summary when it is present and
// the leaf one is missing or cannot satisfy the plan. May name a missing file.
[[nodiscard]] std::string competitorWorkflowSelectionCandidateInput(const competitoranalysis::WorkflowState& state,
                                                                    const competitoranalysis::WorkflowPlan& plan);

}  // namespace sellbox::app::competitor
