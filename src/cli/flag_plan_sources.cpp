#include "biztime/biztime.hpp"
#include "cli/flag_plan.hpp"
#include "execpipeline/registry.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::cli {

bool toolHasTimeProfile(const ir::Tool& tool) { return biztime::InferProfile(tool.InputParamNames()).has_value(); }

std::vector<std::string> toolFlowFlagNames(const ir::Product& product, const ir::Tool& tool) {
  std::vector<std::string> names;
  if (const execpipeline::CommandFlow* flow = execpipeline::LookupFlow(product, tool)) {
    for (const auto& flag : flow->ExtraFlags) {
      if (!strutil::TrimView(flag.Name).empty()) names.push_back(strutil::Trim(flag.Name));
    }
  }
  return names;
}

}  // namespace sellbox::cli
