#pragma once

#include <memory>

namespace sellbox::cobracmd {
class Command;
}

namespace sellbox::app::chatanalysis {

// `failure-summary`: summarises the failures of one result file.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisFailureSummaryCommand();

}  // namespace sellbox::app::chatanalysis
