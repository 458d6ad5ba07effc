#include "app/chatanalysis/send_message_cmd.hpp"

#include "cobracmd/command.hpp"

namespace sellbox::app::chatanalysis {

std::unique_ptr<cobracmd::Command> newChatAnalysisSendMessageCommand(std::shared_ptr<cache::Store>, GlobalFlags&,
                                                                    std::shared_ptr<executor::Runner>) {
  return nullptr;
}

}  // namespace sellbox::app::chatanalysis
