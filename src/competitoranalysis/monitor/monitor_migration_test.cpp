// Tests of the one-time rebuild of a legacy-only history, for one store target in a temp root at a fixed now
// whose business day is 2026-09-12; the fixture writes legacy snapshots, raw replies and a dashboard. They pin the
// days asked for, resuming from staging, that failures keep the legacy history, and that a child killed at each
// publish step leaves a publish the next run finishes or undoes.
#include "competitoranalysis/monitor/monitor_migration.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "competitoranalysis/monitor/monitor_dashboard.hpp"
#include "competitoranalysis/monitor/monitor_history.hpp"
#include "competitoranalysis/monitor/monitor_test_fixture.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::competitoranalysis {
namespace migration_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using std::chrono::hours;

// 2026-09-14 10:05:02 in China Standard Time: the current business day is
// 2026-09-12.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1789351502));
constexpr const char* kToday = "2026-09-12";

void writeText(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A current-schema snapshot of `day` as a collector gives it.
MonitorSnapshotPtr collected(const std::string& day) {
  return std::make_shared<json>(json{
      {"schema_version", "store-snapshot/v4"},
      {"domain", "shop1.en.veltrix.com"},
      {"data_dates", {{"business", day}, {"product", day}}},
      {"grains", {{"business", "1d"}, {"product", "day"}, {"buyer_profile", "30d"}}},
      {"business_index", {{"stat_window", "1d"}, {"uv_detail", {{"daily_value", 5}, {"data_date", day}}}}},
      {"buyer_profile", {{"nd", "30d"}, {"country", {{{"code", "US"}, {"name", "美国"}, {"share", 40}}}}}},
      {"field_status", {{"business_index", "success_with_data"}}}});
}

// Answers the current day only.
class PlainCollector : public MonitorCollector {
 public:
  int calls = 0;
  std::expected<MonitorCollectResult, errors::Error> CollectMonitorTarget(const ctx::Context&, const MonitorTarget&,
                                                                          const std::string& raw_dir,
                                                                          MonitorTime) override {
    ++calls;
    writeText(fs::path(raw_dir) / "supplier.json", "{}");
    return MonitorCollectResult{collected(kToday)};
  }
};

// Answers each asked day from a table: a snapshot, a status, or an error.
class HistoryCollector : public MonitorCollector, public MonitorHistoryCollector {
 public:
  std::map<std::string, std::string> answers;  // day -> "ok", "partial", "wrong_date" or an error text
  std::vector<std::vector<std::string>> asked;
  std::string failure;
  std::expected<MonitorCollectResult, errors::Error> CollectMonitorTarget(const ctx::Context&, const MonitorTarget&,
                                                                          const std::string&, MonitorTime) override {
    return std::unexpected(errors::New("not used"));
  }
  std::expected<MonitorHistoryCollectResult, errors::Error> CollectMonitorHistory(
      const ctx::Context&, const MonitorTarget&, const std::string& raw_root,
      const std::vector<MonitorHistoryDate>& dates) override {
    if (!failure.empty()) return std::unexpected(errors::New(failure));
    asked.emplace_back();
    MonitorHistoryCollectResult out;
    writeText(fs::path(raw_root) / "shared" / "supplier.json", "{}");
    for (const MonitorHistoryDate& d : dates) {
      asked.back().push_back(d.DataDate);
      const std::string answer = answers.count(d.DataDate) ? answers[d.DataDate] : "no";
      writeText(fs::path(raw_root) / d.DataDate / "top5.json", "{}");
      MonitorHistoryEntry e{d.DataDate, d.CapturedAt, nullptr, "", ""};
      if (answer == "ok" || answer == "partial") {
        e.Snapshot = collected(d.DataDate);
        e.Status = answer == "partial" ? " partial " : "success";
      } else if (answer == "wrong_date") {
        e.Snapshot = collected("2026-01-01");
      } else if (answer != "no") {
        e.Error = answer;
      }
      out.Entries.push_back(std::move(e));
    }
    return out;
  }
};

class MonitorMigration : public ::testing::Test {
 protected:
  strutil::ScopedTempDir root{"monitor-migration"};
  MonitorConfig config = monitortest::Config();
  MonitorTarget target = monitortest::StoreTarget("shop1");
  fs::path dir = fs::path(monitorTargetDir(root.str(), target));
  fs::path dashboard = dir / monitorDashboardFileName(target);

  // Legacy captures `days_before` days before now (so their business days
  // lie that many days before the current one).
  void writeLegacy(const std::vector<int>& days_before) {
    for (int d : days_before) {
      const MonitorTime at = kNow - hours(24 * d);
      json legacy{{"schema_version", "store-snapshot/v2"},
                  {"domain", target.Domain},
                  {"captured_at", formatMonitorRFC3339(at)}};
      writeText(dir / "snapshots" / ("legacy-" + formatMonitorSnapshotTime(at) + ".json"), legacy.dump());
    }
    writeText(dir / "raw" / "old" / "reply.json", "legacy raw");
    writeText(dashboard, "legacy dashboard");
  }

  std::vector<MonitorSnapshotFile> legacy() {
    return loadMonitorSnapshots(ctx::Context::Background(), (dir / "snapshots").string(), target).legacy;
  }

  MonitorTargetReceipt migrate(MonitorCollector* collector) {
    MonitorTargetReceipt r = newMonitorTargetReceipt(target);
    runMonitorHistoryMigration(ctx::Context::Background(), dir.string(), dashboard.string(), kNow, collector, config,
                               target, legacy(), r);
    return r;
  }

  // Every name under `sub` of the target directory, sorted.
  std::set<std::string> entries(const fs::path& sub) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / sub, ec)) out.insert(e.path().filename().string());
    return out;
  }

  void expectLegacyInPlace(std::size_t legacy_files) {
    EXPECT_EQ(entries("snapshots").size(), legacy_files);
    EXPECT_EQ(strutil::ReadTestFile(dir / "raw" / "old" / "reply.json"), "legacy raw");
    EXPECT_EQ(strutil::ReadTestFile(dashboard), "legacy dashboard");
  }

  void expectPublished(std::size_t legacy_files) {
    EXPECT_FALSE(fs::exists(dir / ".migration"));
    EXPECT_NE(strutil::ReadTestFile(dashboard), "legacy dashboard");
    auto loaded = loadMonitorSnapshots(ctx::Context::Background(), (dir / "snapshots").string(), target);
    EXPECT_FALSE(loaded.current.empty());
    EXPECT_TRUE(loaded.warnings.empty());
    // The replaced history is archived whole, never deleted.
    EXPECT_EQ(entries("legacy-history/snapshots").size(), legacy_files);
    EXPECT_EQ(strutil::ReadTestFile(dir / "legacy-history" / "raw" / "old" / "reply.json"), "legacy raw");
    EXPECT_EQ(strutil::ReadTestFile(dir / "legacy-history" / "dashboard.html"), "legacy dashboard");
  }
};

