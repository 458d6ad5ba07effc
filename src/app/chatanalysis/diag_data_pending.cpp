// Placeholder until collect-diag-data is built; this file goes away with it.
#include "app/chatanalysis/diag_data_cmd.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app::chatanalysis {

std::unique_ptr<cobracmd::Command> newChatAnalysisCollectDiagDataCommand(std::shared_ptr<cache::Store>, GlobalFlags&,
                                                                         std::shared_ptr<executor::Runner>) {
  return nullptr;
}

}  // namespace sellbox::app::chatanalysis
