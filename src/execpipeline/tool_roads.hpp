// The flows and hooks of the registries as the command tree's tool roads;
// the root installs them before main runs.
#pragma once

#include "cli/tool_roads.hpp"

namespace sellbox::execpipeline {

[[nodiscard]] const cli::ToolRoads& RegistryToolRoads();

}  // namespace sellbox::execpipeline
