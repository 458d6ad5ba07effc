#include "competitoranalysis/monitor/monitor_collector.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "biztime/dates.hpp"
#include "biztime/zone.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/reasons.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {
namespace {

constexpr std::string_view kFreshnessMarker = "[monitor-freshness-failure:";

template <class J>
std::string collectorValueText(const J& value) {
  if (value.is_string()) return strutil::Trim(value.template get_ref<const std::string&>());
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  if (value.is_number_float()) {
    const double x = value.template get<double>();
    if (!std::isfinite(x)) return {};
    return fmt::format("{:.0f}", x);
  }
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    if (bytes.has_subtype() && jsonstrict::IsNumberLiteral(jsonstrict::Value::binary(bytes, bytes.subtype()))) {
      return std::string(bytes.begin(), bytes.end());
    }
  }
  return {};
}

// Seconds east of UTC in the monitor's zone at `t`; the zone's data is built
// into the program, so the fallback only guards a broken build.
std::int32_t monitorOffsetAt(MonitorTime t) {
  static const auto zone = biztime::LoadZone(kMonitorTimeZone);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  if (!zone) return static_cast<std::int32_t>(biztime::kChatCSTOffsetSeconds);
  return static_cast<std::int32_t>(zone->OffsetAt(secs));
}

std::tm monitorWallClock(MonitorTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count() + monitorOffsetAt(t);
  const std::time_t local = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&local, &tm);
  return tm;
}

}  // namespace

MonitorHistoryCollector* monitorHistoryCollectorOf(MonitorCollector* collector) {
  return dynamic_cast<MonitorHistoryCollector*>(collector);
}

nlohmann::ordered_json MonitorMigrationReceiptJSON(const MonitorMigrationReceipt& receipt) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = receipt.Status;
  out["candidate_date_count"] = receipt.CandidateDateCount;
  out["recovered_date_count"] = receipt.RecoveredDateCount;
  out["partial_date_count"] = receipt.PartialDateCount;
  out["unrecoverable_date_count"] = receipt.UnrecoverableDateCount;
  out["current_baseline"] = receipt.CurrentBaseline;
  return out;
}

nlohmann::ordered_json MonitorTargetReceiptJSON(const MonitorTargetReceipt& receipt) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["type"] = receipt.Type;
  out["identity"] = receipt.Identity;
  out["decision"] = receipt.Decision;
  out["collected"] = receipt.Collected;
  if (!receipt.SnapshotPath.empty()) out["snapshot_path"] = receipt.SnapshotPath;
  if (!receipt.DashboardPath.empty()) out["dashboard_path"] = receipt.DashboardPath;
  out["status"] = receipt.Status;
  if (!receipt.Warnings.empty()) out["warnings"] = receipt.Warnings;
  if (!receipt.Reason.empty()) out["reason"] = receipt.Reason;
  if (!receipt.Error.empty()) out["error"] = receipt.Error;
  if (receipt.Migration) out["migration"] = MonitorMigrationReceiptJSON(*receipt.Migration);
  return out;
}

MonitorTargetReceipt newMonitorTargetReceipt(const MonitorTarget& target) {
  MonitorTargetReceipt receipt;
  receipt.Type = target.Type;
  receipt.Identity = target.Type == kMonitorTargetStore ? target.Domain : target.ProductID;
  receipt.Status = "failed";
  return receipt;
}

std::string monitorTargetDir(std::string_view root, const MonitorTarget& target) {
  if (target.Type == kMonitorTargetStore) {
    return pathutils::JoinPath(pathutils::JoinPath(root, "stores"), target.DomainID);
  }
  return pathutils::JoinPath(pathutils::JoinPath(root, "products"), target.ProductID);
}

std::string monitorCollectionFailureReason(std::string_view errorText) {
  const std::string text = strutil::Lower(strutil::Trim(errorText));
  const auto at = text.find(kFreshnessMarker);
  if (at == std::string::npos) return {};
  const auto start = at + kFreshnessMarker.size();
  const auto end = text.find(']', start);
  if (end == std::string::npos) return {};
  std::string code = text.substr(start, end - start);
  if (code == "live_data_unavailable" || code == reasons::kNetworkRegionBlocked) return code;
  return {};
}

std::expected<void, errors::Error> writeBytesAtomicContext(const ctx::Context& context, const std::string& path,
                                                           std::string_view data, mode_t mode) {
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  // The monitor's own directories are private; the shared writer would make
  // missing parents world-readable.
  if (auto made = pathutils::MkdirAll(pathutils::SlashDir(path), 0700); !made) return made;
  return writeFileAtomicContext(context, path, data, mode);
}

std::string stringValue(const nlohmann::json& value) { return collectorValueText(value); }
std::string stringValue(const nlohmann::ordered_json& value) { return collectorValueText(value); }
std::string stringValue(const nlohmann::json* value) { return value == nullptr ? std::string() : collectorValueText(*value); }

std::string formatMonitorRFC3339(MonitorTime t) { return strutil::FormatRFC3339(t, monitorOffsetAt(t), true); }

std::string formatMonitorSnapshotTime(MonitorTime t) {
  const std::tm tm = monitorWallClock(t);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string formatMonitorDate(MonitorTime t) {
  const std::tm tm = monitorWallClock(t);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace sellbox::competitoranalysis
