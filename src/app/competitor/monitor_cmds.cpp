/*
 * Builds the `monitor` command group from a name and a help line and hands its ownership to the
 * caller.
 */
#include "app/competitor/monitor_cmds.hpp"

#include "app/frame/version.hpp"
#include "app/frame/workflow_inputs.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app::competitor {

std::unique_ptr<cobracmd::Command> newCompetitorAnalysisMonitorCommand(const WorkflowGroupInputs& inputs) {
  (void)inputs;
  return newCommandGroup("monitor", "Initialize and run deterministic competitor monitoring");
}

}  // namespace sellbox::app::competitor
