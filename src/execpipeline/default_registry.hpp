// The registries of the process: every road's flows and hooks, registered
// on first use.
#pragma once

#include "execpipeline/shared/registry.hpp"
#include "ir/model.hpp"

namespace sellbox::execpipeline {

[[nodiscard]] Registry& DefaultRegistry();
[[nodiscard]] const CommandFlow* LookupFlow(const ir::Product& product, const ir::Tool& tool);
[[nodiscard]] const ToolHooks* Lookup(const ir::Product& product, const ir::Tool& tool);

}  // namespace sellbox::execpipeline
