/*
 * Marks a copy of the run's state as blocked, works out the stop action from it and saves it. An
 * empty category response is first written to disk and then takes the same path.
 */
#include "app/competitor/orchestrator/selection/category_block.hpp"

#include "app/competitor/orchestrator/next_action.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::competitor {

namespace ca = competitoranalysis;

std::expected<ca::WorkflowState, errors::Error> blockCompetitorWorkflowOnCategoryFailure(
    const ctx::Context& context, std::string_view code, std::string_view detail, const WorkflowRun& run) {
  ca::WorkflowState state = run.State;
  state.Status = "blocked";
  state.Stage = "blocked";
  const std::string trimmed = strutil::Trim(detail);
  // A detail that already starts with the code is kept as it is, so the code never appears twice.
  state.BlockReason = strutil::StartsWith(trimmed, code) ? trimmed : std::string(code) + ": " + trimmed;
  // Computed last, because it reads the blocked status and reason set above.
  state.NextAction = workflowNextAction(state, run.Plan);
  return ca::SaveCompetitorWorkflowStateContext(context, state);
}

std::expected<ca::WorkflowState, errors::Error> blockCompetitorWorkflowOnEmptyCategory(
    const ctx::Context& context, const std::string& responsePath, std::string_view bytes,
    std::string_view categoryDescription, const WorkflowRun& run) {
  // If the write fails, the error is returned and the run is not marked blocked.
  if (auto written = ca::WriteRawJSONAtomicContext(context, responsePath, bytes); !written) {
    return std::unexpected(errors::Wrapf("persist empty category response", written.error()));
  }
  return blockCompetitorWorkflowOnCategoryFailure(
      context, "no_category_match",
      "no_category_match: category service returned no positive category ID for " +
          strutil::Quote(strutil::Trim(categoryDescription)),
      run);
}

}  // namespace sellbox::app::competitor
