// Reconcile: the position of a competitor-analysis run re-derived from the
// files in its directory alone (which stage outputs are still bound to their
// receipts, what a parent run handed down, whether the facts, notes and
// report exist, why the run is blocked), never from the status the state
// file last recorded. Nothing is saved here.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/shared/fwd.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

// The state with fresh artifacts, status, stage, block reason, partial
// stages, delivery fields and completed stages; every other field passes
// through. Writes at most buyer_behavior_summary.json (evidence inherited
// from a parent run).
[[nodiscard]] std::expected<WorkflowState, errors::Error> ReconcileCompetitorWorkflowStateContext(
    const ctx::Context& context, const WorkflowState& state, const WorkflowPlan& plan);

// The stages a run at `stage` has passed, in stage order.
[[nodiscard]] std::vector<std::string> completedCompetitorWorkflowStages(std::string_view stage);

}  // namespace sellbox::competitoranalysis
