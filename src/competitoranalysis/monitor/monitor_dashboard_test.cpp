/*
 * Checks the dashboard renderer without a browser, from the data document through marker injection
 * to the finished file and its name. Document tests look at the JSON directly, while the render
 * test writes a page below a temporary folder and parses the JSON back out of the HTML. The
 * failure cases share one file that already holds text, so a single read at the end shows whether
 * one of them touched it.
 */
#include "competitoranalysis/monitor/monitor_dashboard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "competitoranalysis/monitor/monitor.hpp"
#include "competitoranalysis/monitor/monitor_collector.hpp"
#include "competitoranalysis/monitor/monitor_dashboard_test_fixtures.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;
using dashboard_fixtures::at;
using dashboard_fixtures::historyOf;
using dashboard_fixtures::productSnapshot;
using dashboard_fixtures::productTarget;
using dashboard_fixtures::storeSnapshot;
using dashboard_fixtures::storeTarget;
using dashboard_fixtures::testConfig;

// The data document as the page receives it.
nlohmann::json documentOf(const std::string& html) {
  const std::string head = "window.__MONITOR_DATA__ = ";
  const std::size_t from = html.find(head);
  EXPECT_NE(from, std::string::npos);
  const std::size_t start = from + head.size();
  // The first ";</script>" behind the head ends the JSON. The cut cannot fall inside a string
  // value, because the encoder writes "<" as an escape.
  const std::size_t end = html.find(";</script>", start);
  return nlohmann::json::parse(html.substr(start, end - start));
}

TEST(MonitorDashboard, DocumentKeepsTheNewestSevenOldestFirstAndRedactsProductShowcaseFlags) {
  std::vector<nlohmann::json> stores;
  // Twelve days against a limit of seven: days 1 to 5 drop out and days 6 to 12 remain, so the
  // front is the 6th and the back the 12th.
  for (int day = 1; day <= 12; ++day) stores.push_back(storeSnapshot(day, 100.0 + day));
  const auto doc = monitorDashboardDocument(historyOf(stores), at(12), storeTarget(""), testConfig(), {{"status", "fresh"}});
  ASSERT_EQ(doc["snapshots"].size(), 7u);
  EXPECT_EQ(doc["snapshots"].front()["snapshot_id"], "20261206T100000");
  EXPECT_EQ(doc["snapshots"].back()["snapshot_id"], "20261212T100000");
  EXPECT_EQ(doc["generated_at"], "2026-12-12T10:00:00+08:00");
  // Both sides are ordered JSON, so the order of the keys counts as well as their values.
  EXPECT_EQ(doc["alert_thresholds"], nlohmann::ordered_json({{"index_change_pct", 10.0}, {"price_change_pct", 5.0}}));
  EXPECT_EQ(doc["freshness_status"]["status"], "fresh");

  nlohmann::json product = productSnapshot(3, "标题", "10-20");
  // The flag is planted in two spellings and at two depths, once in a nested object and once in an
  // object inside an array, so a redaction that looked only at top-level keys would fail.
  product["behavior_index"]["isShowcase"] = true;
  product["flags"]["nested"] = nlohmann::json::array({{{"is_showcase", 1}, {"kept", 2}}});
  const auto history = historyOf({product});
  const auto redacted = monitorDashboardDocument(history, at(3), productTarget(), testConfig(), {});
  const std::string text = redacted["snapshots"].dump();
  // Without its first letter the word matches both isShowcase and is_showcase, so one search
  // covers the two spellings.
  EXPECT_EQ(text.find("howcase"), std::string::npos) << text;
  EXPECT_EQ(redacted["snapshots"][0]["flags"]["nested"][0]["kept"], 2);
  EXPECT_TRUE((*history[0].Value)["behavior_index"].contains("isShowcase"));  // the stored snapshot keeps it
}

