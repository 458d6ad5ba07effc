// The commands that serve an initialised competitor monitor: run,
// bind-schedule and refresh-runtime.
#pragma once

#include <functional>
#include <memory>

#include "app/frame/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "competitoranalysis/monitor/monitor_collector.hpp"

namespace sellbox::app::competitor {

// Builds the collector of one collecting command invocation.
using MonitorCollectorFactory = std::function<std::unique_ptr<competitoranalysis::MonitorCollector>()>;

// The live collector over the catalog of `inputs`.
[[nodiscard]] MonitorCollectorFactory liveMonitorCollectorFactory(const WorkflowGroupInputs& inputs);

[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorMonitorRunCommand(MonitorCollectorFactory collectors);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorMonitorBindScheduleCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorMonitorRefreshRuntimeCommand(
    MonitorCollectorFactory collectors);

}  // namespace sellbox::app::competitor
