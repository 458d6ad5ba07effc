#include "competitoranalysis/monitor/monitor_migration.hpp"

namespace sellbox::competitoranalysis {

void runMonitorHistoryMigration(const ctx::Context&, const std::string&, const std::string&, MonitorTime,
                                MonitorCollector*, const MonitorConfig&, const MonitorTarget&,
                                const std::vector<monitorSnapshotFile>&, MonitorTargetReceipt& receipt) {
  receipt.Decision = "history_recollection";
  receipt.Status = "failed";
  receipt.Error = "monitor history migration is not available yet";
}

std::expected<void, errors::Error> recoverInterruptedMonitorMigrationPublish(const std::string&, const std::string&) {
  return {};
}

}  // namespace sellbox::competitoranalysis