TEST(MonitorDashboard, RenderWritesOneSelfContainedPageWithMarkupFromDataEscaped) {
  strutil::ScopedTempDir tmp("monitor-dashboard");
  nlohmann::json snap = storeSnapshot(5, 120.5);
  // Besides the markup characters the name ends in U+2028, a line separator that JavaScript before
  // ES2019 did not accept inside a string literal. It is expected as an escape too.
  snap["store_meta"]["supplier_name"] = "Acme </script><b>x</b> & co\u2028";
  // The folders stores/acme do not exist yet, so rendering also has to create them.
  const std::string path = (tmp.path() / "stores" / "acme" / monitorDashboardFileName(storeTarget(""))).string();
  auto rendered = RenderMonitorDashboard(ctx::Context::Background(), path, historyOf({snap}), at(5), storeTarget(""),
                                         testConfig());
  ASSERT_TRUE(rendered) << rendered.error().Text();
  const std::string html = strutil::ReadTestFile(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(html.find("Acme \\u003c/script\\u003e\\u003cb\\u003ex\\u003c/b\\u003e \\u0026 co\\u2028"), std::string::npos);
  EXPECT_EQ(html.find("</script><b>"), std::string::npos);
  EXPECT_EQ(html.find("__MONITOR_CHART_SCRIPT__"), std::string::npos);
  EXPECT_EQ(html.find("/*__MONITOR_DATA__*/"), std::string::npos);
  EXPECT_NE(html.find("window.renderMonitorLineChart = renderMonitorLineChart;"), std::string::npos);
  EXPECT_NE(html.find("<title>竞店监控</title>"), std::string::npos);
  EXPECT_EQ(html.find("<script src"), std::string::npos);  // nothing loaded from elsewhere
  // The fresh status comes from the history's own dates.
  const auto doc = documentOf(html);
  EXPECT_EQ(doc["freshness_status"]["status"], "fresh");
  // Captured and rendered on the 5th, yet dated the 3rd: the status takes its date from the
  // snapshot's data and not from the capture or the clock.
  EXPECT_EQ(doc["freshness_status"]["data_dates"]["business"], "2026-12-03");
  EXPECT_EQ(doc["snapshots"][0]["business_index"]["uv_detail"]["daily_value"], 120.5);
}

TEST(MonitorDashboard, RenderFailuresLeaveAnExistingDashboardAlone) {
  strutil::ScopedTempDir tmp("monitor-dashboard");
  const std::string path = (tmp.path() / "board.html").string();
  std::ofstream(path) << "old";
  std::stop_source stop;
  // Stopped before the context is used, so the cancelled case fails at the renderer's first check.
  stop.request_stop();
  const ctx::Context cancelled = ctx::Context::Background().WithStopToken(stop.get_token());
  MonitorTarget unknown = storeTarget("");
  // A type without an embedded page passes the context and history checks and fails only when the
  // template is looked up.
  unknown.Type = "shop";
  // Each row trips a different check, in the order in which the renderer makes them, and the exact
  // error text shows which one stopped it.
  struct Case {
    std::string name;
    ctx::Context context;
    std::vector<MonitorSnapshotFile> history;
    MonitorTarget target;
    std::string want;
  } cases[] = {
      {"cancelled", cancelled, historyOf({storeSnapshot(1, 1)}), storeTarget(""), ContextErr(cancelled).Text()},
      {"empty history", ctx::Context::Background(), {}, storeTarget(""), "cannot render monitor dashboard without a snapshot"},
      {"no page for the type", ctx::Context::Background(), historyOf({storeSnapshot(1, 1)}), unknown,
       "read monitor template templates/monitor-shop.html: file does not exist"},
  };
  for (const auto& c : cases) {
    auto r = renderMonitorDashboard(c.context, path, c.history, at(1), c.target, testConfig(), {{"status", "stale"}});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
  // Read once after all cases, so a write by any of them would show here.
  EXPECT_EQ(strutil::ReadTestFile(path), "old");
}

TEST(MonitorDashboard, InjectionNeedsEachMarkerExactlyOnce) {
  // The renderer's own constants are private to its source file, so the marker texts are repeated
  // here and have to change together with them and with the pages.
  const std::string data = "/*__MONITOR_DATA__*/null";
  const std::string chart = "/*__MONITOR_CHART_SCRIPT__*/";
  // Beside the one valid page, the rows leave out and double each marker in turn. The text between
  // the markers in the valid page shows that only the markers are replaced.
  struct Case {
    std::string page;
    std::string want;  // empty: success
  } cases[] = {
      {"<script>x=" + data + ";</script><script>" + chart + "</script>", ""},
      {"<script>" + chart + "</script>", "monitor template t.html must contain exactly one data marker"},
      {data + data + chart, "monitor template t.html must contain exactly one data marker"},
      {data, "monitor template t.html must contain exactly one chart script marker"},
      {data + chart + chart, "monitor template t.html must contain exactly one chart script marker"},
  };
  for (const auto& c : cases) {
    auto out = injectMonitorDashboard("t.html", c.page, "CHART", "{\"a\":1}");
    if (c.want.empty()) {
      ASSERT_TRUE(out) << out.error().Text();
      EXPECT_EQ(*out, "<script>x={\"a\":1};</script><script>CHART</script>");
    } else {
      ASSERT_FALSE(out) << c.page;
      EXPECT_EQ(out.error().Text(), c.want);
    }
  }
  // A script that happens to hold the data marker text does not take the document.
  auto out = injectMonitorDashboard("t.html", chart + " " + data, data, "D");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, data + " D");
}

TEST(MonitorDashboard, FileNameSlugsTheLabelThenTheIdentity) {
  MonitorTarget product = productTarget();
  MonitorTarget bare = productTarget();
  bare.ProductID.clear();
  // The label is trimmed and its inner spaces become hyphens. "!!!" is not empty but yields no
  // slug, so the domain takes over with its dots as hyphens. The product without an id has nothing
  // left to use and ends at 竞品.
  struct Case {
    MonitorTarget target;
    std::string want;
  } cases[] = {
      {storeTarget("  华南 灯具 旗舰店 "), "华南-灯具-旗舰店-店铺监控面板.html"},
      {storeTarget(""), "acme-en-example-com-店铺监控面板.html"},
      {storeTarget("!!!"), "acme-en-example-com-店铺监控面板.html"},
      {product, "1600123456789-商品监控面板.html"},
      {bare, "竞品-商品监控面板.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(monitorDashboardFileName(c.target), c.want);
}

}  // namespace
}  // namespace sellbox::competitoranalysis
