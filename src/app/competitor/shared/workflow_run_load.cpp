#include "app/competitor/shared/workflow_run_load.hpp"

#include <filesystem>
#include <system_error>

#include "app/competitor/shared/command_errors.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "competitoranalysis/workflow/state/workflow_state_reconcile.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::competitor {

namespace ca = competitoranalysis;

std::expected<competitorWorkflowRun, errors::Error> loadAndReconcileCompetitorWorkflow(const ctx::Context& context,
                                                                                       const std::string& runDir) {
  const std::string trimmed = strutil::Trim(runDir);
  if (trimmed.empty()) {
    return std::unexpected(competitorAnalysisValidationError("--run-dir is required", reasons::kMissingRequiredParameter));
  }
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(trimmed, ec);
  if (ec) {
    return std::unexpected(competitorAnalysisValidationError("resolve --run-dir", reasons::kPathInvalid, ec.message()));
  }
  const std::string dir = absolute.string();
  ca::WorkflowStateLoad state = ca::LoadCompetitorWorkflowStateContext(context, dir);
  if (state.Err) {
    return std::unexpected(
        competitorAnalysisValidationError("load competitor-analysis workflow state", reasons::kInvalidData, state.Err));
  }
  ca::WorkflowPlanLoad plan = ca::LoadCompetitorWorkflowPlanContext(context, dir);
  if (plan.Err) {
    return std::unexpected(
        competitorAnalysisValidationError("load competitor-analysis workflow plan", reasons::kInvalidData, plan.Err));
  }
  auto reconciled = ca::ReconcileCompetitorWorkflowStateContext(context, state.State, plan.Plan);
  if (!reconciled) {
    return std::unexpected(competitorAnalysisValidationError("reconcile competitor-analysis workflow", reasons::kInvalidData,
                                                             reconciled.error()));
  }
  return competitorWorkflowRun{std::move(*reconciled), std::move(plan.Plan)};
}

}  // namespace sellbox::app::competitor
