/*
 * Gives fixed answers and leaves its arguments unread. The encoder returns empty text, while
 * loading, validating and listing the targets return a "not built" error. The encoder's return
 * type has no room for an error, so only callers of the other three see a failure.
 */
#include "app/chatanalysis/reply_context_format.hpp"

namespace sellbox::app::chatanalysis {

std::string chatAnalysisEncodePreparedReplyContext(const ChatAnalysisPreparedReplyContext&) { return {}; }
std::expected<ChatAnalysisLoadedPreparedReplyContext, errors::Error> chatAnalysisLoadPreparedReplyContext(
    std::string_view) {
  return std::unexpected(errors::New("not built"));
}
std::expected<void, errors::Error> chatAnalysisValidateReplyModelContext(std::string_view,
                                                                         const ChatAnalysisPreparedReplyContext&) {
  return std::unexpected(errors::New("not built"));
}
std::expected<std::vector<std::string>, errors::Error> chatAnalysisDirectSendContextTargets(
    const ChatAnalysisPreparedReplyContext&) {
  return std::unexpected(errors::New("not built"));
}

}  // namespace sellbox::app::chatanalysis
