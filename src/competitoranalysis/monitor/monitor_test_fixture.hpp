// Test fixture of the monitor: valid targets and a valid configuration to
// edit, and a configuration written where a test wants it.
#pragma once

#include <string>

#include "competitoranalysis/monitor/monitor.hpp"
#include "ctx/context.hpp"

namespace sellbox::competitoranalysis::monitortest {

inline MonitorTarget StoreTarget(const std::string& label) {
  MonitorTarget t;
  t.Type = "store";
  t.DomainID = label;
  t.Domain = label + ".en.veltrix.com";
  t.Label = "Store " + label;
  t.Enabled = true;
  return t;
}

inline MonitorTarget ProductTarget(const std::string& id) {
  MonitorTarget t;
  t.Type = "product";
  t.ProductID = id;
  t.ProductURL = "https://www.veltrix.com/product/" + id + ".html";
  t.Enabled = true;
  return t;
}

// The template a new monitor starts from, with one store target.
inline MonitorConfig Config() {
  MonitorConfig c;
  c.SchemaVersion = "monitor-config/v1";
  c.Targets = {StoreTarget("acme")};
  c.Schedule = {"cron", "0 10 * * 1", "Asia/Shanghai", ""};
  c.RetentionSnapshots = 60;
  c.AlertThresholds = {10, 5};
  return c;
}

// Writes `config` (which must be valid) to root/monitor_config.json.
inline std::string WriteConfig(const std::string& root, const MonitorConfig& config) {
  const std::string path = root + "/monitor_config.json";
  if (!WriteMonitorConfig(ctx::Context::Background(), path, config)) return "";
  return path;
}

}  // namespace sellbox::competitoranalysis::monitortest
