// `workflow competitor-analysis start`: the only way to create a durable
// competitor-analysis run. It checks the request and flags, freezes the
// plan and scope, creates the run directory in one step, advances the new
// run to its first next action and prints the run's public payload.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "app/competitor/orchestrator/start_request.hpp"
#include "cobracmd/fwd.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

// Which of the flags that change a start's defaults appeared on the command line.
struct WorkflowStartGiven {
  bool SelectionCount = false;
  bool StoreListLimit = false;
  bool Count = false;
  bool PlatformScope = false;
};

// The checks of a start that need no file, in the command's order, and the
// settling of the selection count, the explicit-URL selection and the
// selection purpose; returns the request text. Changes `options` in place.
[[nodiscard]] std::expected<std::string, errors::Error> workflowStartChecks(
    const ctx::Context& context, WorkflowStartOptions& options, const WorkflowStartGiven& given);

[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorWorkflowStartCommand();

}  // namespace sellbox::app::competitor
