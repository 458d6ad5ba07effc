#include "app/chatanalysis/filter_messages_cmd.hpp"

namespace sellbox::app::chatanalysis {

// Placeholder until the command is built: the group skips a null child.
std::unique_ptr<cobracmd::Command> newChatAnalysisFilterMessagesCommand() { return nullptr; }

}  // namespace sellbox::app::chatanalysis
