// The single next action of a competitor-analysis run: chosen from the
// reconciled state, the frozen plan and the few stage files the artifact
// map names. Never writes and never touches the network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"

namespace sellbox::app::competitor {

// The next action of a run (load it with loadAndReconcileCompetitorWorkflow
// of app/competitor/workflow_run_load.hpp first). Same inputs, same action.
[[nodiscard]] competitoranalysis::WorkflowNextAction workflowNextAction(
    const competitoranalysis::WorkflowState& state, const competitoranalysis::WorkflowPlan& plan);

// prepare_analysis, author_analysis (with the missing slots) or finish.
[[nodiscard]] competitoranalysis::WorkflowNextAction workflowAnalysisAction(
    const competitoranalysis::WorkflowState& state, const competitoranalysis::WorkflowPlan& plan);

// The positive category id of a category-inference response; 0 when there
// is none or the file cannot be read.
[[nodiscard]] std::int64_t workflowCategoryID(const std::string& path);
[[nodiscard]] std::int64_t workflowCategoryIDRaw(std::string_view bytes);

// The argument vector of a group command: "sellbox workflow competitor-analysis" then `rest`.
[[nodiscard]] std::vector<std::string> workflowCommandArgs(std::vector<std::string> rest);

// The path the state's artifact map holds for `key`; "" when there is none.
[[nodiscard]] std::string workflowArtifact(const competitoranalysis::WorkflowState& state,
                                                     std::string_view key);

}  // namespace sellbox::app::competitor
