// The per-target HTML dashboard: the newest snapshots of a history, wrapped
// with the target's label, the rendering time, a freshness status and the
// alert thresholds into one JSON document that an embedded page draws in the
// browser. The program supplies data only; the page computes everything.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/shared/fwd.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

struct MonitorConfig;
struct MonitorSnapshotFile;

// Draws the dashboard with the fresh status {status "fresh", data_dates,
// date_resolution} of the history's latest snapshot dates. Fails on a
// cancelled context, an empty history ("cannot render monitor dashboard
// without a snapshot"), a broken template or a failed write; an existing
// dashboard is then left as it was. The history is sorted, oldest first.
[[nodiscard]] std::expected<void, errors::Error> RenderMonitorDashboard(
    const ctx::Context& context, const std::string& path, const std::vector<MonitorSnapshotFile>& history,
    std::chrono::system_clock::time_point now, const MonitorTarget& target, const MonitorConfig& config);

// The same with a freshness status object chosen by the caller (the stale
// form, or the form of a run without a new business date).
[[nodiscard]] std::expected<void, errors::Error> renderMonitorDashboard(
    const ctx::Context& context, const std::string& path, const std::vector<MonitorSnapshotFile>& history,
    std::chrono::system_clock::time_point now, const MonitorTarget& target, const MonitorConfig& config,
    const nlohmann::json& freshness_status);

// "<slug>-店铺监控面板.html" or "<slug>-商品监控面板.html": the slug of the
// trimmed label, else of the identity (domain or product id), else "竞品".
[[nodiscard]] std::string monitorDashboardFileName(const MonitorTarget& target);

// --- internal, for the renderer's tests -----------------------------------

// The data document the page reads: label, generated_at, freshness_status,
// alert_thresholds and the newest seven snapshots, oldest first (showcase
// flags dropped for a product).
[[nodiscard]] nlohmann::ordered_json monitorDashboardDocument(const std::vector<MonitorSnapshotFile>& history,
                                                              std::chrono::system_clock::time_point now,
                                                              const MonitorTarget& target,
                                                              const MonitorConfig& config,
                                                              const nlohmann::json& freshness_status);
// `page` with its chart marker replaced by `chart_script` and its data
// marker by `document`; each marker must occur exactly once ("monitor
// template <template_path> must contain exactly one data marker" / "...
// chart script marker").
[[nodiscard]] std::expected<std::string, errors::Error> injectMonitorDashboard(std::string_view template_path,
                                                                               std::string_view page,
                                                                               std::string_view chart_script,
                                                                               std::string_view document);

}  // namespace sellbox::competitoranalysis
