// `sellbox workflow local-store-analytics`: the hidden group of the store
// analytics commands, built from the workflow group's inputs.
#pragma once

#include <memory>

namespace sellbox::cobracmd {
class Command;
}
namespace sellbox::app {
struct WorkflowGroupInputs;
}

namespace sellbox::app::storeanalytics {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newLocalStoreAnalyticsWorkflowCommand(
    const WorkflowGroupInputs& inputs);

}  // namespace sellbox::app::storeanalytics
