// `status` and `resume`: look at one run, or persist its reconciled state.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>

#include "app/competitor/orchestrator/next_action.hpp"
#include "app/competitor/orchestrator/orchestrator_cmd.hpp"
#include "app/competitor/orchestrator/workflow_advance.hpp"
#include "app/competitor/orchestrator/workflow_payload.hpp"
#include "app/competitor/shared/command_errors.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "app/competitor/shared/run_dir_command.hpp"
#include "app/competitor/shared/workflow_run_load.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app::competitor {
namespace {

// Mutating is not set here, in line with the runner below, which computes the next action but does
// not call workflowAdvanceState.
StaticCommandContract statusContract() {
  StaticCommandContract contract;
  contract.Idempotent = true;
  contract.RequiredFlags = {{"run-dir", true}};
  // Both contracts pass their fields through the same helper and both runners print
  // workflowPublicPayload, so a change to that payload has to be reflected in the two lists
  // together.
  contract.OutputFields = withCompetitorWorkflowPayloadFields({
      {"run_id", "string", "Stable workflow run identity"},
      {"status", "string", "running, awaiting_input, or delivered"},
      {"stage", "string", "Stage derived from durable artifacts"},
      {"next_action", "object", "Only allowed next action and exact command arguments"},
  });
  return contract;
}

// Mutating and Idempotent are both set: a repeated resume is allowed, yet it still writes. The
// tests see the stored revision rise by one with each call.
StaticCommandContract resumeContract() {
  StaticCommandContract contract;
  contract.Mutating = true;
  contract.Idempotent = true;
  contract.RequiredFlags = {{"run-dir", true}};
  contract.OutputFields = withCompetitorWorkflowPayloadFields({
      {"run_id", "string", "Stable workflow run identity"},
      {"status", "string", "Persisted workflow status"},
      {"stage", "string", "Persisted durable stage"},
      {"next_action", "object", "Only allowed next action and exact command arguments"},
  });
  // Appended, so the exit codes the contract starts with are kept. Resume needs this one because
  // saving can find the state held by another writer, which status does not run into.
  contract.ExitCodes.push_back(stateUpdateHeldExit());
  return contract;
}

// Works on a reconciled copy in memory and prints it, so the revision on disk stays as it was.
cobracmd::Result runCompetitorWorkflowStatus(cobracmd::Command& cmd, const std::string& runDir) {
  auto run = loadAndReconcileCompetitorWorkflow(cli::CommandContext(), runDir);
  if (!run) return std::unexpected(run.error());
  // Must come before the payload is built. Resume gets its next action from the state
  // workflowAdvanceState returns; here nothing else refreshes it after reconciling.
  run->State.NextAction = workflowNextAction(run->State, run->Plan);
  return writeCompetitorWorkflowPayload(cmd, workflowPublicPayload(run->State, run->Plan));
}

cobracmd::Result runCompetitorWorkflowResume(cobracmd::Command& cmd, const std::string& runDir) {
  const ctx::Context context = cli::CommandContext();
  auto run = loadAndReconcileCompetitorWorkflow(context, runDir);
  if (!run) return std::unexpected(run.error());
  // The state is moved into the call, so from here on the payload must be built from *saved. The
  // plan is not moved and stays usable.
  auto saved = workflowAdvanceState(context, std::move(run->State), run->Plan);
  if (!saved) {
    // A load error goes out as it came, but a save error is wrapped with the action and the run
    // directory. A held lock still shows its own reason and exit code through the wrapping.
    return std::unexpected(runSaveError("persist competitor-analysis workflow state", saved.error(), runDir));
  }
  return writeCompetitorWorkflowPayload(cmd, workflowPublicPayload(*saved, run->Plan));
}

}  // namespace

// The two factories differ in name, description, contract and runner. They share
// kRunDirStateUsage, so the help for the run directory reads the same in both.
std::unique_ptr<cobracmd::Command> newCompetitorWorkflowStatusCommand() {
  return newCompetitorRunDirCommand("status", "Inspect and reconcile one competitor-analysis workflow run",
                                        kRunDirStateUsage, statusContract, runCompetitorWorkflowStatus);
}

std::unique_ptr<cobracmd::Command> newCompetitorWorkflowResumeCommand() {
  return newCompetitorRunDirCommand("resume", "Persist reconciled state and return the only next workflow action",
                                        kRunDirStateUsage, resumeContract, runCompetitorWorkflowResume);
}

}  // namespace sellbox::app::competitor
