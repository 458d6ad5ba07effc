// The `workflow xlsx` group: `generate` writes a workbook from a
// {"sheets":[...]} configuration file.
#pragma once

#include <memory>

#include "app/frame/fwd.hpp"
#include "cobracmd/fwd.hpp"

namespace sellbox::app::sheets {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newXlsxWorkflowCommand(const WorkflowGroupInputs& inputs);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newXlsxGenerateCommand();

}  // namespace sellbox::app::sheets
