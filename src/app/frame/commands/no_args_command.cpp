#include "app/frame/commands/no_args_command.hpp"

#include "cobracmd/command.hpp"

namespace sellbox::app {

std::unique_ptr<cobracmd::Command> newNoArgsCommand(std::string use, std::string shortText, std::string longText) {
  auto cmd = std::make_unique<cobracmd::Command>();
  cmd->Use = std::move(use);
  cmd->Short = std::move(shortText);
  cmd->Long = std::move(longText);
  cmd->ArgsRule = cobracmd::NoArgs();
  return cmd;
}

}  // namespace sellbox::app
