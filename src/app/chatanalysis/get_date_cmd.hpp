// `workflow chat-analysis get-date`: date anchors in China Standard Time.
#pragma once

#include <memory>

#include "cobracmd/fwd.hpp"

namespace sellbox::app::chatanalysis {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisGetDateCommand();

}  // namespace sellbox::app::chatanalysis
