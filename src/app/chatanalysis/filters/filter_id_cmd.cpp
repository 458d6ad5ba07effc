#include "app/chatanalysis/filters/filter_id_cmd.hpp"

#include <nlohmann/json.hpp>

#include "app/chatanalysis/shared/filter_artifacts.hpp"
#include "app/chatanalysis/shared/result_writer.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app::chatanalysis {

std::unique_ptr<cobracmd::Command> newChatAnalysisGenerateFilterIDCommand() {
  auto cmd = newNoArgsCommand("generate-filter-id", "Generate an eight-character chat-analysis filter ID");
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    contract.OutputFields = {{"filter_id", "string", "Random eight-character lowercase alphanumeric filter ID"}};
    return contract;
  });
  cmd->Run = [](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // Only printed: the filter-run directory is created by the first filter.
    auto id = generateFilterID();
    if (!id) return std::unexpected(errors::Wrapf("generate chat-analysis filter id", id.error()));
    jsonstrict::Value payload = jsonstrict::Value::object();
    payload["filter_id"] = *id;
    return writeChatAnalysisWorkflowResult(c, payload, nullptr);
  };
  return cmd;
}

}  // namespace sellbox::app::chatanalysis
