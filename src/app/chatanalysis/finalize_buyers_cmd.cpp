#include "app/chatanalysis/finalize_buyers_cmd.hpp"

namespace sellbox::app::chatanalysis {

// Placeholder until the command is built: the group skips a null child.
std::unique_ptr<cobracmd::Command> newChatAnalysisFinalizeFilterBuyersCommand() { return nullptr; }

}  // namespace sellbox::app::chatanalysis
