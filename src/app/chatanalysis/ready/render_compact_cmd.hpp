// `workflow chat-analysis render-compact`: compact Markdown of one chat JSON
// file (legacy input) or of the verified artifacts of a Ready dataset
// (render_compact_ready.hpp).
#pragma once

#include <memory>

#include "cobracmd/fwd.hpp"

namespace sellbox::app::chatanalysis {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisRenderCompactCommand();

}  // namespace sellbox::app::chatanalysis
