#pragma once

#include <memory>

#include "cobracmd/fwd.hpp"

namespace sellbox::app::chatanalysis {

// `split-conversations`: splits a conversations file into parts + manifest.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisSplitConversationsCommand();

}  // namespace sellbox::app::chatanalysis
