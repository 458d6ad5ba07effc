#pragma once

#include <memory>

namespace sellbox::cobracmd {
class Command;
}

namespace sellbox::app::chatanalysis {

// `merge-messages`: merges the message files of a parts manifest.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisMergeMessagesCommand();

}  // namespace sellbox::app::chatanalysis
