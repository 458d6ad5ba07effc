// `workflow local-store-analytics catalog`: the dataset catalog, in full or
// as the compact planning contract.
#include <nlohmann/json.hpp>

#include <memory>

#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "storeengine/catalog/catalog.hpp"
#include "app/storeanalytics/group_cmd.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"

namespace sellbox::app::storeanalytics {

// Builds the command and its contract; the catalog itself is fetched only when the command runs.
std::unique_ptr<cobracmd::Command> newLocalStoreAnalyticsCatalogCommand() {
  // The flag set gets a raw pointer to this bool, and the Run closure holds the shared pointer
  // that keeps it alive after this function returns. Without that capture, both parsing and
  // running would touch freed memory.
  auto planning = std::make_shared<bool>(false);
  auto cmd = newNoArgsCommand("catalog", "Describe the versioned local analytics dataset catalog");
  cmd->Flags().BoolVar(planning.get(), "planning", "", false,
                       "Return the compact dataset-selection contract without column schemas");
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    contract.Idempotent = true;
    contract.OutputFields = {
        {"schema", "string", "Dataset catalog protocol version"},
        {"datasets", "array",
         "Logical datasets, schemas, keys, freshness, apply mode, source adapters, completeness, and dependencies"},
    };
    return contract;
  });
  cmd->Run = [planning](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // The flag is read here, at run time, because it still holds its default while the command is
    // being built. Only the chosen catalog form is computed.
    const jsonstrict::Value data = *planning
                                       ? storeengine::localStoreAnalyticsPlanningCatalogJSON(storeengine::localStoreAnalyticsPlanningCatalogSummary())
                                       : storeengine::localStoreAnalyticsCatalogJSON(storeengine::localStoreAnalyticsCatalog());
    auto written = writeSuccessEnvelopeJSON(&c, data);
    // A failed write becomes the command's own error; on success the writer's value is dropped.
    if (!written) return std::unexpected(written.error());
    return {};
  };
  return cmd;
}

}  // namespace sellbox::app::storeanalytics
