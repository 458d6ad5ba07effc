/*
 * Sealing a reply plan returns a "not built" error before any of its seven text arguments is read,
 * and the command factory returns a null pointer, which a caller has to check before use.
 */
#include "app/chatanalysis/reply_plan.hpp"

#include "cobracmd/command.hpp"

namespace sellbox::app::chatanalysis {

std::unique_ptr<cobracmd::Command> newChatAnalysisSealReplyPlanCommand() { return nullptr; }
std::expected<jsonstrict::Value, errors::Error> chatAnalysisSealReplyPlan(std::string_view, std::string_view,
                                                                         std::string_view, std::string_view,
                                                                         std::string_view, std::string_view,
                                                                         std::string_view) {
  return std::unexpected(errors::New("not built"));
}

}  // namespace sellbox::app::chatanalysis
