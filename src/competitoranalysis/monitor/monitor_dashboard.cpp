/*
 * Turns a snapshot history into one self-contained HTML page and writes it to disk.
 * RenderMonitorDashboard derives a fresh status and hands over to renderMonitorDashboard, which
 * builds the data document, encodes it, picks an embedded page by target type and splices document
 * and chart script into that page. The write comes last, after each earlier step has succeeded.
 * The history's tail is taken as the newest part, so it must arrive sorted. No state is kept
 * between calls.
 */
#include "competitoranalysis/monitor/monitor_dashboard.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>

#include "competitoranalysis/monitor/monitor.hpp"
#include "competitoranalysis/monitor/monitor_collector.hpp"
#include "competitoranalysis/monitor/monitor_history.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {

namespace templates_embedded {
// Each text comes with its own length, so views over it are built without searching for a
// terminating zero.
extern const char kMonitorStoreHTML[];
extern const std::size_t kMonitorStoreHTMLSize;
extern const char kMonitorProductHTML[];
extern const std::size_t kMonitorProductHTMLSize;
extern const char kMonitorChartJS[];
extern const std::size_t kMonitorChartJSSize;
}  // namespace templates_embedded

namespace {

// The trailing null belongs to the marker. Replacing both leaves a single JavaScript value in the
// page; if only the comment were replaced, a stray null would follow the document.
constexpr std::string_view kDataMarker = "/*__MONITOR_DATA__*/null";
constexpr std::string_view kChartMarker = "/*__MONITOR_CHART_SCRIPT__*/";
constexpr std::string_view kChartScriptPath = "templates/monitor-chart.js";
constexpr std::size_t kDashboardSnapshots = 7;

// The files built into the program under their folder name.
std::optional<std::string_view> embeddedTemplate(std::string_view path) {
  namespace t = templates_embedded;
  if (path == "templates/monitor-store.html") return std::string_view(t::kMonitorStoreHTML, t::kMonitorStoreHTMLSize);
  if (path == "templates/monitor-product.html") {
    return std::string_view(t::kMonitorProductHTML, t::kMonitorProductHTMLSize);
  }
  if (path == kChartScriptPath) return std::string_view(t::kMonitorChartJS, t::kMonitorChartJSSize);
  return std::nullopt;
}

std::expected<std::string_view, errors::Error> readTemplate(std::string_view path) {
  auto text = embeddedTemplate(path);
  // The target type is part of the requested path, so a type without a page ends here: "shop" asks
  // for templates/monitor-shop.html and gets this error.
  if (!text) return std::unexpected(errors::New("read monitor template " + std::string(path) + ": file does not exist"));
  return *text;
}

std::size_t countOf(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  // The search resumes behind the whole match, so overlapping occurrences are not counted twice.
  // The needle must not be empty, or the position would never advance; the callers pass fixed
  // markers.
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace

nlohmann::ordered_json monitorDashboardDocument(const std::vector<MonitorSnapshotFile>& history,
                                                std::chrono::system_clock::time_point now,
                                                const MonitorTarget& target, const MonitorConfig& config,
                                                const nlohmann::json& freshness_status) {
  const bool product = target.Type == kMonitorTargetProduct;
  auto snapshots = nlohmann::ordered_json::array();
  // With 12 snapshots this is 5, so indices 5 to 11 are kept; with seven or fewer it is 0. The
  // comparison has to come first, because the unsigned subtraction would wrap around for a short
  // history.
  const std::size_t first = history.size() > kDashboardSnapshots ? history.size() - kDashboardSnapshots : 0;
  for (std::size_t i = first; i < history.size(); ++i) {
    // This is a copy, so the redaction below leaves the caller's history as it was. An entry
    // without a value becomes an empty object and keeps its place in the list.
    nlohmann::ordered_json value = history[i].Value ? nlohmann::ordered_json(*history[i].Value)
                                                    : nlohmann::ordered_json::object();
    snapshots.push_back(product ? redactProductMonitorShowcase(value) : std::move(value));
  }
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["label"] = target.Label;
  document["generated_at"] = formatMonitorRFC3339(now);
  document["freshness_status"] = nlohmann::ordered_json(freshness_status);
  document["alert_thresholds"] = {{"index_change_pct", config.AlertThresholds.IndexChangePct},
                                  {"price_change_pct", config.AlertThresholds.PriceChangePct}};
  document["snapshots"] = std::move(snapshots);
  return document;
}

std::expected<std::string, errors::Error> injectMonitorDashboard(std::string_view template_path, std::string_view page,
                                                                 std::string_view chart_script,
                                                                 std::string_view document) {
  if (countOf(page, kDataMarker) != 1) {
    return std::unexpected(
        errors::New("monitor template " + std::string(template_path) + " must contain exactly one data marker"));
  }
  if (countOf(page, kChartMarker) != 1) {
    return std::unexpected(
        errors::New("monitor template " + std::string(template_path) + " must contain exactly one chart script marker"));
  }
  // Both places are taken from the page itself, so a script that happens to
  // carry the data marker's text never receives the document.
  const std::size_t chart_at = page.find(kChartMarker);
  const std::size_t data_at = page.find(kDataMarker);
  std::string out(page);
  // The marker further back is replaced first, so the offset of the other one stays valid. With
  // data at 10 and chart at 40, the script goes in at 40 and offset 10 has not moved; the other
  // way round, the document's length would shift the chart marker away from 40.
  if (chart_at > data_at) {
    out.replace(chart_at, kChartMarker.size(), chart_script);
    out.replace(data_at, kDataMarker.size(), document);
  } else {
    out.replace(data_at, kDataMarker.size(), document);
    out.replace(chart_at, kChartMarker.size(), chart_script);
  }
  return out;
}

std::expected<void, errors::Error> renderMonitorDashboard(const ctx::Context& context, const std::string& path,
                                                          const std::vector<MonitorSnapshotFile>& history,
                                                          std::chrono::system_clock::time_point now,
                                                          const MonitorTarget& target, const MonitorConfig& config,
                                                          const nlohmann::json& freshness_status) {
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  if (history.empty()) return std::unexpected(errors::New("cannot render monitor dashboard without a snapshot"));
  jsonstrict::EncodeOptions compact;
  // The document ends up inside a script element. Without this escaping, a "</script>" in a
  // supplier name would close the element early and the rest of the data would be read as markup.
  compact.escape_html = true;
  const std::string document =
      jsonstrict::Encode(monitorDashboardDocument(history, now, target, config, freshness_status), compact);
  const std::string template_path = "templates/monitor-" + target.Type + ".html";
  auto page = readTemplate(template_path);
  if (!page) return std::unexpected(page.error());
  auto chart = readTemplate(kChartScriptPath);
  if (!chart) return std::unexpected(chart.error());
  auto html = injectMonitorDashboard(template_path, *page, *chart, document);
  if (!html) return std::unexpected(html.error());
  // The context is passed on because it may be cancelled while the page is being built; the writer
  // then writes nothing.
  return writeBytesAtomicContext(context, path, *html, 0644);
}

std::expected<void, errors::Error> RenderMonitorDashboard(const ctx::Context& context, const std::string& path,
                                                          const std::vector<MonitorSnapshotFile>& history,
                                                          std::chrono::system_clock::time_point now,
                                                          const MonitorTarget& target, const MonitorConfig& config) {
  // This lookup runs before renderMonitorDashboard checks for an empty history. Its result must be
  // a JSON object, since value() throws on other JSON types.
  const nlohmann::json freshness = monitorLatestSnapshotFreshness(history, target);
  nlohmann::json status = nlohmann::json::object();
  status["status"] = "fresh";
  // Absent dates become empty objects, so the status carries the same three keys in each case.
  status["data_dates"] = freshness.value("data_dates", nlohmann::json::object());
  status["date_resolution"] = freshness.value("date_resolution", nlohmann::json::object());
  return renderMonitorDashboard(context, path, history, now, target, config, status);
}

std::string monitorDashboardFileName(const MonitorTarget& target) {
  const bool store = target.Type == kMonitorTargetStore;
  // Worked out before the label, because it is also the fallback when the label has characters but
  // none that make a slug: "!!!" for acme.en.example.com gives acme-en-example-com. A type other
  // than store is named by its product id and gets the product ending.
  const std::string identity_slug = safeSlug(store ? target.Domain : target.ProductID, "竞品");
  const std::string label = strutil::Trim(target.Label);
  const std::string slug = label.empty() ? identity_slug : safeSlug(label, identity_slug);
  return slug + (store ? "-店铺监控面板.html" : "-商品监控面板.html");
}

}  // namespace sellbox::competitoranalysis
