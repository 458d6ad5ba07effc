// What the monitor engine needs of its live data source, and the records
// and small helpers its parts share: the collector interfaces, the
// per-target receipt, one loaded snapshot, the target directory, the
// failure reason a collector's error carries, the atomic writer for
// non-JSON files, the text form of a snapshot value and the monitor's
// China Standard Time formats.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/monitor/monitor.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

// Monitor instants; they are shown and formatted in China Standard Time.
using MonitorTime = std::chrono::system_clock::time_point;

// A snapshot: a JSON object whose keys are written in sorted order
// (store-snapshot/v4 or product-snapshot/v5 content).
using MonitorSnapshot = nlohmann::json;
using MonitorSnapshotPtr = std::shared_ptr<MonitorSnapshot>;

struct MonitorCollectResult {
  MonitorSnapshotPtr Snapshot;  // null: no snapshot
};

// The live source of one target's data. CollectMonitorTarget writes its raw
// reply files into `rawDir` (made and empty) and must be safe for three
// concurrent calls. Its error text may carry
// "[monitor-freshness-failure:<code>]".
class MonitorCollector {
 public:
  virtual ~MonitorCollector() = default;
  [[nodiscard]] virtual std::expected<MonitorCollectResult, errors::Error> CollectMonitorTarget(
      const ctx::Context& context, const MonitorTarget& target, const std::string& rawDir,
      MonitorTime capturedAt) = 0;
};

struct MonitorHistoryDate {
  std::string DataDate;    // business day, yyyy-MM-dd
  MonitorTime CapturedAt;  // latest legacy capture of that day, or now for the current day
  bool Current = false;    // the run's own business day
};

struct MonitorHistoryEntry {
  std::string DataDate;
  MonitorTime CapturedAt;
  MonitorSnapshotPtr Snapshot;  // may be null
  std::string Status;           // "partial" is kept, anything else counts as recovered
  std::string Error;            // used when the day yields no snapshot
};

struct MonitorHistoryCollectResult {
  std::vector<MonitorHistoryEntry> Entries;
};

// Optional second face of a collector, for the history migration.
class MonitorHistoryCollector {
 public:
  virtual ~MonitorHistoryCollector() = default;
  [[nodiscard]] virtual std::expected<MonitorHistoryCollectResult, errors::Error> CollectMonitorHistory(
      const ctx::Context& context, const MonitorTarget& target, const std::string& rawRoot,
      const std::vector<MonitorHistoryDate>& dates) = 0;
};

// The history face of `collector` when it has one, else null.
[[nodiscard]] MonitorHistoryCollector* monitorHistoryCollectorOf(MonitorCollector* collector);

struct MonitorMigrationReceipt {
  std::string Status;                       // "status"
  std::int64_t CandidateDateCount = 0;      // "candidate_date_count"
  std::int64_t RecoveredDateCount = 0;      // "recovered_date_count"
  std::int64_t PartialDateCount = 0;        // "partial_date_count"
  std::int64_t UnrecoverableDateCount = 0;  // "unrecoverable_date_count"
  std::string CurrentBaseline;              // "current_baseline"
};

struct MonitorTargetReceipt {
  std::string Type;                                // "type"
  std::string Identity;                            // "identity": store host or product id
  std::string Decision;                            // "decision", always written
  bool Collected = false;                          // "collected"
  std::string SnapshotPath;                        // "snapshot_path", omit empty
  std::string DashboardPath;                       // "dashboard_path", omit empty
  std::string Status = "failed";                   // "status"
  std::vector<std::string> Warnings;               // "warnings", omit empty
  std::string Reason;                              // "reason", omit empty
  std::string Error;                               // "error", omit empty
  std::optional<MonitorMigrationReceipt> Migration;  // "migration", omit absent
};

[[nodiscard]] nlohmann::ordered_json MonitorTargetReceiptJSON(const MonitorTargetReceipt& receipt);
[[nodiscard]] nlohmann::ordered_json MonitorMigrationReceiptJSON(const MonitorMigrationReceipt& receipt);

// A receipt with the target's type and identity and status "failed".
[[nodiscard]] MonitorTargetReceipt newMonitorTargetReceipt(const MonitorTarget& target);

// One loaded snapshot file; a history is a list of these ordered by
// CapturedAt, ties by Path in byte order.
struct MonitorSnapshotFile {
  std::string Path;
  MonitorTime CapturedAt;
  MonitorSnapshotPtr Value;
};

// root/stores/<domain_id> for a store, root/products/<product_id> otherwise.
[[nodiscard]] std::string monitorTargetDir(std::string_view root, const MonitorTarget& target);

// "live_data_unavailable" or "network_region_blocked" when the (trimmed,
// lower-cased) text carries "[monitor-freshness-failure:<code>]" with one of
// them; otherwise "".
[[nodiscard]] std::string monitorCollectionFailureReason(std::string_view errorText);

// Replaces `path` with `data` through a temporary beside it (parents made
// 0700); fails at once on a stopped context. On failure the target keeps
// its old content and no temporary is left.
[[nodiscard]] std::expected<void, errors::Error> writeBytesAtomicContext(const ctx::Context& context,
                                                                        const std::string& path,
                                                                        std::string_view data, mode_t mode);

// The text of a snapshot field: a string trimmed, an integer or exact
// number literal as its text, a double rounded with no decimals; anything
// else (null, bool, list, object, a missing value) "".
[[nodiscard]] std::string stringValue(const nlohmann::json& value);
[[nodiscard]] std::string stringValue(const nlohmann::ordered_json& value);
[[nodiscard]] std::string stringValue(const nlohmann::json* value);

// "2026-09-14T10:05:02+08:00" (whole seconds).
[[nodiscard]] std::string formatMonitorRFC3339(MonitorTime t);
// "20260914T100502": the snapshot id form of a capture time.
[[nodiscard]] std::string formatMonitorSnapshotTime(MonitorTime t);
// "2026-09-14": the calendar day in China Standard Time.
[[nodiscard]] std::string formatMonitorDate(MonitorTime t);

}  // namespace sellbox::competitoranalysis
