// The "filter-messages" command of the chat-analysis group.
#pragma once

#include <memory>

#include "cobracmd/command.hpp"

namespace sellbox::app::chatanalysis {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisFilterMessagesCommand();

}  // namespace sellbox::app::chatanalysis
