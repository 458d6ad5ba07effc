// The candidate summary that feeds deterministic supplier selection.
#pragma once

#include <string>

#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"

namespace sellbox::app::competitor {

// The leaf summary artifact, or the parent summary when the run records it
// and the leaf one is not recorded or cannot supply the candidates the plan
// needs (an unreadable leaf summary is kept). May name a missing file.
[[nodiscard]] std::string workflowSelectionCandidateInput(const competitoranalysis::WorkflowState& state,
                                                                    const competitoranalysis::WorkflowPlan& plan);

}  // namespace sellbox::app::competitor
