// Tests of one monitor run at a fixed time (2026-09-14 10:05 China Standard Time) with scripted collectors: one
// answers per target key, notes the calls in flight and can hold them; another stores a tool reply as the live one.
// They pin at most three targets at once, in order, only enabled ones, the history decisions over runs, the run
// lock, and that a legacy-only history goes to the migration.
#include "competitoranalysis/monitor/monitor_run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "competitoranalysis/evidence/shop_products.hpp"
#include "competitoranalysis/monitor/monitor_dashboard.hpp"
#include "competitoranalysis/monitor/monitor_snapshot.hpp"
#include "competitoranalysis/monitor/monitor_test_fixture.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "objectstore/lock.hpp"
#include "strutil/concurrency_gauge.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using monitortest::ProductTarget;
using monitortest::StoreTarget;

// 2026-09-14T10:05:02+08:00
const MonitorTime kRunAt{std::chrono::seconds(1789351502)};

// What the fake answers for one target at one call.
struct RunTestAnswer {
  std::string dataDate = "2026-09-12";
  double price = 10;
  std::string error;  // a failed collection when set
};

// A collector whose answers a test scripts per target key; it writes one raw
// file per call, notes the most calls in flight and can hold every call
// until released.
class RunTestCollector : public MonitorCollector {
 public:
  std::function<RunTestAnswer(const MonitorTarget&)> answer = [](const MonitorTarget&) { return RunTestAnswer{}; };
  std::chrono::milliseconds latency{0};
  strutil::ConcurrencyGauge gauge;
  std::atomic<int> calls{0};

  std::expected<MonitorCollectResult, errors::Error> CollectMonitorTarget(const ctx::Context& context,
                                                                          const MonitorTarget& target,
                                                                          const std::string& rawDir,
                                                                          MonitorTime) override {
    gauge.enter();
    ++calls;
    std::this_thread::sleep_for(latency);
    if (holdUntilStop) {
      while (!context.StopToken().stop_requested()) std::this_thread::sleep_for(1ms);
    }
    gauge.leave();
    std::ofstream(rawDir + "/reply.json") << "{}";
    const RunTestAnswer a = answer(target);
    if (!a.error.empty()) return std::unexpected(errors::New(a.error));
    auto snapshot = std::make_shared<MonitorSnapshot>(nlohmann::json{
        {"data_dates", {{"product", a.dataDate}, {"business", a.dataDate}}},
        {"metrics", {{"price", a.price}}},
    });
    if (target.Type == "product") snapshot->erase("business");
    return MonitorCollectResult{snapshot};
  }

  bool holdUntilStop = false;
};

struct RunTestMonitor {
  strutil::ScopedTempDir tmp{"monitor-run"};
  MonitorConfig config = monitortest::Config();
  std::string path;

  void write() { path = monitortest::WriteConfig(tmp.str(), config); }
  void write(std::vector<MonitorTarget> targets) {
    config.Targets = std::move(targets);
    write();
  }
  // The names in one folder of the target's directory, sorted.
  std::vector<std::string> entries(const MonitorTarget& t, const char* folder) const {
    std::vector<std::string> names;
    const fs::path dir = fs::path(monitorTargetDir(tmp.str(), t)) / folder;
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> snapshots(const MonitorTarget& t) const { return entries(t, "snapshots"); }
  std::vector<std::string> raw(const MonitorTarget& t) const { return entries(t, "raw"); }
};

MonitorRunReceipt runTestRun(const RunTestMonitor& m, MonitorCollector* collector, MonitorTime at = kRunAt,
                             const ctx::Context& context = ctx::Context::Background()) {
  auto receipt = RunMonitor(context, m.path, at, collector);
  EXPECT_TRUE(receipt) << receipt.error().Text();
  return receipt ? *receipt : MonitorRunReceipt{};
}

TEST(MonitorRun, AtMostThreeInFlightAndOnlyEnabledTargetsInOrder) {
  RunTestMonitor m;
  m.config.Targets.clear();
  for (int i = 0; i < 5; ++i) m.config.Targets.push_back(StoreTarget("s" + std::to_string(i)));
  m.config.Targets[2].Enabled = false;
  m.write();
  RunTestCollector collector;
  collector.latency = 40ms;
  collector.gauge.setGate(3);
  const auto receipt = runTestRun(m, &collector);
  EXPECT_EQ(collector.gauge.peak(), 3);
  ASSERT_EQ(receipt.Targets.size(), 4u);
  const std::vector<std::string> want = {"s0.en.veltrix.com", "s1.en.veltrix.com", "s3.en.veltrix.com",
                                         "s4.en.veltrix.com"};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(receipt.Targets[i].Identity, want[i]);
    EXPECT_EQ(receipt.Targets[i].Decision, "cold_start");
  }
  EXPECT_EQ(receipt.SchemaVersion, "monitor-run-receipt/v1");
  EXPECT_EQ(receipt.GeneratedAt, "2026-09-14T10:05:02+08:00");
  EXPECT_EQ(receipt.ConfigPath, m.path);
  // The lock is gone once the run is over.
  EXPECT_FALSE(fs::exists(m.tmp.path() / ".monitor-run.lock"));
}

