// Creating a competitor-analysis run: everything is written into a hidden
// staging sibling and moved onto the run directory by one rename, so a run
// exists complete or not at all.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>

#include "competitoranalysis/shared/fwd.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

// Creates the run in `outputDir` (absent, or an empty real directory) and
// returns its first state. `categoryRequest` and `explicitSelection` are
// optional (null when not given).
[[nodiscard]] std::expected<WorkflowState, errors::Error> InitializeCompetitorWorkflowRunContext(
    const ctx::Context& context, const std::string& outputDir, const std::string& requestText,
    const nlohmann::json& scope, const nlohmann::json* categoryRequest,
    const SupplierCandidateSelection* explicitSelection, const WorkflowPlan& plan);

}  // namespace sellbox::competitoranalysis
