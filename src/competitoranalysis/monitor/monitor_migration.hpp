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
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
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
                                const std::vector<MonitorSnapshotFile>& legacy, MonitorTargetReceipt& receipt);

// Run for every target before anything else: a publish whose commit marker
// was written is completed, one without it is rolled back.
[[nodiscard]] std::expected<void, errors::Error> recoverInterruptedMonitorMigrationPublish(
    const std::string& target_dir, const std::string& dashboard_path);

// The steps inside, for tests.
inline constexpr std::size_t kMonitorMigrationMaxDays = 7;
// The legacy captures' business days (the latest capture of each, none
// after `now`) plus the current day, ascending, the last seven.
[[nodiscard]] std::expected<std::vector<MonitorHistoryDate>, errors::Error> monitorHistoryDates(
    const std::vector<MonitorSnapshotFile>& legacy, MonitorTime now);
// Clears the staging directories of everything the new history does not use.
[[nodiscard]] std::expected<void, errors::Error> retainMonitorMigrationAssets(
    const std::string& snapshots_dir, const std::string& raw_dir, const std::vector<MonitorSnapshotFile>& history);
// Backs up and swaps snapshots, raw and the dashboard, then writes the
// commit marker; a failure before the marker rolls every item back.
[[nodiscard]] std::expected<void, errors::Error> publishMonitorMigration(const std::string& target_dir,
                                                                       const std::string& staging_root,
                                                                       const std::string& dashboard_path);
// Called with the name of each publish step once it is done ("backed-up:raw",
// "published:snapshots", "committed", ...); null outside tests.
extern void (*monitorMigrationPublishStepHook)(std::string_view step);

}  // namespace sellbox::competitoranalysis
