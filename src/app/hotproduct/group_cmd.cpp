/*
 * Builds the hot-product command group with its export, finalize and verify subcommands, gives the
 * group itself a default static contract, leaves the inputs argument unused, and hands ownership
 * of the whole command tree to the caller.
 */
#include "app/hotproduct/group_cmd.hpp"

#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/commands/version.hpp"
#include "app/hotproduct/export_xlsx.hpp"
#include "app/hotproduct/finalize.hpp"
#include "app/hotproduct/verify.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app::hotproduct {

std::unique_ptr<cobracmd::Command> newHotProductWorkflowCommand(const WorkflowGroupInputs&) {
  std::unique_ptr<cobracmd::Command> group = newCommandGroup("hot-product", "Hot product insight workflow commands");
  attachStaticContract(group.get(), StaticCommandContract{});
  group->AddCommand(newHotProductExportXlsxCommand());
  group->AddCommand(newHotProductFinalizeCommand());
  group->AddCommand(newHotProductVerifyCommand());
  return group;
}

}  // namespace sellbox::app::hotproduct
