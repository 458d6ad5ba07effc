// The selection step of a run that freezes a Top N: the two native ranking
// commands, or a selection the agent makes through one outside tool and
// submits with submit-selection.
#pragma once

#include <string>
#include <string_view>

#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"

namespace sellbox::app::competitor {

inline constexpr std::string_view kWorkflowExternalSelectionType = "external_supplier_selection";
inline constexpr std::string_view kAgentSelectionInputFile = "agent_supplier_selection.input.json";
// What the agent does with an agent-side selection, in the action's own
// fields: the rules and the one search are in tool_call, the input it fills
// is selection_input_path, the command it runs is submit_action.
inline constexpr std::string_view kWorkflowSelectionDescription =
    "Select the suppliers by the rules in tool_call.rules (tool_call names the one search to run and its "
    "arguments); write them into the JSON file at selection_input_path (suppliers: store_url, store_name, "
    "selection_reason for each; unavailable_criteria: every condition the search could not cover), edit nothing "
    "else there, then run submit_action.command_args exactly.";

// The action while the run's frozen selection is missing.
[[nodiscard]] competitoranalysis::WorkflowNextAction workflowV2SelectionAction(
    const competitoranalysis::WorkflowState& state, const competitoranalysis::WorkflowPlan& plan);

// The two-letter language code of a product-search query.
[[nodiscard]] std::string workflowQueryLanguage(std::string_view text);

}  // namespace sellbox::app::competitor
