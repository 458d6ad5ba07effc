// The `workflow hot-product` group: export-xlsx, finalize, verify.
#pragma once

#include <memory>

namespace sellbox::cobracmd {
class Command;
}
namespace sellbox::app {
struct WorkflowGroupInputs;
}

namespace sellbox::app::hotproduct {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newHotProductWorkflowCommand(const WorkflowGroupInputs& inputs);

}  // namespace sellbox::app::hotproduct
