// One monitor run: every enabled target of a configuration collected once
// (at most three at a time) under the monitor root's run lock, each target's
// snapshot history kept, its dashboard redrawn, and a run receipt returned.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/monitor/monitor.hpp"
#include "competitoranalysis/monitor/monitor_collector.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

inline constexpr std::string_view kMonitorRunReceiptSchema = "monitor-run-receipt/v1";
inline constexpr std::string_view kMonitorRunLockFile = ".monitor-run.lock";
inline constexpr std::string_view kMonitorRunLockOwner = "competitor-analysis-monitor";
// Targets collected at the same time.
inline constexpr int kMonitorMaxParallelTargets = 3;

struct MonitorRunReceipt {
  std::string SchemaVersion;                  // "schema_version"
  std::string ConfigPath;                     // "config_path", as the caller passed it
  std::string GeneratedAt;                    // "generated_at", run start, RFC 3339 +08:00
  std::string Status;                         // "complete", "degraded" or "failed"
  std::vector<MonitorTargetReceipt> Targets;  // "targets", one per enabled target, always a list
  std::int64_t Complete = 0;                  // "complete"
  std::int64_t Partial = 0;                   // "partial"
  std::int64_t Failed = 0;                    // "failed"
  std::string Reason;                         // "reason", omit empty
};

[[nodiscard]] nlohmann::ordered_json MonitorRunReceiptJSON(const MonitorRunReceipt& receipt);

// Configuration, lock and time-zone failures are errors with no receipt;
// every other failure is recorded per target and the receipt comes back
// (a cancelled context included). A null collector fails every target with
// "monitor collector is unavailable". A second run on the same root fails
// with "monitor run is already active".
[[nodiscard]] std::expected<MonitorRunReceipt, errors::Error> RunMonitor(const ctx::Context& context,
                                                                        const std::string& configPath,
                                                                        MonitorTime now,
                                                                        MonitorCollector* collector);

// Releases a held run lock; safe to call once.
using MonitorLockRelease = std::function<void()>;
[[nodiscard]] std::expected<MonitorLockRelease, errors::Error> acquireMonitorLock(const std::string& lockPath);

// One target's collection, decision, history upkeep and dashboard.
[[nodiscard]] MonitorTargetReceipt runMonitorTarget(const ctx::Context& context, const std::string& root,
                                                    MonitorTime now, MonitorCollector* collector,
                                                    const MonitorConfig& config, const MonitorTarget& target);

struct MonitorAttemptPaths {
  std::string SnapshotID;
  std::string RawDir;
};
// The first free snapshot id of the capture time (id, id_2, id_3, ...) with
// its raw attempt directory made (0700).
[[nodiscard]] std::expected<MonitorAttemptPaths, errors::Error> reserveMonitorAttemptPaths(
    const std::string& targetDir, const std::string& snapshotsDir, MonitorTime capturedAt);

}  // namespace sellbox::competitoranalysis
