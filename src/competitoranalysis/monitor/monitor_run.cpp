#include "competitoranalysis/monitor/monitor_run.hpp"

#include <nlohmann/json.hpp>

namespace sellbox::competitoranalysis {
namespace {
errors::Error runNotBuilt() { return errors::New("monitor run is not available in this build"); }
}  // namespace

nlohmann::ordered_json MonitorRunReceiptJSON(const MonitorRunReceipt&) { return nlohmann::ordered_json::object(); }
std::expected<MonitorRunReceipt, errors::Error> RunMonitor(const ctx::Context&, const std::string&, MonitorTime,
                                                           MonitorCollector*) {
  return std::unexpected(runNotBuilt());
}
std::expected<MonitorLockRelease, errors::Error> acquireMonitorLock(const std::string&) {
  return std::unexpected(runNotBuilt());
}
MonitorTargetReceipt runMonitorTarget(const ctx::Context&, const std::string&, MonitorTime, MonitorCollector*,
                                      const MonitorConfig&, const MonitorTarget& target) {
  MonitorTargetReceipt receipt = newMonitorTargetReceipt(target);
  receipt.Error = runNotBuilt().Text();
  return receipt;
}
std::expected<MonitorAttemptPaths, errors::Error> reserveMonitorAttemptPaths(const std::string&, const std::string&,
                                                                             MonitorTime) {
  return std::unexpected(runNotBuilt());
}

}  // namespace sellbox::competitoranalysis
