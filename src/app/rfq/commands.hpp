// `sellbox workflow rfq`: the RFQ opportunity search group and its search.
#pragma once

#include <memory>

namespace sellbox::cobracmd {
class Command;
}
namespace sellbox::app {
struct WorkflowGroupInputs;
}

namespace sellbox::app::rfq {

// The group as the workflow group attaches it (slot `rfq`).
[[nodiscard]] std::unique_ptr<cobracmd::Command> newRFQWorkflowCommand(const WorkflowGroupInputs& inputs);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newRFQSearchCommand(const WorkflowGroupInputs& inputs);

}  // namespace sellbox::app::rfq
