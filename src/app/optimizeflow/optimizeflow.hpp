// `sellbox optimizeflow`: diagnose, prepare and apply, the three commands
// that improve one published product through its state directory under
// ~/.sellbox/optimize. Each builds its flow's parameters from its flags and
// runs the flow; a static root, the catalog loaded only to name a write.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <memory>

#include "cobracmd/fwd.hpp"
#include "app/frame/commands/workflow_inputs.hpp"
#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"

namespace sellbox::app::optimizeflow {

// How a subcommand runs its flow; tests capture the parameters instead.
using FlowRunner = std::function<std::expected<void, errors::Error>(
    cobracmd::Command&, const execpipeline::CommandFlow&, const nlohmann::ordered_json& params)>;

// The group and its three subcommands; an empty runner means
// runProductPipelineFlow. With `load`, prepare and apply name the claims of
// their writes as the catalog command sending the identical request names
// its own (the catalog loaded when a write is first named).
[[nodiscard]] std::unique_ptr<cobracmd::Command> newProductOptimizeCommand(FlowRunner run = {},
                                                                           BatchCatalogLoader load = {});
[[nodiscard]] std::unique_ptr<cobracmd::Command> newProductOptimizeDiagnoseCommand(FlowRunner run = {});
[[nodiscard]] std::unique_ptr<cobracmd::Command> newProductOptimizePrepareCommand(FlowRunner run = {});
[[nodiscard]] std::unique_ptr<cobracmd::Command> newProductOptimizeApplyCommand(FlowRunner run = {});

}  // namespace sellbox::app::optimizeflow
