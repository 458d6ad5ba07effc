// The `workflow hot-product` group: export-xlsx, finalize, verify.
#pragma once

#include <memory>

#include "app/frame/fwd.hpp"
#include "cobracmd/fwd.hpp"

namespace sellbox::app::hotproduct {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newHotProductWorkflowCommand(const WorkflowGroupInputs& inputs);

}  // namespace sellbox::app::hotproduct
