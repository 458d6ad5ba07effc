/*
 * Moves the caller's three strings into cobracmd::NewCommand and passes NoArgs() as the fourth
 * argument, the positional check.
 */
#include "app/frame/commands/no_args_command.hpp"

#include "cobracmd/command.hpp"

namespace sellbox::app {

std::unique_ptr<cobracmd::Command> newNoArgsCommand(std::string use, std::string shortText, std::string longText) {
  return cobracmd::NewCommand(std::move(use), std::move(shortText), std::move(longText), cobracmd::NoArgs());
}

}  // namespace sellbox::app
