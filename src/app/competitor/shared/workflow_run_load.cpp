/*
 * Turns a run directory into a reconciled state and its frozen plan, stopping at the first step
 * that fails. The directory is trimmed and made absolute, the state file's presence is tested,
 * then state and plan are loaded in that order and reconciliation combines them. Every refusal is
 * a validation error whose reason tells a blank flag, an unresolvable path, an absent run and a
 * damaged run apart.
 */
#include "app/competitor/shared/workflow_run_load.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "app/competitor/shared/command_errors.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "competitoranalysis/workflow/state/workflow_state_reconcile.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::competitor {

namespace ca = competitoranalysis;

namespace {

// A run file that does not read: which one, and the two ways on.
std::string runLoadStep(const std::string& dir, std::string_view file) {
  return fmt::format("{}/{} of this run could not be read (error.details.cause): restore it, or start a new run with "
                     "`sellbox workflow competitor-analysis start`.",
                     dir, file);
}

}  // namespace

std::expected<WorkflowRun, errors::Error> loadAndReconcileCompetitorWorkflow(const ctx::Context& context,
                                                                                       const std::string& runDir) {
  const std::string trimmed = strutil::Trim(runDir);
  if (trimmed.empty()) {
    return std::unexpected(analysisValidationError("--run-dir is required", reasons::kMissingRequiredParameter));
  }
  std::error_code ec;
  // Making the path absolute does not require it to exist, so a mistyped directory passes here and
  // is answered by the state file test below.
  const std::filesystem::path absolute = std::filesystem::absolute(trimmed, ec);
  if (ec) {
    return std::unexpected(analysisValidationError(
        "resolve --run-dir", reasons::kPathInvalid,
        fmt::format("Pass --run-dir the directory of a competitor-analysis run ({}).", ec.message())));
  }
  const std::string dir = absolute.string();
  // A folder no run was started in is the missing state's answer, not a
  // damaged run: it names the file and the step that makes it.
  const std::filesystem::path stateFile = absolute / ca::kWorkflowStateFile;
  // symlink_status does not follow links: a dangling link in the state file's place counts as
  // present and goes on to the loader instead of being answered as an absent run.
  if (std::filesystem::symlink_status(stateFile, ec).type() == std::filesystem::file_type::not_found) {
    return std::unexpected(analysisValidationError(
        fmt::format("load competitor-analysis workflow state: {} does not exist", stateFile.string()),
        reasons::kMissingRequiredFile,
        fmt::format("{} holds no competitor-analysis run: start one with `sellbox workflow competitor-analysis start "
                    "--request-text <request> --output-dir {}`, then run its next_action.",
                    dir, dir)));
  }
  ec.clear();
  ca::WorkflowStateLoad state = ca::LoadCompetitorWorkflowStateContext(context, dir);
  if (state.Err) {
    return std::unexpected(
        analysisValidationError("load competitor-analysis workflow state", reasons::kInvalidData, state.Err,
                                          runLoadStep(dir, ca::kWorkflowStateFile)));
  }
  // The plan is read only once the state has loaded, so with both files damaged the state is the
  // one reported.
  ca::WorkflowPlanLoad plan = ca::LoadCompetitorWorkflowPlanContext(context, dir);
  if (plan.Err) {
    return std::unexpected(
        analysisValidationError("load competitor-analysis workflow plan", reasons::kInvalidData, plan.Err,
                                          runLoadStep(dir, ca::kWorkflowPlanFile)));
  }
  auto reconciled = ca::ReconcileCompetitorWorkflowStateContext(context, state.State, plan.Plan);
  if (!reconciled) {
    // No run file is named as the one to restore, since both have loaded by now and the fault lies
    // in combining them.
    return std::unexpected(analysisValidationError("reconcile competitor-analysis workflow", reasons::kInvalidData,
                                                             reconciled.error()));
  }
  return WorkflowRun{std::move(*reconciled), std::move(plan.Plan)};
}

}  // namespace sellbox::app::competitor
