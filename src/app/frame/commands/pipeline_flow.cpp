/*
 * Runs a pipeline flow for a command and prints its payload as one success envelope, and lists the
 * output fields such a command declares. Text from the flow goes to the error stream while it
 * runs; the envelope is written only once the flow has returned without an error.
 */
#include "app/frame/commands/pipeline_flow.hpp"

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
  // The callback holds the stream by reference, and flushes after each piece so that a warning
  // does not wait in the buffer until a long flow ends.
  auto result = flow.ExecuteWithStderr(cli::CommandContext(), state, [&err](std::string_view text) {
    err << text;
    err.flush();
  });
  // Leaves before anything is written as the command's output, so a failed flow prints no
  // envelope.
  if (!result) return std::unexpected(result.error());
  Json data = noPayload;
  // The pointer form of any_cast gives null on another type instead of throwing. The ordered and
  // the plain JSON type are distinct, so each needs its own try; a payload of neither type, or
  // none, leaves noPayload in place.
  if (const auto* j = std::any_cast<Json>(&result->Payload)) {
    data = *j;
  } else if (const auto* plain = std::any_cast<nlohmann::json>(&result->Payload)) {
    // Plain JSON keeps its keys sorted, so a payload built as b, a is printed as a, b.
    data = Json(*plain);
  }
  return writeSuccessEnvelopeJSONWithMeta(&cmd, data, nullptr);
}

std::vector<StaticOutputField> pipelineStageOutputFields(std::vector<StaticOutputField> result,
                                                         PipelineStageRuns runs) {
  std::vector<StaticOutputField> out = std::move(result);
  // The first field of a name wins. A command that passes its own "status" in result keeps its
  // description and position, and the general one below is dropped.
  const auto add = [&out](StaticOutputField f) {
    for (const StaticOutputField& have : out)
      if (have.Name == f.Name) return;
    out.push_back(std::move(f));
  };
  add({"status", "string", "The stage's outcome: done, pending_fix, pending_dependency, skipped, ..."});
  add({"ready", "boolean", "false when the stage halted and the next step must wait or fix something"});
  add({"message", "string", "What halted the stage"});
  add({"next_step", "string", "What to do next"});
  add({"missing", "array", "Inputs the stage still waits for"});
  add({"retry_after_ms", "integer", "When to run the stage again after a pending dependency"});
  add({"workDir", "string", "The working directory of the stage"});
  add({"details", "object", "Details of a halt that needs a fix"});
  // These come last, so a name already declared by the command or by the halt fields is not listed
  // twice.
  if (runs == PipelineStageRuns::Batch) {
    add({"mode", "string", "batch"});
    add({"preparedRoutes", "array", "Routes of the split this batch prepared"});
    add({"rendered", "integer", "Routes rendered"});
    add({"submitted", "integer", "Routes submitted"});
    add({"published", "integer", "Routes published"});
    add({"cloudFailedItems", "array", "Routes the remote side failed"});
    add({"done", "array", "Routes done"});
    add({"pending", "array", "Routes still pending"});
    add({"itemErrors", "array", "Per-route errors"});
    add({"outcomeUnknown", "array", "Routes whose outcome is not known"});
    add(outcomeCountsOutputField());
  }
  return out;
}

}  // namespace sellbox::app
