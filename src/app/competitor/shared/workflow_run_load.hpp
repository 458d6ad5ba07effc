// Loading one competitor-analysis run for a command that works on it: the
// state and the frozen plan read from the run directory, and the state
// re-derived from the run's files in memory (never saved here).
#pragma once

#include <expected>
#include <string>

#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

struct WorkflowRun {
  competitoranalysis::WorkflowState State;  // reconciled
  competitoranalysis::WorkflowPlan Plan;
};

// A blank directory is missing_required_parameter; a directory that cannot
// be made absolute path_invalid; a state, plan or reconcile failure
// invalid_data with the cause as hint.
[[nodiscard]] std::expected<WorkflowRun, errors::Error> loadAndReconcileCompetitorWorkflow(
    const ctx::Context& context, const std::string& runDir);

}  // namespace sellbox::app::competitor
