/*
 * Attaches the commands that create and drive a run to the group, pairing each name with the
 * function that builds it; those functions are handed over here, not called.
 */
#include "app/competitor/orchestrator/orchestrator_cmd.hpp"

#include "app/competitor/orchestrator/extend_cmd.hpp"
#include "app/competitor/orchestrator/finish_cmd.hpp"
#include "app/competitor/orchestrator/selection/submit_selection_cmd.hpp"
#include "app/competitor/orchestrator/start_cmd.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app::competitor {

// Call this before adding the group's other children, since these have to come first and the calls
// below fix their order.
void addCompetitorAnalysisOrchestratorCommands(cobracmd::Command& group) {
  group.AddLazyCommand("start", {}, newCompetitorWorkflowStartCommand);
  group.AddLazyCommand("submit-selection", {}, newCompetitorWorkflowSubmitSelectionCommand);
  group.AddLazyCommand("extend", {}, newCompetitorWorkflowExtendCommand);
  group.AddLazyCommand("status", {}, newCompetitorWorkflowStatusCommand);
  group.AddLazyCommand("resume", {}, newCompetitorWorkflowResumeCommand);
  group.AddLazyCommand("finish", {}, newCompetitorWorkflowFinishCommand);
}

}  // namespace sellbox::app::competitor
