// Rendered dashboards opened in a real headless Chromium over loopback: the
// page scripts must run without an exception and draw what the data holds.
// Skipped where no Chromium is installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "competitoranalysis/devtools/connection.hpp"
#include "competitoranalysis/monitor/monitor_dashboard.hpp"
#include "competitoranalysis/monitor/monitor_dashboard_test_fixtures.hpp"
#include "competitoranalysis/pages/pool.hpp"
#include "procspawn/child.hpp"
#include "procspawn/spawn.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "transport/loopback_http_server.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dashboard_fixtures::at;
using dashboard_fixtures::historyOf;
using dashboard_fixtures::productSnapshot;
using dashboard_fixtures::productTarget;
using dashboard_fixtures::storeSnapshot;
using dashboard_fixtures::storeTarget;
using dashboard_fixtures::testConfig;
using nlohmann::json;

// Tries the names in turn and returns the first that is found on the search path. An empty result
// makes SetUp skip the test.
std::string chromium() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    std::string found = procspawn::LookPath(name);
    if (!found.empty()) return found;
  }
  return "";
}

// What one visit to a page left behind: each exception event as JSON text, and the object returned
// by kProbe. The probe stays null when the tab could not be opened or the script gave no value,
// hence the is_object() checks before its fields are read.
struct PageRun {
  std::vector<std::string> exceptions;
  json probe;
};

// Reads the page after load: the history rows, the drawn chart paths and,
// after one legend click, how many series the first chart still shows.
constexpr const char* kProbe = R"JS((() => {
  const section = t => Array.from(document.querySelectorAll('section')).find(s => {
    const h = s.querySelector('h2');
    return h && h.textContent === t;
  });
  const hist = section('监控历史');
  const rows = hist ? Array.from(hist.querySelectorAll('tbody tr')) : [];
  const out = {
    lines: document.querySelectorAll('svg path.chart-line').length,
    areas: document.querySelectorAll('svg path.chart-area').length,
    h1: document.querySelector('h1') ? document.querySelector('h1').textContent : '',
    injected: document.querySelectorAll('h1 b, td i').length,
    rows: rows.map(r => Array.from(r.cells).map(c => c.textContent)),
    newestTags: rows.length ? rows[0].querySelectorAll('.tag').length : -1,
    text: document.body.innerText,
    hrefs: Array.from(document.querySelectorAll('a')).map(a => a.getAttribute('href'))
  };
  const svg = document.querySelector('svg');
  const button = document.querySelector('.chart-legend-item:not([disabled])');
  if (svg && button) {
    button.click();
    out.seriesAfterClick = svg.querySelectorAll('g.chart-series').length;
  }
  return out;
})())JS";

