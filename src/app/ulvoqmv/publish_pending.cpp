// Placeholder of `publish-from-json` until its publishing with claims and
// receipts lands (publish_from_json_cmd.cpp replaces this file): the command
// and its flags exist, a run fails closed without reading or calling anything.
#include "app/ulvoqmv/flow.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"

namespace sellbox::app::ulvoqmv {

std::unique_ptr<Command> newPublishFromJSONCommand(const Dependencies& deps) {
  auto cmd = newFlowCommand("publish-from-json", "Validate product JSON and publish each item once with QMV");
  auto batch = std::make_shared<batchFlags>();
  cmd->Flags().String("input", "", "", "Product JSON to publish, one object or an array of objects");
  cmd->Flags().Bool("validate-only", "", false, "Validate the product JSON without publishing");
  bindBatchFlags(*cmd, *batch);
  cmd->Run = [deps, batch](Command&, const cobracmd::Args&) -> cobracmd::Result {
    if (auto ok = checkDependencies(deps, kRPCNewPublishProduct); !ok) return ok;
    return std::unexpected(errors::NewInternal("ulvo-qmv publishflow publish-from-json is not available in this build",
                                               {errors::WithRetryable(false)}));
  };
  return cmd;
}

}  // namespace sellbox::app::ulvoqmv
