// A monitored target's snapshot history on disk: loading it (damaged or foreign files become warnings, never
// failures), normalising a fresh snapshot, same-day and same-content tests, freshness, retention with raw clean-up,
// and showcase-flag removal. Legacy-schema files are only ever reported here, never removed.
#include "competitoranalysis/monitor/monitor_history.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "competitoranalysis/monitor/monitor.hpp"
#include "competitoranalysis/monitor/monitor_collector.hpp"
#include "competitoranalysis/monitor/monitor_snapshot.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/identity.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;
namespace chr = std::chrono;
using J = nlohmann::json;

const J* historyMember(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string textOf(const J& obj, std::string_view key) { return stringValue(historyMember(obj, key)); }

bool isProduct(const MonitorTarget& target) { return target.Type == "product"; }

std::vector<std::string_view> dateKinds(const MonitorTarget& target) {
  if (isProduct(target)) return {"product"};
  return {"business", "product"};
}

bool jsonExtension(const fs::path& p) { return strutil::EqualFold(p.extension().string(), ".json"); }

std::optional<chr::system_clock::time_point> parseCapturedAt(const J& snapshot) {
  const J* v = historyMember(snapshot, "captured_at");
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return strutil::ParseRFC3339Time(v->get<std::string>());
}

std::string dataDate(const J& snapshot, std::string_view kind) {
  const J dates = monitorSnapshotDataDates(snapshot);
  return dates.value(std::string(kind), "");
}

std::string grainText(const J& snapshot, std::string_view kind) {
  const J* grains = historyMember(snapshot, "grains");
  return grains == nullptr ? "" : textOf(*grains, kind);
}

std::string resolutionDate(const J& record, std::string_view key) {
  return monitorNormalizeDataDate(textOf(record, key));
}

// Removes a path and everything below it; a missing path is no error.
std::error_code removeTree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  return ec;
}

}  // namespace

void sortMonitorHistory(std::vector<MonitorSnapshotFile>& history) {
  std::stable_sort(history.begin(), history.end(), [](const MonitorSnapshotFile& a, const MonitorSnapshotFile& b) {
    if (a.CapturedAt != b.CapturedAt) return a.CapturedAt < b.CapturedAt;
    return a.Path < b.Path;
  });
}

std::string_view monitorCurrentSnapshotSchema(const MonitorTarget& target) {
  return isProduct(target) ? "product-snapshot/v5" : "store-snapshot/v4";
}

bool monitorLegacySnapshotSchema(std::string_view schema, std::string_view target_type) {
  const std::string s = strutil::Trim(schema);
  if (target_type == "product") {
    return s == "product-snapshot/v1" || s == "product-snapshot/v2" || s == "product-snapshot/v3" ||
           s == "product-snapshot/v4";
  }
  return s == "store-snapshot/v1" || s == "store-snapshot/v2" || s == "store-snapshot/v3";
}

bool monitorSnapshotMatchesTarget(const J& snapshot, const MonitorTarget& target) {
  if (!isProduct(target)) return domainFromShopValue(textOf(snapshot, "domain")) == target.Domain;
  return textOf(snapshot, "product_id") == target.ProductID;
}

