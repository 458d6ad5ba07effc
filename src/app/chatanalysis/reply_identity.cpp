/*
 * Provides no command and resolves no seller: the factory returns a null pointer, and both zelId
 * functions return a "not built" error without a remote call.
 */
#include "app/chatanalysis/reply_identity.hpp"

#include "cobracmd/command.hpp"

namespace sellbox::app::chatanalysis {

// A caller must test the pointer before using it.
std::unique_ptr<cobracmd::Command> newChatAnalysisResolveIDCommand(std::shared_ptr<cache::Store>, GlobalFlags&,
                                                                  std::shared_ptr<executor::Runner>) {
  return nullptr;
}
std::expected<std::string, errors::Error> chatAnalysisCurrentSelfZelID(const jsonstrict::Value&) {
  return std::unexpected(errors::New("not built"));
}
std::expected<std::string, errors::Error> chatAnalysisResolveCurrentSellerZelIDForSend(const chatAnalysisExecutor&) {
  return std::unexpected(errors::New("not built"));
}

}  // namespace sellbox::app::chatanalysis
