// `sellbox workflow local-store-analytics`: the hidden group of the store
// analytics commands, built from the workflow group's inputs.
#pragma once

#include <memory>

#include "app/frame/fwd.hpp"
#include "cobracmd/fwd.hpp"

namespace sellbox::app::storeanalytics {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newLocalStoreAnalyticsWorkflowCommand(
    const WorkflowGroupInputs& inputs);

}  // namespace sellbox::app::storeanalytics
