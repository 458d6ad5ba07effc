// The competitor monitor's configuration (`monitor_config.json`): targets,
// daily-or-slower schedule, retention, alert thresholds and the runtime
// binding the scheduler's launcher fills; plus the target-selection file an
// agent seeds a monitor from. Reading, validation, writing and the binding
// of a scheduler task. Nothing here prints.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

inline constexpr std::string_view kMonitorConfigSchema = "monitor-config/v1";
inline constexpr std::string_view kMonitorTargetSelectionSchema = "monitor-target-selection/v1";
// The only schedule zone; monitor times are China Standard Time.
inline constexpr std::string_view kMonitorTimeZone = "Asia/Shanghai";
inline constexpr int kMonitorMaxEnabledTargets = 10;
inline constexpr std::string_view kMonitorPluginID = "veltrix-com-storehand";
inline constexpr std::string_view kMonitorTargetStore = "store";
inline constexpr std::string_view kMonitorTargetProduct = "product";

struct MonitorSchedule {
  std::string Kind;    // "kind": only "cron"
  std::string Expr;    // "expr": five numeric fields, at most once a day
  std::string TZ;      // "tz": only "Asia/Shanghai"
  std::string TaskID;  // "task_id", left out when empty
};

struct MonitorAlertThresholds {
  double IndexChangePct = 0;  // "index_change_pct"
  double PriceChangePct = 0;  // "price_change_pct"
};

// Every key left out when empty.
struct MonitorRuntimeBinding {
  std::string PluginID;       // "plugin_id"
  std::string CLIPath;        // "cli_path"
  std::string CLIPluginRoot;  // "cli_plugin_root"
  std::string CLIVersion;     // "cli_version"
  std::string NodePath;       // "node_path"
  std::string LauncherPath;   // "launcher_path"
  std::string LauncherKind;   // "launcher_kind": "sh" or "cmd"
};

struct MonitorTarget {
  std::string Type;           // "type": "store" or "product"
  std::string Domain;         // "domain": store host
  std::string DomainID;       // "domain_id": store label
  std::string ProductID;      // "product_id"
  std::string ProductURL;     // "product_url"
  std::string OwnerDomainID;  // "owner_domain_id"
  std::string Label;          // "label"
  bool Enabled = false;       // "enabled", always written; absent reads as false

  // "store:<domain_id>" for a store, "product:<product_id>" otherwise.
  [[nodiscard]] std::string Key() const;
};

struct MonitorConfig {
  std::string SchemaVersion;                // "schema_version"
  std::vector<MonitorTarget> Targets;       // "targets"
  MonitorSchedule Schedule;                 // "schedule"
  std::int64_t RetentionSnapshots = 0;      // "retention_snapshots"
  MonitorAlertThresholds AlertThresholds;   // "alert_thresholds"
  MonitorRuntimeBinding Runtime;            // "runtime", always written ({} when unset)
};

// A selection has the target's keys; a missing "enabled" counts as enabled.
struct MonitorTargetSelection {
  std::string Type;
  std::string Domain;
  std::string DomainID;
  std::string ProductID;
  std::string ProductURL;
  std::string OwnerDomainID;
  std::string Label;
  std::optional<bool> Enabled;

  [[nodiscard]] bool IsEnabled() const { return Enabled.value_or(true); }
};

struct MonitorTargetSelectionFile {
  std::string SchemaVersion;
  std::vector<MonitorTargetSelection> Targets;
};

// The file form: keys in the documented order.
[[nodiscard]] nlohmann::ordered_json MonitorConfigJSON(const MonitorConfig& config);

// Reads and validates; any failure gives the error and no configuration.
[[nodiscard]] std::expected<MonitorConfig, errors::Error> LoadMonitorConfig(const ctx::Context& context,
                                                                          const std::string& path);
// The checks in their fixed order; the first failure is returned.
[[nodiscard]] std::expected<void, errors::Error> ValidateMonitorConfig(const MonitorConfig& config);
// Validates, then replaces the file atomically (0600, two-space JSON). An
// invalid configuration leaves the file as it was.
[[nodiscard]] std::expected<void, errors::Error> WriteMonitorConfig(const ctx::Context& context,
                                                                   const std::string& path,
                                                                   const MonitorConfig& config);
// Reads a selection file and checks its schema and enabled count only.
[[nodiscard]] std::expected<MonitorTargetSelectionFile, errors::Error> LoadMonitorTargetSelections(
    const ctx::Context& context, const std::string& path);

[[nodiscard]] std::expected<void, errors::Error> ValidateMonitorTarget(const MonitorTarget& target);
// A version of three dot-separated decimal numbers ("1.10.0").
[[nodiscard]] bool monitorSemanticVersion(std::string_view s);

// Record the scheduler task id in the configuration. Bind succeeds without
// writing when the same id is bound and refuses another; Rebind replaces.
// Both need a launcher that is a regular file.
[[nodiscard]] std::expected<void, errors::Error> BindMonitorSchedule(const ctx::Context& context,
                                                                    const std::string& configPath,
                                                                    std::string_view taskID);
[[nodiscard]] std::expected<void, errors::Error> RebindMonitorSchedule(const ctx::Context& context,
                                                                      const std::string& configPath,
                                                                      std::string_view taskID);

// An all-empty binding passes; a partial one, a foreign plugin, relative
// paths, a bad version or kind fail.
[[nodiscard]] std::expected<void, errors::Error> ValidateMonitorRuntimeBinding(const MonitorRuntimeBinding& binding);
// The trimmed path cleaned, when absolute on this system; else "<label> path
// is required" / "<label> path must be absolute".
[[nodiscard]] std::expected<std::string, errors::Error> absoluteMonitorRuntimePath(std::string_view path,
                                                                                  std::string_view label);

// --- internal, shared by the monitor sources and their tests -------------

// The one JSON value of a monitor file: bytes to UTF-8 (GB18030 only where
// the platform's code page allows it), duplicate keys refused, doubles for
// numbers. Errors read "decode monitor JSON "<path>": <cause>".
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> readMonitorJSON(const ctx::Context& context,
                                                                                 const std::string& path);
[[nodiscard]] std::expected<void, errors::Error> validateMonitorScheduleExpr(std::string_view expr);
[[nodiscard]] std::expected<int, errors::Error> parseMonitorFixedCronField(std::string_view field, int lo, int hi);
[[nodiscard]] std::expected<void, errors::Error> validateMonitorCronField(std::string_view field, int lo, int hi);
[[nodiscard]] std::expected<void, errors::Error> requireMonitorRuntimeLauncher(const MonitorConfig& config);

}  // namespace sellbox::competitoranalysis
