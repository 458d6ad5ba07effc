#include "app/system/local_pipeline.hpp"

#include <iostream>

#include "app/frame/annotations.hpp"
#include "app/frame/version.hpp"
#include "cobracmd/command.hpp"
#include "compat/command_path.hpp"

namespace sellbox::app {
namespace {

// Stage names of the publishing pipeline and the legacy optimisation stages;
// both tables fill in with the pipeline commands.
const std::vector<std::string>& publishStages() {
  static const std::vector<std::string> stages;
  return stages;
}

cobracmd::Command& ensureGroup(cobracmd::Command& parent, const std::string& name, const std::string& shortDesc) {
  if (cobracmd::Command* existing = compat::findCommandByName(&parent, name)) return *existing;
  auto group = newCommandGroup(name, shortDesc);
  group->Annotations[std::string(kDynamicBootstrapFallback)] = "true";
  return parent.AddCommand(std::move(group));
}

}  // namespace

std::vector<std::string> rewriteLegacyPublishflowArgs(const std::vector<std::string>& args) {
  if (args.size() <= 2 || args[0] != "ulvo" || args[1] != "product") return args;
  for (const auto& stage : publishStages()) {
    if (args[2] == stage) {
      std::cerr << "Deprecated: use `sellbox publishflow " << stage << "` instead of `sellbox ulvo product " << stage
                << "`.\n";
      std::vector<std::string> out{"publishflow"};
      out.insert(out.end(), args.begin() + 2, args.end());
      return out;
    }
  }
  return args;
}

void injectLocalPipelineCommands(cobracmd::Command& root) {
  cobracmd::Command& ulvo = ensureGroup(root, "ulvo", "Marketplace tool commands");
  ensureGroup(ulvo, "storefront", "Local storefront commands");
}

}  // namespace sellbox::app
