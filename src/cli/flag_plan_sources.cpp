/*
 * Derives two facts about a tool: whether its input names imply a time profile, and which flow
 * flags the installed roads give it.
 */
#include "biztime/biztime.hpp"
#include "cli/shared/flag_plan.hpp"
#include "cli/tool_roads.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::cli {

bool toolHasTimeProfile(const ir::Tool& tool) { return biztime::InferProfile(tool.InputParamNames()).has_value(); }

std::vector<std::string> toolFlowFlagNames(const ir::Product& product, const ir::Tool& tool) {
  std::vector<std::string> names;
  // Without installed roads the list is empty; blank names are dropped.
  if (const ToolRoads* roads = InstalledToolRoads()) {
    for (const auto& name : roads->FlowFlagNames(product, tool)) {
      if (!strutil::TrimView(name).empty()) names.push_back(strutil::Trim(name));
    }
  }
  return names;
}

}  // namespace sellbox::cli
