// Placeholder until the store analytics group is built; this file goes away
// with it.
#include "app/storeanalytics/commands.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app::storeanalytics {

std::unique_ptr<cobracmd::Command> newLocalStoreAnalyticsWorkflowCommand(const WorkflowGroupInputs&) {
  return nullptr;
}

}  // namespace sellbox::app::storeanalytics
