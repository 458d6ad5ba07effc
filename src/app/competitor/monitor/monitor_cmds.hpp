// `sellbox workflow competitor-analysis monitor`: the group that creates a
// competitor monitor (init, init-from-report) and serves it (run,
// bind-schedule, refresh-runtime), plus the operations those commands share.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/frame/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "competitoranalysis/monitor/monitor.hpp"
#include "competitoranalysis/monitor/monitor_collector.hpp"
#include "competitoranalysis/monitor/monitor_run.hpp"
#include "competitoranalysis/shared/fwd.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

// The monitor group with init, init-from-report, run, bind-schedule and
// refresh-runtime attached in that order. `inputs` (catalog cache store,
// global flags, tool runner) are what every collecting command builds its
// live collector from; they must outlive the commands.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorAnalysisMonitorCommand(
    const WorkflowGroupInputs& inputs);
// The same group whose collecting commands take their collector from
// `collectors` (tests hand in a fake source).
[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorAnalysisMonitorCommandWithCollectors(
    std::function<std::unique_ptr<competitoranalysis::MonitorCollector>()> collectors);

// --- operations the monitor commands share ---------------------------------

// The program the launcher starts: KESTREL_PLUGIN_CLI_SELLBOX_PATH, then
// SELLBOX_PATH (the first not blank, trimmed), else this executable.
[[nodiscard]] std::expected<std::string, errors::Error> currentMonitorCLIPath();

// The ten-line agent-task message that runs the launcher of `binding`.
[[nodiscard]] std::expected<std::string, errors::Error> monitorRuntimeScheduleMessage(
    std::string_view configPath, const competitoranalysis::MonitorRuntimeBinding& binding);

// The internal error (exit code 70) of a run that failed or carries a
// reason; its hint is monitorRunFailureDetails, `details` (when given) its
// details object.
[[nodiscard]] errors::Error monitorRunFailedError(const competitoranalysis::MonitorRunReceipt& run,
                                                 const nlohmann::ordered_json* details = nullptr);
[[nodiscard]] std::string monitorRunFailureDetails(const competitoranalysis::MonitorRunReceipt& run);

// The targets of a monitor made from a delivered report: every locked store
// of the run's frozen selection, then (when asked) each competitor store's
// representative product that the shop-product summary names. What cannot
// be monitored is a warning, not an error; an unusable selection is one.
struct MonitorReportSelections {
  std::string SchemaVersion;
  std::vector<competitoranalysis::MonitorTargetSelection> Selections;
  std::vector<std::string> Warnings;
};
[[nodiscard]] std::expected<MonitorReportSelections, errors::Error> monitorSelectionsFromReport(
    const ctx::Context& context, bool includeRepresentativeProducts, const competitoranalysis::WorkflowState& state);

// Both made absolute and cleaned, compared byte for byte; false when either
// cannot be made absolute.
[[nodiscard]] bool sameMonitorAndReportRoot(std::string_view a, std::string_view b);

}  // namespace sellbox::app::competitor
