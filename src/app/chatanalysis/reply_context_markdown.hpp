// reply_context.md: the compact view of a prepared reply context that the
// drafting model reads.
#pragma once

#include <expected>
#include <string>

#include "app/chatanalysis/reply_context_format.hpp"
#include "errors/error.hpp"

namespace sellbox::app::chatanalysis {

[[nodiscard]] std::expected<std::string, errors::Error> chatAnalysisRenderReplyModelContext(
    const ChatAnalysisPreparedReplyContext& context);

}  // namespace sellbox::app::chatanalysis