TEST(MonitorRun, HistoryDecisionsOverRuns) {
  RunTestMonitor m;
  const MonitorTarget product = ProductTarget("1600123456789");
  m.write({product});
  RunTestCollector collector;
  RunTestAnswer answer;
  collector.answer = [&](const MonitorTarget&) { return answer; };

  auto first = runTestRun(m, &collector);
  ASSERT_EQ(first.Targets.size(), 1u);
  EXPECT_EQ(first.Targets[0].Decision, "cold_start");
  EXPECT_TRUE(first.Targets[0].Collected);
  EXPECT_EQ(first.Targets[0].Status, "complete");
  EXPECT_TRUE(fs::exists(first.Targets[0].DashboardPath));
  EXPECT_EQ(m.snapshots(product), std::vector<std::string>{"20260914T100502.json"});
  EXPECT_EQ(first.Targets[0].SnapshotPath,
            monitorTargetDir(m.tmp.str(), product) + "/snapshots/20260914T100502.json");

  // The same data again: nothing appended, its raw attempt removed.
  auto same = runTestRun(m, &collector, kRunAt + 1h);
  EXPECT_EQ(same.Targets[0].Decision, "no_new_business_date");
  EXPECT_FALSE(same.Targets[0].Collected);
  EXPECT_EQ(same.Targets[0].Status, "complete");
  EXPECT_EQ(same.Targets[0].SnapshotPath, first.Targets[0].SnapshotPath);
  EXPECT_EQ(same.Targets[0].Warnings, std::vector<std::string>{"no_new_business_date:snapshot_not_appended"});
  EXPECT_EQ(m.snapshots(product).size(), 1u);
  EXPECT_EQ(m.raw(product), std::vector<std::string>{"20260914T100502"});

  // Revised numbers for the stored day replace the old snapshot and its raw.
  answer.price = 12;
  auto revised = runTestRun(m, &collector, kRunAt + 2h);
  EXPECT_EQ(revised.Targets[0].Decision, "same_business_date_updated");
  EXPECT_EQ(revised.Status, "complete");
  EXPECT_TRUE(revised.Targets[0].Collected);
  EXPECT_EQ(m.snapshots(product), std::vector<std::string>{"20260914T120502.json"});
  EXPECT_EQ(m.raw(product), std::vector<std::string>{"20260914T120502"});

  // A new business day within the same second as the last snapshot.
  answer.dataDate = "2026-09-13";
  auto again = runTestRun(m, &collector, kRunAt + 2h);
  EXPECT_EQ(again.Targets[0].Decision, "refresh");
  EXPECT_EQ(m.snapshots(product), (std::vector<std::string>{"20260914T120502.json", "20260914T120502_2.json"}));

  // Retention 1 keeps only the newest.
  m.config.RetentionSnapshots = 1;
  m.write();
  answer.dataDate = "2026-09-14";
  auto pruned = runTestRun(m, &collector, kRunAt + 24h);
  EXPECT_EQ(pruned.Targets[0].Decision, "refresh");
  EXPECT_EQ(pruned.Status, "complete");
  EXPECT_EQ(m.snapshots(product), std::vector<std::string>{"20260915T100502.json"});
}

