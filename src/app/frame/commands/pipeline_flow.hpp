// Running a local pipeline flow behind a command: the one way the product
// pipeline's front ends (publishflow, optimizeflow) turn a flow's result into
// the command's output.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <vector>

#include "app/frame/contracts/static_contracts.hpp"
#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"

namespace sellbox::app {

// Runs `flow` with `params` on the command's context and prints its payload
// (or {}) as the data of a success envelope; a halt prints the halt object
// the same way. Warnings go to the command's error stream. The engine's
// error comes back unchanged.
[[nodiscard]] std::expected<void, errors::Error> runProductPipelineFlow(cobracmd::Command& cmd,
                                                                        const execpipeline::CommandFlow& flow,
                                                                        const nlohmann::ordered_json& params);

// The same, printing `noPayload` when the flow leaves no payload.
[[nodiscard]] std::expected<void, errors::Error> runPipelineFlowOr(cobracmd::Command& cmd,
                                                                   const execpipeline::CommandFlow& flow,
                                                                   const nlohmann::ordered_json& params,
                                                                   const nlohmann::ordered_json& noPayload);

// The data fields of a pipeline command: `result`, what its flow prints when
// it completes, then what every flow prints when it halts (status, ready,
// message, next_step and the like); for a Batch stage also the summary of a
// --batch run over the routes of a split.
enum class PipelineStageRuns { Single, Batch };
[[nodiscard]] std::vector<StaticOutputField> pipelineStageOutputFields(std::vector<StaticOutputField> result,
                                                                       PipelineStageRuns runs);

}  // namespace sellbox::app
