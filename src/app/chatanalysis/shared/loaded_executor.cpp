/*
 * Loads the catalog and, only if that succeeds, wires an executor to the catalog, runner and
 * metrics kept in one heap record.
 */
#include "app/chatanalysis/shared/loaded_executor.hpp"

#include "cli/tool_run.hpp"
#include "ctx/context.hpp"
#include "discovery/bootstrap.hpp"

namespace sellbox::app::chatanalysis {

std::expected<std::unique_ptr<LoadedExecutor>, errors::Error> loadExecutor(
    cobracmd::Command& cmd, cache::Store* store, GlobalFlags& flags, std::shared_ptr<executor::Runner> runner) {
  auto loaded = loadCatalogFromBackendWithBootstrap(cli::CommandContext(), store, flags, std::move(runner),
                                                    discovery::bootstrapCatalog);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  auto run = std::make_unique<LoadedExecutor>();
  run->loaded = std::move(*loaded);
  run->executor.cmd = &cmd;
  // Taken after the move above, since the local result dies on return. The command is also held by
  // address and must outlive the record.
  run->executor.cat = &run->loaded.catalog;
  run->executor.runner = run->loaded.runner;
  run->executor.metrics = &run->metrics;
  return run;
}

}  // namespace sellbox::app::chatanalysis