TEST(MonitorRun, CollectorFailures) {
  RunTestMonitor m;
  const MonitorTarget store = StoreTarget("acme");
  m.write({store});
  RunTestCollector collector;
  RunTestAnswer answer;
  answer.error = "upstream refused [MONITOR-FRESHNESS-FAILURE:LIVE_DATA_UNAVAILABLE]";
  collector.answer = [&](const MonitorTarget&) { return answer; };

  // First run: nothing to show, the attempt leaves nothing behind.
  auto first = runTestRun(m, &collector);
  EXPECT_EQ(first.Status, "failed");
  EXPECT_EQ(first.Reason, "live_data_unavailable");
  EXPECT_EQ(first.Targets[0].Status, "failed");
  EXPECT_EQ(first.Targets[0].Error, answer.error);
  EXPECT_TRUE(m.snapshots(store).empty());
  EXPECT_TRUE(m.raw(store).empty());
  EXPECT_FALSE(fs::exists(first.Targets[0].DashboardPath));

  // After a success, a failure keeps the history and marks it stale.
  answer.error.clear();
  ASSERT_EQ(runTestRun(m, &collector).Targets[0].Status, "complete");
  answer.error = "timeout";
  auto stale = runTestRun(m, &collector, kRunAt + 24h);
  EXPECT_EQ(stale.Targets[0].Status, "partial");
  EXPECT_EQ(stale.Targets[0].Decision, "refresh");
  EXPECT_EQ(stale.Targets[0].Reason, "");
  EXPECT_EQ(stale.Status, "degraded");
  EXPECT_EQ(m.snapshots(store).size(), 1u);
  EXPECT_EQ(m.raw(store).size(), 1u);
  std::ifstream page(stale.Targets[0].DashboardPath);
  const std::string html{std::istreambuf_iterator<char>(page), {}};
  EXPECT_NE(html.find(R"("refresh_error":"timeout")"), std::string::npos);
  EXPECT_NE(html.find(R"("status":"stale")"), std::string::npos);

  // Without a collector every target fails and the run still answers.
  auto none = runTestRun(m, nullptr);
  EXPECT_EQ(none.Targets[0].Error, "monitor collector is unavailable");
  EXPECT_EQ(none.Failed, 1);
}

TEST(MonitorRun, RunStatusAndReason) {
  struct Case {
    std::vector<std::string> errors;  // per target; "" collects
    bool seeded;                      // a first good run makes failures partial
    std::string status, reason;
    std::int64_t complete, partial, failed;
  };
  const std::string blocked = "[monitor-freshness-failure:network_region_blocked]";
  const std::vector<Case> cases = {
      {{"", "", ""}, false, "complete", "", 3, 0, 0},
      {{"", "", "boom"}, false, "degraded", "", 2, 0, 1},
      {{"", blocked}, true, "degraded", "network_region_blocked", 1, 1, 0},
      {{blocked}, true, "failed", "network_region_blocked", 0, 1, 0},
      {{"x", "y"}, false, "failed", "", 0, 0, 2},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    RunTestMonitor m;
    m.config.Targets.clear();
    std::map<std::string, std::string> errorOf;
    for (std::size_t t = 0; t < c.errors.size(); ++t) {
      m.config.Targets.push_back(StoreTarget("s" + std::to_string(t)));
      errorOf[m.config.Targets.back().DomainID] = c.errors[t];
    }
    m.write();
    RunTestCollector collector;
    if (c.seeded) {
      ASSERT_EQ(runTestRun(m, &collector, kRunAt - 24h).Status, "complete");
    }
    collector.answer = [&](const MonitorTarget& t) {
      RunTestAnswer a;
      a.error = errorOf[t.DomainID];
      return a;
    };
    auto r = runTestRun(m, &collector);
    EXPECT_EQ(r.Status, c.status) << "case " << i;
    EXPECT_EQ(r.Reason, c.reason) << "case " << i;
    EXPECT_EQ(r.Complete, c.complete) << "case " << i;
    EXPECT_EQ(r.Partial, c.partial) << "case " << i;
    EXPECT_EQ(r.Failed, c.failed) << "case " << i;
  }
}

