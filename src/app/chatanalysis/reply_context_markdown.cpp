/*
 * Rendering returns a "not built" error whatever context it is given, so the caller gets no text.
 */
#include "app/chatanalysis/reply_context_markdown.hpp"

namespace sellbox::app::chatanalysis {

std::expected<std::string, errors::Error> chatAnalysisRenderReplyModelContext(const ChatAnalysisPreparedReplyContext&) {
  return std::unexpected(errors::New("not built"));
}

}  // namespace sellbox::app::chatanalysis
