#include "competitoranalysis/monitor/monitor.hpp"

#include <nlohmann/json.hpp>

namespace sellbox::competitoranalysis {
namespace {
errors::Error configNotBuilt() { return errors::New("monitor configuration is not available in this build"); }
}  // namespace

std::string MonitorTarget::Key() const {
  return Type == kMonitorTargetStore ? "store:" + DomainID : "product:" + ProductID;
}

nlohmann::ordered_json MonitorConfigJSON(const MonitorConfig&) { return nlohmann::ordered_json::object(); }
std::expected<MonitorConfig, errors::Error> LoadMonitorConfig(const ctx::Context&, const std::string&) {
  return std::unexpected(configNotBuilt());
}
std::expected<void, errors::Error> ValidateMonitorConfig(const MonitorConfig&) { return std::unexpected(configNotBuilt()); }
std::expected<void, errors::Error> WriteMonitorConfig(const ctx::Context&, const std::string&, const MonitorConfig&) {
  return std::unexpected(configNotBuilt());
}
std::expected<MonitorTargetSelectionFile, errors::Error> LoadMonitorTargetSelections(const ctx::Context&,
                                                                                     const std::string&) {
  return std::unexpected(configNotBuilt());
}
std::expected<void, errors::Error> ValidateMonitorTarget(const MonitorTarget&) { return std::unexpected(configNotBuilt()); }
std::expected<void, errors::Error> BindMonitorSchedule(const ctx::Context&, const std::string&, std::string_view) {
  return std::unexpected(configNotBuilt());
}
std::expected<void, errors::Error> RebindMonitorSchedule(const ctx::Context&, const std::string&, std::string_view) {
  return std::unexpected(configNotBuilt());
}
std::expected<void, errors::Error> ValidateMonitorRuntimeBinding(const MonitorRuntimeBinding&) {
  return std::unexpected(configNotBuilt());
}
std::expected<std::string, errors::Error> absoluteMonitorRuntimePath(std::string_view, std::string_view) {
  return std::unexpected(configNotBuilt());
}
std::expected<nlohmann::ordered_json, errors::Error> readMonitorJSON(const ctx::Context&, const std::string&) {
  return std::unexpected(configNotBuilt());
}
std::expected<void, errors::Error> validateMonitorScheduleExpr(std::string_view) { return std::unexpected(configNotBuilt()); }
std::expected<int, errors::Error> parseMonitorFixedCronField(std::string_view, int, int) {
  return std::unexpected(configNotBuilt());
}
std::expected<void, errors::Error> validateMonitorCronField(std::string_view, int, int) {
  return std::unexpected(configNotBuilt());
}
std::expected<void, errors::Error> requireMonitorRuntimeLauncher(const MonitorConfig&) {
  return std::unexpected(configNotBuilt());
}

}  // namespace sellbox::competitoranalysis
