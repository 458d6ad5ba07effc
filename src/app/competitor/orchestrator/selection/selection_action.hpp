// The selection step of a run that freezes a Top N: the two native ranking
// commands, or a selection the agent makes through one outside tool and
// submits with submit-selection.
#pragma once

#include <string>
#include <string_view>

#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"

namespace sellbox::app::competitor {

inline constexpr std::string_view kCompetitorWorkflowExternalSelectionType = "external_supplier_selection";
inline constexpr std::string_view kCompetitorWorkflowAgentSelectionInputFile = "agent_supplier_selection.input.json";

// The action while the run's frozen selection is missing.
[[nodiscard]] competitoranalysis::WorkflowNextAction competitorWorkflowV2SelectionAction(
    const competitoranalysis::WorkflowState& state, const competitoranalysis::WorkflowPlan& plan);

// The two-letter language code of a product-search query.
[[nodiscard]] std::string competitorWorkflowQueryLanguage(std::string_view text);

}  // namespace sellbox::app::competitor
