// How a competitor-analysis run moves forward: the one advancement that
// turns a freshly reconciled state into the next saved state (writing the
// files the workflow itself owns and delivering lightweight levels), and the
// group hooks that advance a run after each native command and print the
// run's payload in place of the command's own output.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cobracmd/fwd.hpp"
#include "competitoranalysis/shared/fwd.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

// Advances `state`, which must come straight from
// loadAndReconcileCompetitorWorkflow (or describe exactly what the caller
// has just written), and saves it. Returns the saved state (revision + 1).
// Errors come back unwrapped for the caller to wrap; before the save
// workflow_state.json is untouched, while stage files already written stay.
[[nodiscard]] std::expected<competitoranalysis::WorkflowState, errors::Error> workflowAdvanceState(
    const ctx::Context& context, competitoranalysis::WorkflowState state, const competitoranalysis::WorkflowPlan& plan);

// Whether the plan's lightweight level has every input it delivers from
// (false for a full report, which only `finish` delivers).
[[nodiscard]] bool workflowLevelTerminal(const competitoranalysis::WorkflowState& state,
                                                   const competitoranalysis::WorkflowPlan& plan);

// Writes an inherited page snapshot as the run's current collect snapshot
// when a full report extends an earlier run and has no facts of its own yet;
// true when it wrote one.
[[nodiscard]] std::expected<bool, errors::Error> workflowMaterializeInheritedPageSnapshot(
    const ctx::Context& context, const competitoranalysis::WorkflowState& state,
    const competitoranalysis::WorkflowPlan& plan);

// The run directory a native command works in: its --run-dir, else its
// --output-dir, else for select-suppliers the directory of its --output;
// "" when none applies.
[[nodiscard]] std::string workflowRunDirFromNativeCommand(cobracmd::Command& cmd);

// True when the command left the stage and every artifact path as they were
// and the next action would run the same command again.
[[nodiscard]] bool workflowNativeActionMadeNoProgress(std::string_view commandName,
                                                                const competitoranalysis::WorkflowState& before,
                                                                const competitoranalysis::WorkflowState& after,
                                                                const competitoranalysis::WorkflowPlan& plan);

// Installs the group's persistent hooks: a native command (by its own name)
// prints into a buffer; after it succeeded outside a run the bytes pass
// through unchanged, inside one the run is advanced and its payload printed
// with `completed_action`. A failed command gets its writer and bytes back
// before the error is reported. `native` must outlive the group.
void attachCompetitorWorkflowNativeAdvance(cobracmd::Command& group,
                                           const std::unordered_map<std::string, bool>& native);

}  // namespace sellbox::app::competitor
