#include "app/competitor/orchestrator/orchestrator_cmd.hpp"

#include "cobracmd/command.hpp"

namespace sellbox::app::competitor {

void addCompetitorAnalysisOrchestratorCommands(cobracmd::Command& group) {
  // start, submit-selection and extend come first when this build has them.
  group.AddLazyCommand("status", {}, newCompetitorWorkflowStatusCommand);
  group.AddLazyCommand("resume", {}, newCompetitorWorkflowResumeCommand);
  // finish follows resume.
}

}  // namespace sellbox::app::competitor
