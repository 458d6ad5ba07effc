/*
 * Assembles the product-find workflow group and its hidden, deprecated predecessor from the same
 * subcommand factories. Old subcommands are wrapped so that they print a migration notice and then
 * run the current code, which keeps behaviour in one place. The two child functions at the end
 * give both groups the signature that takes workflow inputs, which neither uses.
 */
#include <fmt/format.h>

#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/commands/workflow_inputs.hpp"
#include "app/wexo/commands.hpp"
#include "app/wexo/search.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app::wexo {
namespace {

// A current subcommand under the old group: hidden, and announcing its
// replacement on standard error before it runs.
std::unique_ptr<Command> newLegacyWexoCompatCommand(std::unique_ptr<Command> cmd) {
  cmd->Hidden = true;
  // Copied before Run is replaced; a wrapper that read cmd->Run later would call itself.
  cobracmd::RunFunc run = cmd->Run;
  cmd->Run = [run](Command& c, const cobracmd::Args& args) -> cobracmd::Result {
    // One name fills both halves of the notice, so a wrapped subcommand must be called the same in
    // both groups.
    const std::string name = c.Name();
    c.ErrOrStderr() << fmt::format("⚠️ workflow wexo-product {} 已弃用，请迁移到 workflow wexo-product-find {}\n", name,
                                   name);
    return run(c, args);
  };
  return cmd;
}

std::unique_ptr<Command> newLegacyWexoImageSearchCompatCommand() {
  return newLegacyWexoCompatCommand(newWexoFindImageSearchCommand(true));
}

}  // namespace

std::unique_ptr<Command> newWexoProductFindWorkflowCommand() {
  auto group = newNoArgsCommand(
      "wexo-product-find", "Wexo product find: one-stop search, crowd-aware post-processing and visual product wall");
  // Subcommands stay in the order they are added below.
  group->SetSortCommands(false);
  attachStaticContract(group.get(), StaticCommandContract{});  // schema walks through it
  group->AddCommand(newWexoFindConfigureCommand());
  group->AddCommand(newWexoFindTextSearchCommand());
  group->AddCommand(newWexoFindImageSearchCommand());
  group->AddCommand(newWexoFindLinkSearchCommand());
  group->AddCommand(newWexoFindCompareCommand());
  return group;
}

std::unique_ptr<Command> newLegacyWexoProductWorkflowCommand() {
  auto group = cobracmd::NewCommand("wexo-product", "Deprecated: forwards to workflow wexo-product-find");
  group->Hidden = true;
  group->ArgsRule = cobracmd::NoArgs();
  group->SetSortCommands(false);
  // The old group has four of the five current subcommands; compare exists only in the new one.
  group->AddCommand(newLegacyWexoCompatCommand(newWexoFindConfigureCommand()));
  group->AddCommand(newLegacyWexoCompatCommand(newWexoFindTextSearchCommand()));
  group->AddCommand(newLegacyWexoImageSearchCompatCommand());
  group->AddCommand(newLegacyWexoCompatCommand(newWexoFindLinkSearchCommand()));
  return group;
}

std::unique_ptr<Command> productFindWorkflowChild(const WorkflowGroupInputs&) {
  return newWexoProductFindWorkflowCommand();
}

std::unique_ptr<Command> legacyWexoProductWorkflowChild(const WorkflowGroupInputs&) {
  return newLegacyWexoProductWorkflowCommand();
}

}  // namespace sellbox::app::wexo
