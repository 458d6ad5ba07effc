// The orchestrator commands of the competitor-analysis group, which create
// and drive one durable run and always answer with its public payload.
#pragma once

#include <memory>

#include "cobracmd/fwd.hpp"

namespace sellbox::app::competitor {

// Attaches, before every other child of the group and in this order: start,
// submit-selection, extend, status, resume, finish.
void addCompetitorAnalysisOrchestratorCommands(cobracmd::Command& group);

// `status`: reconciles the run and shows it with a freshly chosen next
// action; saves nothing.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorWorkflowStatusCommand();
// `resume`: reconciles, advances and saves the run, and shows what was saved.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorWorkflowResumeCommand();

}  // namespace sellbox::app::competitor
