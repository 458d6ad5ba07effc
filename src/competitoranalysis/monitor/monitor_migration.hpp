// The one-time rebuild of a target whose history holds only legacy-schema
// snapshots: the business days that history covered (at most the last
// seven) are collected again in the current schema into a `.migration`
// staging area, a new dashboard is drawn there, and everything is published
// into place with a backup and a commit marker, so that a publish cut short
// is finished or undone by the next run. The staging area is resumable:
// recovered days are reused, days known to be unrecoverable are not asked
// for again. The legacy history is kept in an archive folder of the target
// once the new one is committed.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "competitoranalysis/monitor/monitor.hpp"
#include "competitoranalysis/monitor/monitor_collector.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

// Fills `receipt` (decision, status, collected, snapshot_path, warnings,
// reason, error, migration). `legacy` is the loaded legacy history, sorted.
void runMonitorHistoryMigration(const ctx::Context& context, const std::string& target_dir,
                                const std::string& dashboard_path, MonitorTime now, MonitorCollector* collector,
                                const MonitorConfig& config, const MonitorTarget& target,
                                const std::vector<monitorSnapshotFile>& legacy, MonitorTargetReceipt& receipt);

// Run for every target before anything else: a publish whose commit marker
// was written is completed, one without it is rolled back.
[[nodiscard]] std::expected<void, errors::Error> recoverInterruptedMonitorMigrationPublish(
    const std::string& target_dir, const std::string& dashboard_path);

}  // namespace sellbox::competitoranalysis
