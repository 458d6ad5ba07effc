/*
 * Builds the `publishflow` command from four subcommands that share one set of dependencies; with
 * sorting turned off, they are listed in the order they are added here, not alphabetically.
 */
#include <utility>

#include "app/ulvoqmv/flow.hpp"
#include "app/ulvoqmv/publishflow.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app::ulvoqmv {

std::unique_ptr<Command> NewPublishflowCommand(const Dependencies& deps) {
  auto group = cobracmd::NewCommand("publishflow", "Run ULVO QMV publishing workflows");
  group->SetSortCommands(false);
  group->AddCommand(newFetchMaterialResultCommand(deps));
  group->AddCommand(newPublishFromJSONCommand(deps));
  group->AddCommand(newCheckCategoryCommand(deps));
  group->AddCommand(newQueryTemplateInfoByIDCommand(deps));
  return group;
}

}  // namespace sellbox::app::ulvoqmv