// Gives each test its own browser and its own loopback file server. render() writes a page into
// site_, the server hands it out, and open() visits it in a new tab and returns what it saw, so a
// name has to be rendered before it is opened.
class DashboardBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string exe = chromium();
    if (exe.empty()) GTEST_SKIP() << "chromium not installed";
    // The process id moves the requested port between 20000 and 39999, which makes it less likely
    // that test processes running side by side ask for the same one: process 41234 asks for 21234.
    auto port = findFreePort(20000 + static_cast<int>(::getpid() % 20000));
    ASSERT_TRUE(port) << port.error().Text();
    // Root in CI, where Chromium refuses its sandbox; every host but loopback
    // resolves to nothing, so product images fail at once instead of going
    // out to the network.
    // Chromium leaves a folder in its temporary folder when it is stopped by
    // a signal: that folder is the profile's, removed with it.
    const fs::path tmp = profile_.path() / "tmp";
    fs::create_directories(tmp);
    std::vector<std::string> env;
    for (std::string& e : procspawn::ChildEnvironment()) {
      // An inherited TMPDIR is left out before the new one is added, so the child gets one value
      // and not two competing ones.
      if (!e.starts_with("TMPDIR=")) env.push_back(std::move(e));
    }
    env.push_back("TMPDIR=" + tmp.string());
    auto child = procspawn::Child::Start(
        {.program = exe,
         .args = {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                  "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                  "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=" + std::to_string(*port),
                  "--user-data-dir=" + (profile_.path() / "profile").string(), "about:blank"},
         .env = env,
         .stderr_path = {}});
    ASSERT_TRUE(child) << child.error().Text();
    browser_ = std::move(*child);
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(*port);
    std::string ws;
    // The DevTools port opens some time after the process starts, so it is polled every 200 ms for
    // up to 30 s. A browser that has already exited fails the test at once instead of using up the
    // wait.
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      auto version = fetchCDPVersionWithRoute(ctx_, endpoint);
      if (version) {
        ws = version->ws_url;
        break;
      }
      ASSERT_FALSE(browser_->Exited()) << "chromium exited before its DevTools port opened";
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_FALSE(ws.empty()) << "chromium did not open its DevTools port";
    auto conn = devtools::Dial(ctx_, ws, 10s);
    ASSERT_TRUE(conn) << conn.error().Text();
    conn_ = *conn;

    transport::LoopbackHTTPServerOptions options;
    options.host = "127.0.0.1";
    // Port 0 asks the system for a free port, so the real number is known only from the server,
    // where url() reads it.
    options.port = "0";
    auto server = transport::ListenLoopbackHTTP(options, [this](const transport::LoopbackHTTPRequest& r) {
      // Dropping the leading slash makes "/stale.html" the file stale.html below site_; with the
      // slash kept, the path would count as absolute and replace the folder. Missing names and
      // folders are answered with 404.
      const fs::path file = site_.path() / r.path.substr(1);
      if (r.path.find("..") != std::string::npos || !fs::is_regular_file(file)) return transport::LoopbackHTTPResponse{404, {}, "not found"};
      return transport::LoopbackHTTPResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, strutil::ReadTestFile(file)};
    });
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    // Serve() blocks, so it needs a thread of its own. std::launch::async matters: a deferred task
    // would start only at get() in TearDown, and no page would be served before that.
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  void TearDown() override {
    // GoogleTest calls TearDown even after a skip or a fatal failure in SetUp, so each member may
    // still be empty here.
    if (conn_) conn_->Close();
    // Shutdown must come before get(), which waits for Serve() to return; in the opposite order
    // the test would hang.
    if (server_) {
      (void)server_->Shutdown(1s);
      (void)serving_.get();
    }
    if (browser_) {
      browser_->Interrupt();
      (void)browser_->WaitFor(10s);
    }
  }

  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/" + name;
  }

  // Visits one page under a single 30 s deadline that all protocol calls share. The checks are
  // EXPECT with explicit returns, because the fatal ASSERT forms cannot be used in a function that
  // returns a value.
  PageRun open(const std::string& name) {
    PageRun run;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto created = conn_->Call(ctx_, "", "Target.createTarget", {{"url", "about:blank"}}, deadline);
    EXPECT_TRUE(created) << created.error().Text();
    if (!created) return run;
    const std::string target = (*created)["targetId"];
    // In flat mode the tab's messages travel over the same connection and are told apart by
    // session id, which is why the later calls and the subscription name the session.
    auto attached = conn_->Call(ctx_, "", "Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, deadline);
    EXPECT_TRUE(attached);
    if (!attached) return run;
    const std::string session = (*attached)["sessionId"];
    // Subscribing and enabling the two domains come before the navigation; exceptions or a load
    // event fired earlier would otherwise be missed.
    auto events = conn_->Subscribe(session);
    for (const char* method : {"Runtime.enable", "Page.enable"}) {
      EXPECT_TRUE(conn_->Call(ctx_, session, method, json::object(), deadline));
    }
    EXPECT_TRUE(conn_->Call(ctx_, session, "Page.navigate", {{"url", url(name)}}, deadline));
    bool loaded = false;
    auto settle = deadline;
    // settle starts out equal to the deadline, so at first only the 30 s limit applies. The load
    // event moves it to 300 ms ahead, and the loop ends when Next has no further event by then.
    while (auto ev = events->Next(ctx_, std::min(deadline, settle))) {
      const std::string method = ev->value("method", std::string());
      if (method == "Runtime.exceptionThrown") run.exceptions.push_back((*ev)["params"]["exceptionDetails"].dump());
      if (method == "Page.loadEventFired" && !loaded) {
        loaded = true;
        settle = std::chrono::steady_clock::now() + 300ms;  // late exceptions still count
      }
    }
    EXPECT_TRUE(loaded) << name << " never finished loading";
    // returnByValue makes the browser send the whole object; without it the answer would be only a
    // handle to an object inside the page.
    auto value = conn_->Call(ctx_, session, "Runtime.evaluate", {{"expression", kProbe}, {"returnByValue", true}}, deadline);
    EXPECT_TRUE(value) << value.error().Text();
    if (value) run.probe = (*value)["result"].value("value", json());
    conn_->Unsubscribe(events);
    (void)conn_->Call(ctx_, "", "Target.closeTarget", {{"targetId", target}}, deadline);
    return run;
  }

  void render(const std::string& name, const std::vector<json>& snapshots, const MonitorTarget& target,
              const MonitorConfig& config, const json& freshness) {
    auto r = renderMonitorDashboard(ctx_, (site_.path() / name).string(), historyOf(snapshots), at(7), target, config,
                                    freshness);
    ASSERT_TRUE(r) << r.error().Text();
  }

  ctx::Context ctx_ = ctx::Context::Background();
  // Members are destroyed in reverse order, so both folders outlive the browser and the server
  // that use them.
  strutil::ScopedTempDir profile_{"monitor-browser"};
  strutil::ScopedTempDir site_{"monitor-site"};
  std::unique_ptr<procspawn::Child> browser_;
  std::shared_ptr<devtools::Connection> conn_;
  std::unique_ptr<transport::LoopbackHTTPServer> server_;
  std::future<std::expected<void, errors::Error>> serving_;
};