TEST(MonitorRun, LockConfigurationAndCancellation) {
  RunTestMonitor m;
  m.config.Targets.clear();
  for (int i = 0; i < 4; ++i) m.config.Targets.push_back(StoreTarget("s" + std::to_string(i)));
  m.write();
  RunTestCollector collector;

  {
    auto release = acquireMonitorLock(m.tmp.str() + "/.monitor-run.lock");
    ASSERT_TRUE(release);
    auto refused = RunMonitor(ctx::Context::Background(), m.path, kRunAt, &collector);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "monitor run is already active");
    EXPECT_EQ(errors::ExitCode(refused.error()), 30);
    (*release)();
  }
  EXPECT_EQ(collector.calls.load(), 0);

  // A lock left by a process that is gone is taken over; one whose holder
  // lives (this process, started before the lock) keeps the run out.
  auto plant = [&](std::int64_t pid) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    objectstore::LockMetadata meta;
    meta.SchemaVersion = std::string(objectstore::kLockSchemaVersion);
    meta.LockID = "0123456789abcdef0123456789abcdef";
    meta.Owner = "competitor-analysis-monitor";
    meta.Hostname = host;
    meta.PID = pid;
    meta.CreatedAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    std::ofstream(m.tmp.str() + "/.monitor-run.lock") << objectstore::MarshalLockMetadata(meta).value();
  };
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  plant(child);
  EXPECT_TRUE(RunMonitor(ctx::Context::Background(), m.path, kRunAt, &collector));
  EXPECT_FALSE(fs::exists(m.tmp.path() / ".monitor-run.lock"));
  plant(::getpid());
  auto live = RunMonitor(ctx::Context::Background(), m.path, kRunAt, &collector);
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().Text(), "monitor run is already active");
  fs::remove(m.tmp.path() / ".monitor-run.lock");
  collector.calls = 0;

  // Cancelled while three collect and one waits: every target fails, the
  // waiting one before any decision, and the run still answers.
  std::stop_source stop;
  collector.holdUntilStop = true;
  collector.answer = [](const MonitorTarget&) { return RunTestAnswer{.error = "context canceled"}; };
  std::thread canceller([&] {
    while (collector.gauge.active() < 3) std::this_thread::sleep_for(1ms);
    stop.request_stop();
  });
  auto r = runTestRun(m, &collector, kRunAt, ctx::Context::Background().WithStopToken(stop.get_token()));
  canceller.join();
  EXPECT_EQ(collector.calls.load(), 3);
  EXPECT_EQ(r.Failed, 4);
  EXPECT_EQ(r.Status, "failed");
  int undecided = 0;
  for (const auto& t : r.Targets) {
    if (t.Decision.empty()) {
      ++undecided;
      EXPECT_EQ(t.Error, "context canceled");
    }
  }
  EXPECT_EQ(undecided, 1) << MonitorRunReceiptJSON(r).dump();

  // An invalid configuration fails before the lock is taken.
  for (auto& t : m.config.Targets) t.Enabled = false;
  std::ofstream(m.path) << competitorJSONBytes(MonitorConfigJSON(m.config));
  auto invalid = RunMonitor(ctx::Context::Background(), m.path, kRunAt, &collector);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Text(), "monitor config \"" + m.path + "\" is not a valid monitor configuration: monitor "
                                    "config contains no enabled targets");
  EXPECT_FALSE(fs::exists(m.tmp.path() / ".monitor-run.lock"));
}

// A collector as the live one works: it stores the tool's reply in the raw
// directory and builds the snapshot from it.
class RunTestReplyCollector : public MonitorCollector {
 public:
  std::expected<MonitorCollectResult, errors::Error> CollectMonitorTarget(const ctx::Context&,
                                                                          const MonitorTarget& target,
                                                                          const std::string& rawDir,
                                                                          MonitorTime capturedAt) override {
    auto date = FrozenShopProductDate(capturedAt);
    if (!date) return std::unexpected(date.error());
    const std::string reply = nlohmann::json{
        {"success", true},
        {"data",
         {{"recordCount", 1},
          {"data",
           {{{"id", "1600123456789"}, {"prodName", "Folding chair"}, {"priceRange", "$3.20-$4.10"},
             {"totalImpsCnt", 1520}, {"totalClkCnt", 61}, {"crtOrd", 4}}}}}}}.dump();
    std::ofstream(rawDir + "/shop_product.json") << reply;
    StoreMonitorSnapshotInput input;
    input.top5_reply = reply;
    input.target_date = *date;
    input.product_date = *date;
    auto built = target.Type == "product" ? BuildProductMonitorSnapshot(target, capturedAt, reply, "", *date, *date)
                                          : BuildStoreMonitorSnapshot(target, capturedAt, input);
    if (!built) return std::unexpected(built.error());
    return MonitorCollectResult{std::make_shared<MonitorSnapshot>(std::move(*built))};
  }
};

