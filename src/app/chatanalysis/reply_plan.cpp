/*
 * Loading a plan and running its send both stop with a "not built" error, so neither the file
 * system nor the runner is touched. Resolving options cannot fail and returns a default value
 * instead.
 */
#include "app/chatanalysis/reply_plan.hpp"

namespace sellbox::app::chatanalysis {

std::expected<ChatAnalysisLoadedReplyPlan, errors::Error> chatAnalysisLoadReplyPlan(std::string_view,
                                                                                   std::string_view) {
  return std::unexpected(errors::New("not built"));
}
// The result holds only the type's defaults: values in the plan or the command's options do not
// reach it.
ChatAnalysisResolvedReplyPlanOptions chatAnalysisResolvedReplyPlanOptions(const ChatAnalysisLoadedReplyPlan&,
                                                                          const ChatAnalysisSendMessageOptions&) {
  return {};
}
std::expected<void, errors::Error> chatAnalysisRunReplyPlanSend(cobracmd::Command&, std::shared_ptr<cache::Store>,
                                                                GlobalFlags&, std::shared_ptr<executor::Runner>,
                                                                const ChatAnalysisSendMessageOptions&) {
  return std::unexpected(errors::New("not built"));
}

}  // namespace sellbox::app::chatanalysis