// Searches the visible text of the body as the probe read it, so a missing probe field counts as
// not found.
bool has(const json& probe, const std::string& text) {
  return probe.value("text", std::string()).find(text) != std::string::npos;
}

TEST_F(DashboardBrowserTest, StorePageDrawsOneRowPerBusinessDateAndItsChanges) {
  json first = storeSnapshot(5, 100);
  json second = storeSnapshot(6, 120);
  // This capture must vanish behind the revised one of the same date. DUV then goes from 100 to
  // 130, the 30.0% expected below; had this one been kept, 120 would give 20.0%.
  second["business_index"].erase("ab_cnt");
  // A later capture of the same business date replaces the earlier row.
  json revised = storeSnapshot(6, 130, 18);
  revised["store_meta"]["supplier_name"] = "Acme </script><b>x</b>";
  // Lamp B now comes first and Lamp C second, while Lamp A is gone. That leads to the expected
  // texts for a new Top1, rank 2→1, a new entry at #2 and a product that dropped out.
  revised["products"]["top5"] = {
      {{"product_id", "12"}, {"title", "Lamp B"}, {"url", "https://acme.en.example.com/p/12"}, {"draft_order_index", 8}},
      {{"product_id", "13"}, {"title", "Lamp C"}, {"url", "https://acme.en.example.com/p/13"}, {"draft_order_index", 2}}};
  revised["buyer_profile"]["country"] = {{{"code", "GB"}, {"name", "英国"}, {"share", 20}}};
  const json stale = {{"status", "stale"},
                      {"refresh_error", "collector failed"},
                      {"last_success_data_dates", {{"business", "2026-12-04"}, {"product", "2026-12-04"}}}};
  render("stale.html", {first, second, revised}, storeTarget(""), testConfig(), stale);
  MonitorConfig zero = testConfig();
  // Zero has to work as a real threshold and not as "unset": a change of 0 % reaches it too, which
  // lifts the tag count from one to five.
  zero.AlertThresholds.IndexChangePct = 0;
  render("zero.html", {first, second, revised}, storeTarget(""), zero, {{"status", "fresh"}});

  const PageRun run = open("stale.html");
  // The streamed part is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(run.exceptions.empty()) << run.exceptions.front();
  const json& p = run.probe;
  ASSERT_TRUE(p.is_object()) << p.dump();
  EXPECT_EQ(p["h1"], "竞店监控 · Acme </script><b>x</b>");
  // The name has to appear as plain characters in the heading. Had it been read as HTML, there
  // would be a b element inside the h1 to count.
  EXPECT_EQ(p["injected"], 0);
  EXPECT_EQ(p["lines"], 4);
  EXPECT_GE(p["areas"], 4);
  // The probe clicks only after it has read its other fields, so the click does not affect the
  // counts and rows checked here.
  EXPECT_EQ(p["seriesAfterClick"], 1);
  // Three snapshots give two rows, newest date first, because two of them share a business date.
  // The check is fatal since the next lines index into the rows.
  ASSERT_EQ(p["rows"].size(), 2u) << p["rows"].dump();
  EXPECT_EQ(p["rows"][0][0], "2026-12-04");
  EXPECT_EQ(p["rows"][0][1], "130.0");
  EXPECT_EQ(p["rows"][1].back(), "首次");
  EXPECT_EQ(p["newestTags"], 1);  // only DUV moved by 10 % or more
  for (const char* text : {"刷新失败，当前展示旧快照", "最新变化（各指标分别相较上一有效业务日）：", "DUV▲30.0%（较 2026-12-03）",
                           "第一市场更替 美国→英国", "Top1 易主", "新进Top5 #2", "排名 2→1", "掉出Top5：Lamp A",
                           "本轮采集说明：", "当前周期无画像记录"}) {
    EXPECT_TRUE(has(p, text)) << text;
  }
  EXPECT_EQ(std::count(p["hrefs"].begin(), p["hrefs"].end(), "javascript:alert(1)"), 0);

  const PageRun zeroRun = open("zero.html");
  EXPECT_TRUE(zeroRun.exceptions.empty()) << zeroRun.exceptions.front();
  EXPECT_EQ(zeroRun.probe["newestTags"], 5);  // every metric with an earlier value, unchanged ones too
  EXPECT_FALSE(has(zeroRun.probe, "刷新失败"));
}

