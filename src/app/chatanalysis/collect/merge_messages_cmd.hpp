#pragma once

#include <memory>

#include "cobracmd/fwd.hpp"

namespace sellbox::app::chatanalysis {

// `merge-messages`: merges the message files of a parts manifest.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisMergeMessagesCommand();

}  // namespace sellbox::app::chatanalysis
