// `sellbox workflow competitor-analysis monitor`: the group that creates a
// competitor monitor (init, init-from-report) and serves it (run,
// bind-schedule, refresh-runtime), plus the operations those commands share.
#pragma once

#include <memory>

namespace sellbox::cobracmd {
class Command;
}
namespace sellbox::app {
struct WorkflowGroupInputs;
}

namespace sellbox::app::competitor {

// The monitor group with init, init-from-report, run, bind-schedule and
// refresh-runtime attached in that order. `inputs` (catalog cache store,
// global flags, tool runner) are what every collecting command builds its
// live collector from; they must outlive the commands.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorAnalysisMonitorCommand(
    const WorkflowGroupInputs& inputs);

}  // namespace sellbox::app::competitor
