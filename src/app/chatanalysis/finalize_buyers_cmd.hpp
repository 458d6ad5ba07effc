// The "finalize-filter-buyers" command of the chat-analysis group.
#pragma once

#include <memory>

#include "cobracmd/command.hpp"

namespace sellbox::app::chatanalysis {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisFinalizeFilterBuyersCommand();

}  // namespace sellbox::app::chatanalysis
