#pragma once

#include <memory>

#include "cobracmd/fwd.hpp"

namespace sellbox::app::chatanalysis {

// `failure-summary`: summarises the failures of one result file.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisFailureSummaryCommand();

}  // namespace sellbox::app::chatanalysis
