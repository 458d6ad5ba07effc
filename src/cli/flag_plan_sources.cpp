#include "cli/flag_plan.hpp"

namespace sellbox::cli {

// Neither business-time profiles nor local flows are registered for catalog
// tools yet; both sources are empty until those packages are linked here.
bool toolHasTimeProfile(const ir::Tool&) { return false; }

std::vector<std::string> toolFlowFlagNames(const ir::Product&, const ir::Tool&) { return {}; }

}  // namespace sellbox::cli
