/*
 * Defines the prepare-reply-context constructor, which ignores its three inputs and returns null,
 * so the group leaves that slot out.
 */
#include "app/chatanalysis/prepare_reply_context_cmd.hpp"

#include "cobracmd/command.hpp"

namespace sellbox::app::chatanalysis {

std::unique_ptr<cobracmd::Command> newChatAnalysisPrepareReplyContextCommand(std::shared_ptr<cache::Store>,
                                                                            GlobalFlags&,
                                                                            std::shared_ptr<executor::Runner>) {
  return nullptr;
}

}  // namespace sellbox::app::chatanalysis
