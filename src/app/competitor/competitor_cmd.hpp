// The `competitor-analysis` group under `workflow`: the single entry to the
// competitor-analysis commands, in a fixed order, with the output capture
// that lets a run-bound native command print its run's payload.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "app/frame/commands/workflow_inputs.hpp"
#include "cobracmd/fwd.hpp"

namespace sellbox::app::competitor {

// The commands whose output the group captures (by the command's own name).
[[nodiscard]] const std::unordered_map<std::string, bool>& analysisNativeCommands();

[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorAnalysisWorkflowCommand(const WorkflowGroupInputs& inputs);

}  // namespace sellbox::app::competitor
