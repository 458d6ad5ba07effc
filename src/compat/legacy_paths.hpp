// Paths the catalog declares for a command besides its canonical one: an
// older path it still honours, and a path named by the command's MCP
// service. Either is turned into the canonical path only when the typed
// vector names it exactly and it points to one command.
#pragma once

#include <string>
#include <vector>

#include "compat/decision.hpp"
#include "compat/suffix.hpp"

namespace sellbox::compat {

// The typed command words replaced by `canonical` at the place of the first
// of them; every other token keeps its place.
[[nodiscard]] std::vector<std::string> replaceCommandWords(const std::vector<std::string>& args,
                                                           const std::vector<int>& positions,
                                                           const std::vector<std::string>& canonical);

[[nodiscard]] PathRepair resolveDeclaredLegacyPath(const std::vector<std::string>& args,
                                                   const std::vector<CommandSpec>& specs,
                                                   const std::vector<FlagSpec>& rootFlags);
[[nodiscard]] PathRepair resolveMCPServiceAlias(const std::vector<std::string>& args,
                                                const std::vector<CommandSpec>& specs,
                                                const std::vector<FlagSpec>& rootFlags);

}  // namespace sellbox::compat
