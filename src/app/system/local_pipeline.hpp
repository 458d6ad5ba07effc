// The legacy `ulvo product` command line of the local product pipeline.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cobracmd/fwd.hpp"

namespace sellbox::app {

// `ulvo product STAGE ...` becomes `publishflow STAGE ...` (or optimizeflow
// for a legacy optimisation stage) with one deprecation line on stderr.
[[nodiscard]] std::vector<std::string> rewriteLegacyPublishflowArgs(const std::vector<std::string>& args);

// Legacy optimisation stage names -> optimizeflow subcommands.
[[nodiscard]] const std::map<std::string, std::string, std::less<>>& legacyOptimizeStageAliases();

}  // namespace sellbox::app
