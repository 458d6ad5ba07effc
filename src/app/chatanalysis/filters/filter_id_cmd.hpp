// The "generate-filter-id" command of the chat-analysis group.
#pragma once

#include <memory>

#include "cobracmd/command.hpp"

namespace sellbox::app::chatanalysis {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisGenerateFilterIDCommand();

}  // namespace sellbox::app::chatanalysis
