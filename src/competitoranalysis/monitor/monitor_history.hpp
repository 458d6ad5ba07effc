// A monitored target's snapshot history on disk: reading it back, accepting
// a freshly collected snapshot, telling whether it brings a new business
// day or new content, how fresh the history is, retention with the clean-up
// of raw replies no kept snapshot needs, and the removal of the
// marketplace's showcase flags from shop-product data.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/monitor/monitor_collector.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

// Capture time, then path in byte order.
void sortMonitorHistory(std::vector<MonitorSnapshotFile>& history);

struct MonitorSnapshotLoad {
  std::vector<MonitorSnapshotFile> current;  // sorted
  std::vector<MonitorSnapshotFile> legacy;   // sorted; empty when any current one exists
  std::vector<std::string> warnings;
  bool legacy_present = false;  // legacy files and no current one: the history wants migrating
};
// Never fails: every damaged, foreign or badly timed file is one warning.
// Legacy-schema files are only ever reported, never removed here.
[[nodiscard]] MonitorSnapshotLoad loadMonitorSnapshots(const ctx::Context& context, const std::string& snapshots_dir,
                                                       const MonitorTarget& target);

// "product-snapshot/v5" for a product target, "store-snapshot/v4" otherwise.
[[nodiscard]] std::string_view monitorCurrentSnapshotSchema(const MonitorTarget& target);
[[nodiscard]] bool monitorLegacySnapshotSchema(std::string_view schema, std::string_view target_type);
[[nodiscard]] bool monitorSnapshotMatchesTarget(const nlohmann::json& snapshot, const MonitorTarget& target);

// Checks a collected snapshot against the target and fixes its schema, id,
// capture time, origin and identity in place; a null snapshot fails with
// "monitor collector returned no snapshot". On failure the object may be
// partly changed and is to be discarded.
[[nodiscard]] std::expected<void, errors::Error> normalizeMonitorSnapshot(
    nlohmann::json* snapshot, const MonitorTarget& target, std::chrono::system_clock::time_point captured);

// The snapshot's data dates that are dates, normalised "yyyy-MM-dd".
[[nodiscard]] nlohmann::json monitorSnapshotDataDates(const nlohmann::json& snapshot);

// {"data_dates": date kind -> newest date, "date_resolution": date kind ->
// the resolution record of the latest capture of that date}; kinds without
// any date are left out of both.
[[nodiscard]] nlohmann::json monitorLatestSnapshotFreshness(const std::vector<MonitorSnapshotFile>& history,
                                                              const MonitorTarget& target);
// "business_date_fallback:<expected>-><actual>", "product_date_unavailable:<expected>", ...
[[nodiscard]] std::vector<std::string> monitorSnapshotDateWarnings(const nlohmann::json& snapshot);

[[nodiscard]] bool monitorSameBusinessDate(const nlohmann::json& older, const nlohmann::json& newer,
                                           const MonitorTarget& target);
[[nodiscard]] bool monitorBusinessDatesUnavailable(const nlohmann::json& older, const nlohmann::json& newer,
                                                   const MonitorTarget& target);
// Equal once capture times, ids, origins, date sources and resolutions and
// observation times are left out.
[[nodiscard]] bool monitorSameSnapshotContent(const nlohmann::json& older, const nlohmann::json& newer);

struct MonitorPruneResult {
  std::vector<std::string> warnings;
  std::optional<errors::Error> error;  // the deletion that stopped pruning
};
// Keeps the newest `keep` snapshots of `history` (sorted) on disk.
[[nodiscard]] MonitorPruneResult pruneMonitorHistory(const std::string& target_dir,
                                                     const std::vector<MonitorSnapshotFile>& history,
                                                     std::int64_t keep);
// Removes the raw entries of a removed snapshot that no kept one uses.
[[nodiscard]] std::vector<std::string> cleanupRemovedMonitorRaw(const std::string& target_dir,
                                                                const std::string& removed_path,
                                                                std::chrono::system_clock::time_point removed_captured,
                                                                const nlohmann::json& removed,
                                                                const std::vector<MonitorSnapshotFile>& kept);
// The entry of `raw_dir` a snapshot's raw replies live in: its id, else its
// product data date; "" when neither exists.
[[nodiscard]] std::string monitorSnapshotRawKey(const std::string& raw_dir, const std::string& snapshot_path,
                                                std::chrono::system_clock::time_point captured,
                                                const nlohmann::json& snapshot);

// A shop-product reply without any "isShowcase"/"is_showcase" member, as
// compact JSON with sorted keys and its numbers exactly as received.
[[nodiscard]] std::expected<std::string, errors::Error> RedactMonitorShopProductShowcase(std::string_view reply);
[[nodiscard]] nlohmann::ordered_json redactProductMonitorShowcase(const nlohmann::ordered_json& value);

}  // namespace sellbox::competitoranalysis
