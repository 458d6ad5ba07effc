// `workflow chat-analysis get-date`: date anchors in China Standard Time.
#pragma once

#include <memory>

namespace sellbox::cobracmd {
class Command;
}

namespace sellbox::app::chatanalysis {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisGetDateCommand();

}  // namespace sellbox::app::chatanalysis
