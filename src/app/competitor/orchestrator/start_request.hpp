// The steps of `workflow competitor-analysis start` that come before any file
// is written: its flags, the request text, the run directory to create, and
// the recognition of a repeated managed request turn.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/competitor/orchestrator/start_options.hpp"
#include "cobracmd/fwd.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

// Registers every start flag on `cmd`, bound to `options`, in the command's
// order; the unlisted ones are hidden from help.
void registerCompetitorWorkflowStartFlags(cobracmd::Command& cmd, WorkflowStartOptions& options);

// The trimmed request bytes (1..131072), from --request-text, or from
// --request-file and/or --request-base64. A missing request file without
// base64 is read again after short waits, since a managed host may still be
// writing it.
[[nodiscard]] std::expected<std::string, errors::Error> workflowStartRequestText(
    const ctx::Context& context, const WorkflowStartOptions& options);

// The run directory to create: --output-dir as given, or the first free
// name "<stem>", "<stem>-v2" .. "<stem>-v999" under --output-parent.
[[nodiscard]] std::expected<std::string, errors::Error> workflowStartOutputDir(
    const WorkflowStartOptions& options, const competitoranalysis::WorkflowPlan& plan);

struct WorkflowEarlierStart {
  competitoranalysis::WorkflowState State;  // reconciled
  competitoranalysis::WorkflowPlan Plan;
};

// The run an earlier start of the same managed request turn created under
// the same output location, when it is the same start; none without a turn
// or a match; scope_mismatch when the turn is bound to a different start.
[[nodiscard]] std::expected<std::optional<WorkflowEarlierStart>, errors::Error>
workflowExistingStart(const ctx::Context& context, const std::string& requestText,
                                const WorkflowStartOptions& options,
                                const competitoranalysis::WorkflowPlan& plan);

// Two plans are the same start when they differ at most in run id,
// creation time and category id.
[[nodiscard]] bool workflowSameStartPlan(const competitoranalysis::WorkflowPlan& a,
                                                   const competitoranalysis::WorkflowPlan& b);

}  // namespace sellbox::app::competitor
