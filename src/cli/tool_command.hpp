// The command of one catalog tool: name, aliases, examples, annotations,
// local flags and one flag per input property with the aliases its flag
// plan allows.
#pragma once

#include "cli/shared/annotations.hpp"

#include <string_view>

#include "cli/tree.hpp"

namespace sellbox::cli {


// Has the shape of ToolCommandFactory. A tool that is not one of
// product->Tools is copied for the command's run.
[[nodiscard]] CommandPtr newToolCommand(const RunnerPtr& runner, const SharedProduct& product, const ir::Tool& tool);

}  // namespace sellbox::cli
