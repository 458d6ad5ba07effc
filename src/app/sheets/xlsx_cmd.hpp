// The `workflow xlsx` group: `generate` writes a workbook from a
// {"sheets":[...]} configuration file.
#pragma once

#include <memory>

namespace sellbox::cobracmd {
class Command;
}
namespace sellbox::app {
struct WorkflowGroupInputs;
}

namespace sellbox::app::sheets {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newXlsxWorkflowCommand(const WorkflowGroupInputs& inputs);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newXlsxGenerateCommand();

}  // namespace sellbox::app::sheets
