// The "filter-conversations" command of the chat-analysis group.
#pragma once

#include <memory>

#include "cobracmd/command.hpp"

namespace sellbox::app::chatanalysis {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisFilterConversationsCommand();

}  // namespace sellbox::app::chatanalysis
