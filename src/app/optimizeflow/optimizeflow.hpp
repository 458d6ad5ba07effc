// `sellbox optimizeflow`: diagnose, prepare and apply, the three commands
// that improve one published product through its state directory under
// ~/.sellbox/optimize. Each builds its flow's parameters from its flags and
// runs the flow; a static root, no catalog load.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <memory>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"

namespace sellbox::app::optimizeflow {

// How a subcommand runs its flow; tests capture the parameters instead.
using FlowRunner = std::function<std::expected<void, errors::Error>(
    cobracmd::Command&, const execpipeline::CommandFlow&, const nlohmann::ordered_json& params)>;

// The group and its three subcommands; an empty runner means
// runProductPipelineFlow.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newProductOptimizeCommand(FlowRunner run = {});
[[nodiscard]] std::unique_ptr<cobracmd::Command> newProductOptimizeDiagnoseCommand(FlowRunner run = {});
[[nodiscard]] std::unique_ptr<cobracmd::Command> newProductOptimizePrepareCommand(FlowRunner run = {});
[[nodiscard]] std::unique_ptr<cobracmd::Command> newProductOptimizeApplyCommand(FlowRunner run = {});

}  // namespace sellbox::app::optimizeflow
