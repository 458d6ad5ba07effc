#include "app/chatanalysis/select_buyers_cmd.hpp"

namespace sellbox::app::chatanalysis {

// Placeholder until the command is built: the group skips a null child.
std::unique_ptr<cobracmd::Command> newChatAnalysisSelectBuyersCommand() { return nullptr; }

}  // namespace sellbox::app::chatanalysis
