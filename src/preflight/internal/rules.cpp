/*
 * Reduces tool names to one comparable spelling and looks up declared parameters.
 */
#include "preflight/internal/rules.hpp"

#include <algorithm>

#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::preflight_internal {

std::string normalizedName(std::initializer_list<std::string_view> parts) {
  std::vector<std::string> kept;
  for (std::string_view part : parts) {
    std::string name = strutil::Lower(strutil::TrimSpace(part));
    std::replace(name.begin(), name.end(), '_', '-');
    if (!name.empty()) kept.push_back(std::move(name));
  }
  return strutil::Join(kept, " ");
}

// A tool with only the CLI name list_task_list yields list-task-list, with no stray space for the
// missing RPC name.
std::string toolName(const ir::Tool& tool) { return normalizedName({tool.CLIName, tool.RPCName}); }

// A tool without an input schema declares nothing, so the answer is false.
bool hasParam(const ir::Tool& tool, std::string_view name) {
  return tool.InputSchema.has_value() && tool.InputSchema->Properties.contains(std::string(name));
}

}  // namespace sellbox::preflight_internal
