// Placeholder until the reception-strategy commands are built; this file
// goes away with them.
#include "app/chatanalysis/reception_strategy_cmd.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app::chatanalysis {

std::unique_ptr<cobracmd::Command> newChatAnalysisReceptionStrategyCommand(std::shared_ptr<cache::Store>,
                                                                           GlobalFlags&,
                                                                           std::shared_ptr<executor::Runner>) {
  return nullptr;
}

}  // namespace sellbox::app::chatanalysis
