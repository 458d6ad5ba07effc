// Placeholder until the command lands; replaced by its implementation.
#include "app/businessdata/commands.hpp"

#include "app/businessdata/group_cmd.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app::businessdata {

std::unique_ptr<cobracmd::Command> newBusinessDataFormatBriefCommand() {
  auto cmd = std::make_unique<cobracmd::Command>();
  cmd->Use = "format-brief";
  cmd->Run = [](cobracmd::Command&, const cobracmd::Args&) -> cobracmd::Result {
    return std::unexpected(errors::New("format-brief is not built yet"));
  };
  return cmd;
}

}  // namespace sellbox::app::businessdata