TEST_F(MonitorMigration, BusinessDaysOfTheLegacyHistory) {
  std::vector<MonitorSnapshotFile> files;
  auto add = [&](MonitorTime at) { files.push_back({"x", at, std::make_shared<json>()}); };
  for (int d = 1; d <= 10; ++d) add(kNow - hours(24 * d));
  add(kNow - hours(24 * 3) - hours(1));  // an earlier capture of a day already present
  add(kNow + hours(48));                 // after now: ignored
  auto dates = monitorHistoryDates(files, kNow);
  ASSERT_TRUE(dates.has_value());
  ASSERT_EQ(dates->size(), 7u);
  EXPECT_EQ(dates->front().DataDate, "2026-09-06");
  EXPECT_EQ(dates->back().DataDate, kToday);
  EXPECT_TRUE(dates->back().Current);
  EXPECT_EQ(dates->back().CapturedAt, kNow);
  EXPECT_EQ((*dates)[3].DataDate, "2026-09-09");
  EXPECT_EQ((*dates)[3].CapturedAt, kNow - hours(24 * 3));  // the later capture names the day
}

TEST_F(MonitorMigration, PlainCollectorGivesTheCurrentBaselineOnly) {
  writeLegacy({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  PlainCollector collector;
  MonitorTargetReceipt r = migrate(&collector);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Status, "complete");
  EXPECT_EQ(r.Decision, "history_recollection");
  ASSERT_TRUE(r.Migration.has_value());
  EXPECT_EQ(r.Migration->Status, "complete_with_gaps");
  EXPECT_EQ(r.Migration->CandidateDateCount, 7);
  EXPECT_EQ(r.Migration->RecoveredDateCount, 1);
  EXPECT_EQ(r.Migration->UnrecoverableDateCount, 6);
  EXPECT_EQ(r.Migration->CurrentBaseline, "success");
  EXPECT_EQ(collector.calls, 1);
  EXPECT_EQ(r.Warnings.front(), "history_recollection_collector_unavailable:current_baseline_only");
  EXPECT_EQ(r.Warnings.back(), "history_date_unrecoverable:2026-09-11:no_result");
  EXPECT_TRUE(r.Collected);
  EXPECT_EQ(r.SnapshotPath, (dir / "snapshots" / (formatMonitorSnapshotTime(kNow) + ".json")).string());
  expectPublished(10);
  EXPECT_EQ(entries("raw"), std::set<std::string>{kToday});
}

TEST_F(MonitorMigration, ResumesFromItsStagingArea) {
  writeLegacy({1, 2, 3});  // business days 09-09 .. 09-11, then today
  HistoryCollector collector;
  collector.answers = {{"2026-09-09", "ok"}, {"2026-09-10", "no stock data"}, {"2026-09-11", "partial"},
                       {kToday, "wrong_date"}};
  MonitorTargetReceipt first = migrate(&collector);
  EXPECT_EQ(first.Status, "failed");
  EXPECT_EQ(first.Error, "current single-day baseline was not recovered; legacy dashboard was preserved");
  EXPECT_EQ(first.Migration->Status, "failed");
  expectLegacyInPlace(3);

  // The next run asks only for the current day and for a day whose staged
  // file no longer passes (here a link in its place): the other recovered
  // day is reused, the unrecoverable one is not asked again.
  const fs::path staged = dir / ".migration" / "snapshots" / (formatMonitorSnapshotTime(kNow - hours(24)) + ".json");
  ASSERT_TRUE(fs::exists(staged));
  fs::rename(staged, dir / "elsewhere.json");
  fs::create_symlink(dir / "elsewhere.json", staged);
  collector.answers[kToday] = "ok";
  collector.answers["2026-09-09"] = "would be asked again";
  MonitorTargetReceipt second = migrate(&collector);
  EXPECT_EQ(second.Error, "");
  ASSERT_EQ(collector.asked.size(), 2u);
  EXPECT_EQ(collector.asked[1], (std::vector<std::string>{"2026-09-11", kToday}));
  EXPECT_EQ(second.Migration->Status, "complete_with_gaps");
  EXPECT_EQ(second.Migration->RecoveredDateCount, 2);
  EXPECT_EQ(second.Migration->PartialDateCount, 1);
  EXPECT_EQ(second.Warnings, std::vector<std::string>{"history_date_unrecoverable:2026-09-10:no stock data"});
  expectPublished(3);
  EXPECT_EQ(entries("raw"), (std::set<std::string>{"2026-09-09", "2026-09-11", kToday, "shared"}));

  // Past store days keep their business index but no buyer profile; the
  // current day keeps its live one.
  auto history = loadMonitorSnapshots(ctx::Context::Background(), (dir / "snapshots").string(), target).current;
  ASSERT_EQ(history.size(), 3u);
  const json& past = *history.front().Value;
  EXPECT_EQ(past["business_index"]["uv_detail"]["daily_value"], 5);
  EXPECT_EQ(past["buyer_profile"]["country"], json::array());
  EXPECT_EQ(past["field_status"]["buyer_profile.shop_keyword"], "not_backfilled");
  EXPECT_EQ(past["snapshot_id"], fs::path(history.front().Path).stem().string());
  EXPECT_EQ((*history.back().Value)["buyer_profile"]["country"].size(), 1u);
}

TEST_F(MonitorMigration, FailuresLeaveTheLegacyHistory) {
  writeLegacy({1, 2});
  // A collector failure keeps the migration running, with its reason.
  HistoryCollector collector;
  collector.failure = "upstream [MONITOR-FRESHNESS-FAILURE:LIVE_DATA_UNAVAILABLE]";
  MonitorTargetReceipt r = migrate(&collector);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Migration->Status, "running");
  EXPECT_EQ(r.Reason, "live_data_unavailable");
  EXPECT_EQ(r.Error, collector.failure);
  MonitorTargetReceipt none = migrate(nullptr);
  EXPECT_EQ(none.Error, "monitor collector is unavailable");
  expectLegacyInPlace(2);

  // A state file of another target discards the whole staging area.
  writeText(dir / ".migration" / "migration.json",
            R"({"schema_version": "monitor-history-migration/v1", "target_key": "store:other", "entries": {}})");
  writeText(dir / ".migration" / "snapshots" / "stray.json", "{}");
  collector.failure.clear();
  collector.answers = {{kToday, "ok"}};
  MonitorTargetReceipt ok = migrate(&collector);
  EXPECT_EQ(ok.Status, "complete");
  expectPublished(2);
}

// The child process stops dead at the n-th publish step.
int gKillAtStep = 0;
int gStepsSeen = 0;
void killAtStep(std::string_view) {
  if (++gStepsSeen == gKillAtStep) ::raise(SIGKILL);
}

TEST_F(MonitorMigration, KilledMidPublishIsFinishedOrUndone) {
  // Steps: three backups, three swaps, the commit marker, the archive.
  for (int step = 1; step <= 8; ++step) {
    SCOPED_TRACE(step);
    fs::remove_all(dir);
    writeLegacy({1, 2});
    PlainCollector collector;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      gKillAtStep = step;
      monitorMigrationPublishStepHook = killAtStep;
      (void)migrate(&collector);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    ASSERT_TRUE(recoverInterruptedMonitorMigrationPublish(dir.string(), dashboard.string()).has_value());
    if (step < 7) {
      expectLegacyInPlace(2);  // undone; the next run migrates again
      EXPECT_EQ(migrate(&collector).Status, "complete");
    }
    expectPublished(2);
  }
}

}  // namespace migration_test
}  // namespace sellbox::competitoranalysis
