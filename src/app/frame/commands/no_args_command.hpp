// A leaf command: it takes flags, never positional arguments.
#pragma once

#include <memory>
#include <string>

#include "cobracmd/fwd.hpp"

namespace sellbox::app {

// A command with its name and help texts set and every positional argument
// refused; the caller adds flags, contract and Run.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newNoArgsCommand(std::string use, std::string shortText,
                                                                  std::string longText = {});

}  // namespace sellbox::app
