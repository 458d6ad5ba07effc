// The frame every `rfq` command shares: JSON output flags, an idempotent
// static contract, and a run over the catalog load the workflow group hands
// down (or the one tests put in its place).
#pragma once

#include <expected>
#include <memory>

#include "app/frame/catalog/catalog_load.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/commands/workflow_inputs.hpp"
#include "cobracmd/command.hpp"
#include "errors/error.hpp"

namespace sellbox::app::rfq {

// `contract` says what the command needs of its flags and how it can end.
template <class Options, class Run>
void finishCommand(cobracmd::Command& cmd, const WorkflowGroupInputs& inputs, std::shared_ptr<Options> options,
                      Run run, StaticCommandContract contract) {
  registerOutputFlagsWithDefault(cmd, "json");
  contract.Idempotent = true;
  attachStaticContract(&cmd, contract);
  BatchCatalogLoader load = batchCatalogLoaderOr(inputs.runDeps.loadCatalog, inputs.store, *inputs.flags, inputs.runner);
  cmd.Run = [options, load, run](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return run(c, load, *options);
  };
}

}  // namespace sellbox::app::rfq
