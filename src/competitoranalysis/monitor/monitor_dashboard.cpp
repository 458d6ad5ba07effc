#include "competitoranalysis/monitor/monitor_dashboard.hpp"

namespace sellbox::competitoranalysis {

std::expected<void, errors::Error> RenderMonitorDashboard(const ctx::Context&, const std::string&,
                                                          const std::vector<monitorSnapshotFile>&,
                                                          std::chrono::system_clock::time_point,
                                                          const MonitorTarget&, const MonitorConfig&) {
  return std::unexpected(errors::New("monitor dashboard is not available yet"));
}

std::expected<void, errors::Error> renderMonitorDashboard(const ctx::Context&, const std::string&,
                                                          const std::vector<monitorSnapshotFile>&,
                                                          std::chrono::system_clock::time_point,
                                                          const MonitorTarget&, const MonitorConfig&,
                                                          const nlohmann::ordered_json&) {
  return std::unexpected(errors::New("monitor dashboard is not available yet"));
}

std::string monitorDashboardFileName(const MonitorTarget&) { return "竞品-店铺监控面板.html"; }

}  // namespace sellbox::competitoranalysis
