/*
 * Builds the local-store-analytics command group and decides how its subcommands reach source
 * data. The workflow constructor starts from the default planner dependencies, adds a source
 * invoker when the invocation's flags are present, and passes the record on to the variant that
 * assembles the tree. There, collect and prepare receive the planner record, while catalog, plan
 * and the query export take no dependencies.
 */
#include "app/storeanalytics/group_cmd.hpp"

#include <sys/random.h>

#include <cstring>
#include <mutex>

#include "app/frame/command_surface.hpp"
#include "app/frame/global_flags.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/storeanalytics/collect/collect_cmd.hpp"
#include "app/storeanalytics/commands.hpp"
#include "app/storeanalytics/prepare/export_query_cmd.hpp"
#include "app/storeanalytics/prepare/prepare_cmd.hpp"
#include "storeengine/sources/source_invoker.hpp"
#include "storeengine/sources/source_request.hpp"
#include "storeengine/workspace.hpp"
#include "app/frame/catalog/catalog_load.hpp"
#include "app/frame/commands/version.hpp"
#include "app/frame/commands/workflow_inputs.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"

namespace sellbox::app::storeanalytics {

std::unique_ptr<cobracmd::Command> newLocalStoreAnalyticsWorkflowCommandWithDeps(
    const std::vector<storeengine::LocalStoreAnalyticsPlannerDeps>& deps) {
  // Only the first record counts; later subcommands (collect, prepare) take it.
  const storeengine::LocalStoreAnalyticsPlannerDeps planner = deps.empty() ? storeengine::defaultLocalStoreAnalyticsPlannerDeps() : deps.front();
  std::unique_ptr<cobracmd::Command> group =
      newCommandGroup("local-store-analytics", "Run deterministic local store analytics collection");
  attachStaticContract(group.get(), StaticCommandContract{});  // schema walks through it
  group->AddCommand(newLocalStoreAnalyticsCatalogCommand());
  group->AddCommand(newLocalStoreAnalyticsPlanCommand());
  group->AddCommand(newLocalStoreAnalyticsCollectCommand(planner));
  group->AddCommand(newLocalStoreAnalyticsPrepareCommand(planner));
  group->AddCommand(newLocalStoreAnalyticsExportQueryResultsCommand());
  hideFromAgentDiscovery(group.get());
  return group;
}

std::unique_ptr<cobracmd::Command> newLocalStoreAnalyticsWorkflowCommand(const WorkflowGroupInputs& inputs) {
  storeengine::LocalStoreAnalyticsPlannerDeps deps = storeengine::defaultLocalStoreAnalyticsPlannerDeps();
  // Without the invocation's flags there is nothing to load the catalog
  // with: the group then runs without a source runtime.
  if (inputs.flags != nullptr) {
    // The lambda holds `flags` as a pointer and reads through it when it is called, not while the
    // group is being built. Flag values set in between are therefore seen, and the flags object
    // must live as long as the invoker can still call the loader.
    deps.SourceInvoker = storeengine::newLocalStoreAnalyticsDeferredCatalogSourceInvoker(
        [store = inputs.store, flags = inputs.flags, runner = inputs.runner] {
          return commandCatalogLoader(store, *flags, runner);
        });
  }
  return newLocalStoreAnalyticsWorkflowCommandWithDeps({deps});
}

}  // namespace sellbox::app::storeanalytics
