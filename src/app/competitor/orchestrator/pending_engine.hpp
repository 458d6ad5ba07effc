// Run services the orchestrator commands call: the advancement, the public
// payload and the next-action choosers.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/competitor/orchestrator/next_action.hpp"
#include "app/competitor/orchestrator/plan_builder.hpp"
#include "app/competitor/orchestrator/selection_action.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "competitoranalysis/workflow/workflow_state.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

// Moves a run forward and shapes what is shown of it. The advancement takes state and plan by
// const reference and returns a new state or an error, so a caller must carry on with the returned
// state, not the one passed in.
[[nodiscard]] std::expected<competitoranalysis::WorkflowState, errors::Error> competitorWorkflowAdvanceState(
    const ctx::Context& context, const competitoranalysis::WorkflowState& state,
    const competitoranalysis::WorkflowPlan& plan);
// An ordered_json keeps keys in insertion order, where plain json would sort them.
[[nodiscard]] nlohmann::ordered_json competitorWorkflowPublicPayload(const competitoranalysis::WorkflowState& state,
                                                                     const competitoranalysis::WorkflowPlan& plan);
[[nodiscard]] std::string competitorWorkflowDisplayStoreName(std::string_view text);

}  // namespace sellbox::app::competitor
