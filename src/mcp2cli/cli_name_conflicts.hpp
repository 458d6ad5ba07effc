// Unique CLI names inside each command bucket (product command + tool group):
// stable tools win over frozen ones, frozen ones over the rest; a loser falls
// back to its RPC name's kebab form with a numeric suffix when taken.
#pragma once

#include "ir/model.hpp"

#include <vector>

namespace sellbox::mcp2cli {

// Every bucket of visible tools of products not skipped.
void EnforceUniqueCLINames(std::vector<ir::Product>& products);
// Only the buckets that hold a stable tool.
void EnforceStableToolSurfaceConflicts(std::vector<ir::Product>& products);

}  // namespace sellbox::mcp2cli