MonitorSnapshotLoad loadMonitorSnapshots(const ctx::Context& context, const std::string& snapshots_dir,
                                         const MonitorTarget& target) {
  MonitorSnapshotLoad out;
  std::error_code ec;
  std::vector<fs::path> names;
  fs::directory_iterator it(snapshots_dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code typeErr;
    if (it->is_directory(typeErr)) continue;
    if (!jsonExtension(it->path())) continue;
    names.push_back(it->path());
  }
  if (ec) {
    out.warnings.push_back("snapshot_read:" + ec.message());
    return out;
  }
  std::sort(names.begin(), names.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  const std::string_view current = monitorCurrentSnapshotSchema(target);
  for (const fs::path& p : names) {
    const std::string name = p.filename().string();
    auto bytes = readFileContext(context, p.string());
    if (!bytes) {
      out.warnings.push_back("snapshot_unreadable:" + name);
      continue;
    }
    auto doc = jsonstrict::Decode(*bytes);
    if (!doc || !doc->is_object()) {
      out.warnings.push_back("snapshot_invalid:" + name);
      continue;
    }
    J value = J(*doc);
    // A snapshot of the target whose capture time reads joins `history`;
    // any other is a warning whose name begins with `prefix`.
    auto admit = [&](std::vector<MonitorSnapshotFile>& history, const std::string& prefix) {
      if (!monitorSnapshotMatchesTarget(value, target)) {
        out.warnings.push_back(prefix + "snapshot_identity_invalid:" + name);
        return;
      }
      auto at = parseCapturedAt(value);
      if (!at) {
        out.warnings.push_back(prefix + "snapshot_time_invalid:" + name);
        return;
      }
      history.push_back({p.string(), *at, std::make_shared<J>(std::move(value))});
    };
    const std::string schema = textOf(value, "schema_version");
    if (schema == current) {
      admit(out.current, "");
      continue;
    }
    out.warnings.push_back("snapshot_invalid:" + name);
    if (!monitorLegacySnapshotSchema(schema, target.Type)) continue;
    out.legacy_present = true;
    admit(out.legacy, "legacy_");
  }
  sortMonitorHistory(out.current);
  sortMonitorHistory(out.legacy);
  if (!out.current.empty()) {
    // A current history wins; legacy files beside it stay on disk (reported
    // above), since a read never destroys history.
    out.legacy.clear();
    out.legacy_present = false;
  }
  return out;
}

std::expected<void, errors::Error> normalizeMonitorSnapshot(J* snapshot, const MonitorTarget& target,
                                                            chr::system_clock::time_point captured) {
  if (snapshot == nullptr || snapshot->is_null()) {
    return std::unexpected(errors::New("monitor collector returned no snapshot"));
  }
  if (!snapshot->is_object()) return std::unexpected(errors::New("monitor collector returned no snapshot"));
  J& s = *snapshot;
  const std::string want(monitorCurrentSnapshotSchema(target));
  const std::string schema = textOf(s, "schema_version");
  if (!schema.empty() && schema != want) {
    return std::unexpected(errors::New("monitor collector returned schema_version " + schema + ", want " + want));
  }
  s["schema_version"] = want;
  s["snapshot_id"] = monitorSnapshotMinuteID(captured);
  s["captured_at"] = formatMonitorRFC3339(captured);
  const std::string origin = strutil::Trim(textOf(s, "source_origin"));
  if (!origin.empty() && origin != "live") {
    return std::unexpected(errors::New("monitor collector returned source_origin " + origin + ", want live"));
  }
  s["source_origin"] = "live";
  if (!isProduct(target)) {
    const std::string host = domainFromShopValue(textOf(s, "domain"));
    if (!host.empty() && host != target.Domain) {
      return std::unexpected(errors::New("monitor collector returned a different store identity"));
    }
    s["domain"] = target.Domain;
    return {};
  }
  const std::string id = textOf(s, "product_id");
  if (!id.empty() && id != target.ProductID) {
    return std::unexpected(errors::New("monitor collector returned a different product identity"));
  }
  s["product_id"] = target.ProductID;
  if (!s.contains("product_url") && !target.ProductURL.empty()) s["product_url"] = target.ProductURL;
  if (!s.contains("owner_domain") && !target.OwnerDomainID.empty()) {
    s["owner_domain"] = storeHostForLabel(target.OwnerDomainID);
  }
  return {};
}

J monitorSnapshotDataDates(const J& snapshot) {
  J out = J::object();
  const J* dates = historyMember(snapshot, "data_dates");
  if (dates == nullptr || !dates->is_object()) return out;
  for (auto it = dates->begin(); it != dates->end(); ++it) {
    const std::string d = monitorNormalizeDataDate(stringValue(&*it));
    if (!d.empty()) out[it.key()] = d;
  }
  return out;
}

J monitorLatestSnapshotFreshness(const std::vector<MonitorSnapshotFile>& history, const MonitorTarget& target) {
  J out{{"data_dates", J::object()}, {"date_resolution", J::object()}};
  for (std::string_view kind : dateKinds(target)) {
    std::string best;
    const MonitorSnapshotFile* winner = nullptr;
    for (const MonitorSnapshotFile& f : history) {
      const std::string d = dataDate(*f.Value, kind);
      if (d.empty()) continue;
      if (d > best || (d == best && winner != nullptr && f.CapturedAt > winner->CapturedAt)) {
        best = d;
        winner = &f;
      }
    }
    if (winner == nullptr) continue;
    const std::string k(kind);
    out["data_dates"][k] = best;
    const J* res = historyMember(*winner->Value, "date_resolution");
    const J* entry = res == nullptr ? nullptr : historyMember(*res, kind);
    out["date_resolution"][k] = entry != nullptr ? *entry : monitorDateResolution(best, best);
  }
  return out;
}

std::vector<std::string> monitorSnapshotDateWarnings(const J& snapshot) {
  std::vector<std::string> out;
  const J* res = historyMember(snapshot, "date_resolution");
  if (res == nullptr) return out;
  for (std::string_view kind : {"business", "product"}) {
    const J* entry = historyMember(*res, kind);
    if (entry == nullptr) continue;
    const std::string status = textOf(*entry, "status");
    const std::string k(kind);
    if (status == "fallback") {
      out.push_back(k + "_date_fallback:" + resolutionDate(*entry, "expected_date") + "->" +
                    resolutionDate(*entry, "actual_date"));
    } else if (status == "unavailable") {
      out.push_back(k + "_date_unavailable:" + resolutionDate(*entry, "expected_date"));
    }
  }
  return out;
}

bool monitorSameBusinessDate(const J& older, const J& newer, const MonitorTarget& target) {
  if (textOf(older, "source_origin") != "live" || textOf(newer, "source_origin") != "live") return false;
  bool equal = false;
  for (std::string_view kind : dateKinds(target)) {
    const std::string a = dataDate(older, kind), b = dataDate(newer, kind);
    if (a.empty() && b.empty()) continue;
    if (a.empty() || b.empty()) return false;
    if (a != b || grainText(older, kind) != grainText(newer, kind)) return false;
    equal = true;
  }
  return equal;
}

bool monitorBusinessDatesUnavailable(const J& older, const J& newer, const MonitorTarget& target) {
  for (std::string_view kind : dateKinds(target)) {
    if (!dataDate(older, kind).empty() || !dataDate(newer, kind).empty()) return false;
  }
  return true;
}

bool monitorSameSnapshotContent(const J& older, const J& newer) {
  auto reduced = [](const J& s) -> std::string {
    J out = J::object();
    if (!s.is_object()) return "{}";
    for (auto it = s.begin(); it != s.end(); ++it) {
      const std::string& k = it.key();
      if (k == "captured_at" || k == "snapshot_id" || k == "date_sources" || k == "source_origin" ||
          k == "date_resolution") {
        continue;
      }
      out[k] = *it;
    }
    for (auto [key, drop] : {std::pair{"products", "new5_observed_at"}, std::pair{"buyer_profile", "observed_at"}}) {
      if (!out.contains(key)) continue;
      if (!out[key].is_object()) out[key] = J::object();
      out[key].erase(drop);
    }
    return jsonstrict::Encode(out, {.sort_keys = true});
  };
  return reduced(older) == reduced(newer);
}

std::string monitorSnapshotRawKey(const std::string& raw_dir, const std::string& snapshot_path,
                                  chr::system_clock::time_point /*captured*/, const J& snapshot) {
  std::error_code ec;
  const std::string stem = fs::path(snapshot_path).stem().string();
  if (!stem.empty() && fs::is_directory(fs::path(raw_dir) / stem, ec)) return stem;
  const std::string date = dataDate(snapshot, "product");
  if (!date.empty() && fs::is_directory(fs::path(raw_dir) / date, ec)) return date;
  return "";
}

std::vector<std::string> cleanupRemovedMonitorRaw(const std::string& target_dir, const std::string& removed_path,
                                                  chr::system_clock::time_point /*removed_captured*/, const J& removed,
                                                  const std::vector<MonitorSnapshotFile>& kept) {
  std::vector<std::string> warnings;
  const fs::path raw = fs::path(target_dir) / "raw";
  std::set<std::string> keptKeys;
  bool keptDated = false;
  for (const MonitorSnapshotFile& f : kept) {
    const std::string key = monitorSnapshotRawKey(raw.string(), f.Path, f.CapturedAt, *f.Value);
    if (key.empty()) continue;
    keptKeys.insert(key);
    if (!monitorNormalizeDataDate(key).empty() && monitorNormalizeDataDate(key) == key) keptDated = true;
  }
  std::vector<std::string> candidates;
  for (const std::string& c : {fs::path(removed_path).stem().string(), dataDate(removed, "product")}) {
    if (c.empty() || std::find(candidates.begin(), candidates.end(), c) != candidates.end()) continue;
    candidates.push_back(c);
  }
  for (const std::string& c : candidates) {
    if (keptKeys.contains(c)) continue;
    if (auto ec = removeTree(raw / c)) warnings.push_back("raw_cleanup:" + ec.message());
  }
  if (!keptDated) {
    if (auto ec = removeTree(raw / "shared")) warnings.push_back("raw_cleanup:" + ec.message());
  }
  return warnings;
}

MonitorPruneResult pruneMonitorHistory(const std::string& target_dir, const std::vector<MonitorSnapshotFile>& history,
                                       std::int64_t keep) {
  MonitorPruneResult out;
  if (keep < 0) keep = 0;
  if (static_cast<std::int64_t>(history.size()) <= keep) return out;
  const fs::path snapshots = fs::path(target_dir) / "snapshots";
  const std::size_t removeCount = history.size() - static_cast<std::size_t>(keep);
  const std::vector<MonitorSnapshotFile> kept(history.begin() + static_cast<std::ptrdiff_t>(removeCount),
                                              history.end());
  for (std::size_t i = 0; i < removeCount; ++i) {
    const MonitorSnapshotFile& f = history[i];
    const fs::path rel = fs::path(f.Path).lexically_relative(snapshots);
    const bool direct = !rel.empty() && !rel.has_parent_path() && rel != "." && rel != ".." && jsonExtension(rel);
    if (!direct) {
      out.warnings.push_back("snapshot_retention:unsafe snapshot path skipped");
      continue;
    }
    std::error_code ec;
    fs::remove(f.Path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      out.error = errors::WithErrno("remove " + f.Path + ": " + ec.message(), ec);
      return out;
    }
    for (std::string& w : cleanupRemovedMonitorRaw(target_dir, f.Path, f.CapturedAt, *f.Value, kept)) {
      out.warnings.push_back(std::move(w));
    }
  }
  return out;
}

nlohmann::ordered_json redactProductMonitorShowcase(const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "isShowcase" || it.key() == "is_showcase") continue;
      out[it.key()] = redactProductMonitorShowcase(*it);
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& el : value) out.push_back(redactProductMonitorShowcase(el));
    return out;
  }
  return value;
}

std::expected<std::string, errors::Error> RedactMonitorShopProductShowcase(std::string_view reply) {
  auto doc = jsonstrict::Decode(reply);
  if (!doc) return std::unexpected(errors::New("shop-product monitor response is not valid JSON"));
  return jsonstrict::Encode(redactProductMonitorShowcase(*doc), {.sort_keys = true, .escape_html = true});
}

}  // namespace sellbox::competitoranalysis
