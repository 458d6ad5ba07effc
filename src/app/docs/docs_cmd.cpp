/*
 * Assembles the docs group by running the constructors in kChildren and handing each new command
 * to the parent, so a subcommand joins by one entry in that table. The group has a contract of its
 * own that sets nothing but the idempotent mark.
 */
#include <array>

#include "app/docs/commands.hpp"
#include "app/docs/internal/docs_commands.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/commands/version.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app::docs {
namespace {

using ChildConstructor = std::unique_ptr<cobracmd::Command> (*)();

// The subcommands of `docs`, in attachment order.
const std::array kChildren = std::to_array<ChildConstructor>({
    newDocsInspectCommand,   // inspect
    newDocsReadCommand,      // read
    newDocsChunkCommand,     // chunk
    newDocsExtractCommand,   // extract
    newDocsDigestCommand,    // digest
    newDocsValidateCommand,  // validate
    newDocsApplyCommand,     // apply
});

}  // namespace

std::unique_ptr<cobracmd::Command> newDocsCommand() {
  auto cmd = newCommandGroup("docs", "Inspect, read, chunk, extract, digest, validate, and apply local documents without calling models");
  StaticCommandContract group;
  group.Idempotent = true;
  attachStaticContract(cmd.get(), group);
  // The parent takes over each child here. Commands() later lists them by name, not in this order.
  for (ChildConstructor child : kChildren) cmd->AddCommand(child());
  return cmd;
}

}  // namespace sellbox::app::docs
