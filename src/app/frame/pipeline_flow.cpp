/*
 * Runs a pipeline flow with the given parameters and writes its payload as the command's success
 * envelope; a failed flow returns its error and writes no envelope.
 */
#include "app/frame/pipeline_flow.hpp"

#include <nlohmann/json.hpp>

#include "app/frame/output/json_envelope.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app {

using Json = nlohmann::ordered_json;

std::expected<void, errors::Error> runProductPipelineFlow(cobracmd::Command& cmd, const execpipeline::CommandFlow& flow,
                                                          const Json& params) {
  return runPipelineFlowOr(cmd, flow, params, Json::object());
}

std::expected<void, errors::Error> runPipelineFlowOr(cobracmd::Command& cmd, const execpipeline::CommandFlow& flow,
                                                     const Json& params, const Json& noPayload) {
  execpipeline::FlowState state;
  state.Params = ir::JSONValue(params);
  std::ostream& err = cmd.ErrOrStderr();
  // Flushed per piece, so progress shows while the flow is still running.
  auto result = flow.ExecuteWithStderr(cli::CommandContext(), state, [&err](std::string_view text) {
    err << text;
    err.flush();
  });
  if (!result) return std::unexpected(result.error());
  Json data = noPayload;
  // The pointer form of any_cast gives null on a type mismatch, so an empty payload or one of
  // another type leaves `noPayload` in place.
  if (const auto* j = std::any_cast<Json>(&result->Payload)) {
    data = *j;
  } else if (const auto* plain = std::any_cast<nlohmann::json>(&result->Payload)) {
    data = Json(*plain);
  }
  return writeSuccessEnvelopeJSONWithMeta(&cmd, data, nullptr);
}

}  // namespace sellbox::app
