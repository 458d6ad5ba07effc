// `sellbox workflow market`: extraction of saved market tool outputs, the
// buyer data fetch, the two scoring models and the two workbook exports.
#pragma once

#include <memory>

namespace sellbox::cobracmd {
class Command;
}
namespace sellbox::app {
struct WorkflowGroupInputs;
}

namespace sellbox::app::market {

// The group as the workflow group attaches it (slot `market`).
[[nodiscard]] std::unique_ptr<cobracmd::Command> newMarketWorkflowCommand(const WorkflowGroupInputs& inputs);

}  // namespace sellbox::app::market
