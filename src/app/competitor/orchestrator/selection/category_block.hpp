// A category call that failed or found nothing blocks the run: the state is
// marked blocked with a reason that names the failure, and its next action
// is the matching stop action.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/competitor/shared/workflow_run_load.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

// Blocks the loaded run with `code` (e.g. "category_infer_failed") and the
// detail, and saves it; returns the saved state.
[[nodiscard]] std::expected<competitoranalysis::WorkflowState, errors::Error> blockCompetitorWorkflowOnCategoryFailure(
    const ctx::Context& context, std::string_view code, std::string_view detail, const WorkflowRun& run);

// Keeps the empty response's exact bytes at `responsePath`, then blocks the
// run as no_category_match for the category description.
[[nodiscard]] std::expected<competitoranalysis::WorkflowState, errors::Error> blockCompetitorWorkflowOnEmptyCategory(
    const ctx::Context& context, const std::string& responsePath, std::string_view bytes,
    std::string_view categoryDescription, const WorkflowRun& run);

}  // namespace sellbox::app::competitor