TEST_F(DashboardBrowserTest, ProductPageDrawsChartsTimelineAndPriceTags) {
  json older = productSnapshot(5, "Lamp", "15-25");
  older["isShowcase"] = true;
  // The expected 6.7% is the move of the lower price bound, 1/15 from 15 to 16. The upper bound
  // would give 4.0% and the middle of the range 5.0%.
  json newer = productSnapshot(6, "Lamp Pro", "16-26");
  render("product.html", {older, newer}, productTarget(), testConfig(), {{"status", "fresh"}});
  // Uses the newer snapshot alone, so that the page has no earlier value to compare with or to
  // draw a segment from.
  render("single.html", {newer}, productTarget(), testConfig(), {{"status", "fresh"}});

  const PageRun run = open("product.html");
  EXPECT_TRUE(run.exceptions.empty()) << run.exceptions.front();
  const json& p = run.probe;
  ASSERT_TRUE(p.is_object()) << p.dump();
  EXPECT_EQ(p["h1"], "竞品监控 · Lamp Pro");
  EXPECT_EQ(p["lines"], 6);  // two price bounds, four attention indices
  ASSERT_EQ(p["rows"].size(), 2u);
  EXPECT_EQ(p["rows"][0][0], "2026-12-04");
  for (const char* text : {"首次采集", "改标题 Lamp→Lamp Pro", "调价 $15-25→$16-26", "进入顶展", "价格▲6.7%（较 2026-12-03）",
                           "30天滚动口径", "顶展"}) {
    EXPECT_TRUE(has(p, text)) << text;
  }

  // One snapshot: a point each, no line segments to break, still no error.
  const PageRun single = open("single.html");
  EXPECT_TRUE(single.exceptions.empty()) << single.exceptions.front();
  EXPECT_EQ(single.probe["lines"], 6);
  EXPECT_EQ(single.probe["areas"], 0);
  EXPECT_TRUE(has(single.probe, "暂无记录"));
}

}  // namespace
}  // namespace sellbox::competitoranalysis