TEST(MonitorRun, EndToEndSnapshotsDashboardsAndSameDayRerun) {
  RunTestMonitor m;
  const MonitorTarget store = StoreTarget("acme");
  const MonitorTarget product = ProductTarget("1600123456789");
  m.write({store, product});
  RunTestReplyCollector collector;

  auto first = runTestRun(m, &collector);
  EXPECT_EQ(first.Status, "complete") << MonitorRunReceiptJSON(first).dump();
  ASSERT_EQ(first.Targets.size(), 2u);
  for (const auto& t : first.Targets) {
    EXPECT_EQ(t.Decision, "cold_start");
    EXPECT_TRUE(t.Collected);
    EXPECT_TRUE(fs::exists(t.SnapshotPath));
    std::ifstream page(t.DashboardPath);
    const std::string html{std::istreambuf_iterator<char>(page), {}};
    // The page carries the snapshot it was drawn from.
    EXPECT_NE(html.find("\"snapshot_id\":\"20260914T100502\""), std::string::npos) << t.DashboardPath;
  }

  // Later the same day the tools answer the same business day.
  auto rerun = runTestRun(m, &collector, kRunAt + 3h);
  EXPECT_EQ(rerun.Status, "complete") << MonitorRunReceiptJSON(rerun).dump();
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& t = rerun.Targets[i];
    EXPECT_EQ(t.Decision, "no_new_business_date");
    EXPECT_FALSE(t.Collected);
    EXPECT_EQ(t.SnapshotPath, first.Targets[i].SnapshotPath);
  }
  EXPECT_EQ(m.snapshots(store).size(), 1u);
  EXPECT_EQ(m.snapshots(product).size(), 1u);
  EXPECT_EQ(m.raw(product), std::vector<std::string>{"20260914T100502"});
  std::ifstream page(rerun.Targets[1].DashboardPath);
  const std::string html{std::istreambuf_iterator<char>(page), {}};
  EXPECT_NE(html.find("Folding chair"), std::string::npos);
  EXPECT_NE(html.find("\"no_new_business_date\":true"), std::string::npos);
  EXPECT_EQ(MonitorRunReceiptJSON(rerun)["targets"][1]["decision"], "no_new_business_date");
}

TEST(MonitorRun, LegacyOnlyHistoryGoesToTheMigration) {
  RunTestMonitor m;
  const MonitorTarget product = ProductTarget("1600123456789");
  m.write({product});
  const fs::path snapshots = fs::path(monitorTargetDir(m.tmp.str(), product)) / "snapshots";
  fs::create_directories(snapshots);
  std::ofstream(snapshots / "20260913T100000.json")
      << R"({"schema_version": "product-snapshot/v4", "product_id": "1600123456789",)"
      << R"( "captured_at": "2026-09-13T10:00:00+08:00"})";
  RunTestReplyCollector collector;
  auto r = runTestRun(m, &collector);
  ASSERT_EQ(r.Targets.size(), 1u);
  const auto& t = r.Targets[0];
  ASSERT_FALSE(t.Warnings.empty());
  EXPECT_EQ(t.Warnings[0], "snapshot_invalid:20260913T100000.json");
  EXPECT_NE(std::find(t.Warnings.begin(), t.Warnings.end(), "history_recollection:frozen_t_minus_2_single_day"),
            t.Warnings.end());
  EXPECT_EQ(t.Decision, "history_recollection") << MonitorTargetReceiptJSON(t).dump();
  EXPECT_TRUE(t.Migration.has_value());
}

}  // namespace
}  // namespace sellbox::competitoranalysis
