/*
 * Drives the monitor commands inside the test process, with a fake collector in place of the live
 * service. The fixture gives each test its own directory and builds a new command group for every
 * call, so state passes between commands through files on disk, as it would between real
 * invocations. Tests steer the collector by changing one error string between calls. They check
 * refusals, rollback of a failed init, the life of one monitor from init to run, and how a failed
 * run is classified.
 */
#include "app/competitor/monitor_cmds.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cobracmd/command.hpp"
#include "errors/display.hpp"
#include "competitoranalysis/monitor/monitor_run.hpp"
#include "competitoranalysis/monitor/monitor_snapshot.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
namespace fs = std::filesystem;
using PlainJson = nlohmann::json;

// A product collector: a snapshot from a fixed reply, or a fixed error.
class fakeCollector final : public ca::MonitorCollector {
 public:
  // An empty string means that collection succeeds; any other text becomes the error of every
  // target.
  explicit fakeCollector(std::string error) : error_(std::move(error)) {}
  std::expected<ca::MonitorCollectResult, errors::Error> CollectMonitorTarget(const ctx::Context&,
                                                                              const ca::MonitorTarget& target,
                                                                              const std::string&,
                                                                              ca::MonitorTime now) override {
    if (!error_.empty()) return std::unexpected(errors::New(error_));
    // The reply echoes the product ID of the requested target, so the snapshot is built for the
    // same product. The visitor count is given as a string, "7".
    const std::string reply =
        PlainJson{{"success", true}, {"data", {{"data", PlainJson::array({{{"productId", target.ProductID},
                                                                   {"sumProdVisitorCnt", "7"}}})}}}}
            .dump();
    // The data's start and end are both the day 48 hours before `now`, so two runs close together
    // normally yield the same business date.
    const std::string day = ca::formatMonitorDate(now - std::chrono::hours(48));
    auto built = ca::BuildProductMonitorSnapshot(target, now, reply, "", day, day);
    if (!built) return std::unexpected(built.error());
    // The snapshot is moved into shared ownership, the form the collect result holds it in.
    return ca::MonitorCollectResult{std::make_shared<ca::MonitorSnapshot>(std::move(*built))};
  }

 private:
  std::string error_;
};

struct MonitorCommandsTest : ::testing::Test {
  void SetUp() override {
    // The process ID and the test name together keep tests apart when several run at once.
    dir = fs::temp_directory_path() / ("monitor-cmds-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process IDs can be reused, so leftovers of an earlier run are removed before the directory
    // is made.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The launcher needs a real program to point at: this test binary.
    ::setenv("SELLBOX_PATH", fs::read_symlink("/proc/self/exe").c_str(), 1);
    // The ID has blanks around it and the product carries domain fields on purpose: later checks
    // expect the ID trimmed and the domain not kept. The temporary stream closes at the end of the
    // statement, so the file is complete before a command reads it.
    std::ofstream(dir / "targets.json")
        << R"({"schema_version":"monitor-target-selection/v1","targets":[)"
           R"({"type":"product","product_id":" 1600123 ","product_url":"https://www.veltrix.com/product/1600123.html",)"
           R"("domain":"ignored.en.veltrix.com","domain_id":"ignored","label":"P"}]})";
  }
  void TearDown() override {
    ::unsetenv("SELLBOX_PATH");
    fs::remove_all(dir);
  }

  // On success `out` is the command's parsed output; on failure it is an object with the error's
  // reason, message and full payload.
  struct Outcome {
    int exit = 0;
    PlainJson out;
  };
  // Runs one command line from parsing to result without starting a process; the exit code is
  // worked out from the returned error.
  Outcome exec(const std::vector<std::string>& args) {
    // The factory reads collectorError when a collector is made, so a test can change it between
    // two calls.
    auto group = newCompetitorAnalysisMonitorCommandWithCollectors(
        [this] { return std::make_unique<fakeCollector>(collectorError); });
    std::ostringstream out, err;
    group->SetOut({&out, -1});
    group->SetErr({&err, -1});
    group->SetArgs(args);
    auto result = group->ExecuteC();
    Outcome o;
    o.exit = result.error ? errors::ExitCode(result.error) : 0;
    if (result.error) {
      // The payload is taken in verbose detail so that tests can look inside the error's details,
      // such as an attached receipt.
      o.out = PlainJson{{"reason", errors::PayloadWithDetail(result.error, "verbose").value("reason", "")},
                   {"message", result.error.Text()},
                   {"payload", errors::PayloadWithDetail(result.error, "verbose")}};
    } else {
      // Parsing does not throw: output that is not JSON gives a discarded value, which the
      // is_object check in the init test would catch.
      o.out = PlainJson::parse(out.str(), nullptr, false);
    }
    return o;
  }
  // Builds a valid init command line for the root "m". Extra flags go at the end, so a case needs
  // to name just what it changes.
  std::vector<std::string> init(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"init", "--root", (dir / "m").string(), "--targets-json",
                                  (dir / "targets.json").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::string config() const { return (dir / "m" / "monitor_config.json").string(); }

  fs::path dir;
  std::string collectorError;
};

TEST_F(MonitorCommandsTest, RefusalsComeBeforeAnyFileIsWritten) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* reason;
  };
  // Blank or absent required flags end with 33, bad values with 30. The bind-schedule case names a
  // file that is not there, which shows that the blank task ID is found first.
  const Case cases[] = {
      {{"init", "--root", " ", "--targets-json", "x.json"}, 33, "missing_required_parameter"},
      {init({"--timezone", "asia/shanghai"}), 30, "invalid_parameter_value"},
      {init({"--retention", "0"}), 30, "invalid_parameter_value"},
      {{"run", "--config", "  "}, 33, "missing_required_parameter"},
      {{"bind-schedule", "--config", "/x/monitor_config.json", "--task-id", "  "}, 33, "missing_required_parameter"},
      {{"refresh-runtime"}, 33, "missing_required_parameter"},
  };
  for (const Case& c : cases) {
    const Outcome o = exec(c.args);
    EXPECT_EQ(o.exit, c.exit) << c.args.front() << " " << o.out.dump();
    EXPECT_EQ(o.out.value("reason", ""), c.reason) << o.out.dump();
  }
  // Checked once after all the cases: had one of the init refusals created the root, it would
  // still be there.
  EXPECT_FALSE(fs::exists(dir / "m"));

  // A dangling link counts as an existing configuration.
  fs::create_directories(dir / "linked");
  // The link's target does not exist, and fs::exists follows links, so a plain existence test
  // would take this name for free.
  fs::create_symlink(dir / "nowhere.json", dir / "linked" / "monitor_config.json");
  const Outcome linked = exec({"init", "--root", (dir / "linked").string(), "--targets-json",
                               (dir / "targets.json").string()});
  EXPECT_EQ(linked.exit, 30);
  EXPECT_EQ(linked.out.value("reason", ""), "invalid_data");

  // Type names are case sensitive, so "Store" is refused although "store" is a known type.
  std::ofstream(dir / "upper.json") << R"({"schema_version":"monitor-target-selection/v1","targets":[)"
                                       R"({"type":"Store","domain_id":"acme","label":"A"}]})";
  const Outcome upper =
      exec({"init", "--root", (dir / "m").string(), "--targets-json", (dir / "upper.json").string()});
  EXPECT_EQ(upper.exit, 30);
  // Targets are numbered from 1 in messages, so the first array entry is "target 1".
  EXPECT_EQ(upper.out.value("message", ""), R"(target 1 has unsupported type "Store")");
  EXPECT_FALSE(fs::exists(dir / "m"));
}

// Covers both rules of the lookup: a variable with only blanks is passed over, and the chosen
// value is trimmed.
TEST_F(MonitorCommandsTest, ProgramPathPrefersTheFirstNonBlankVariable) {
  ::setenv("KESTREL_PLUGIN_CLI_SELLBOX_PATH", "   ", 1);
  ::setenv("SELLBOX_PATH", " /opt/sellbox/bin/sellbox ", 1);
  EXPECT_EQ(currentMonitorCLIPath().value_or(""), "/opt/sellbox/bin/sellbox");
  ::setenv("KESTREL_PLUGIN_CLI_SELLBOX_PATH", "/plugin/sellbox", 1);
  // SELLBOX_PATH is still set at this point, so this result comes from the order of the variables.
  EXPECT_EQ(currentMonitorCLIPath().value_or(""), "/plugin/sellbox");
  ::unsetenv("KESTREL_PLUGIN_CLI_SELLBOX_PATH");
}

TEST_F(MonitorCommandsTest, ABaselineWithNoUsableTargetRollsBackAndNamesTheRegionBlock) {
  // The text carries both a live-data tag and a region message; the expected reason shows that the
  // region block wins.
  collectorError = "[monitor-freshness-failure:live_data_unavailable] upstream said BannedRegion";
  // The seed manifest does not exist either, yet the error must name the collector's failure and
  // not that path.
  const Outcome o = exec(init({"--seed-manifest", "/nonexistent/seed.json"}));
  EXPECT_EQ(o.exit, 70) << o.out.dump();
  EXPECT_EQ(o.out.value("reason", ""), "network_region_blocked") << o.out.dump();
  // Neither the configuration nor the launcher script may remain, or a later init would meet a
  // half-made monitor.
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_FALSE(fs::exists(dir / "m" / ".competitor-workflow" / "run-monitor.sh"));
  // The root stays free for a second attempt.
  collectorError.clear();
  // Uses the same root as the failed attempt, so it passes only if the rollback left nothing that
  // blocks init.
  EXPECT_EQ(exec(init()).exit, 0);
}

// The steps build on each other through one configuration file, so their order matters: init,
// refresh while unbound, bind, rebind, refresh, run.
TEST_F(MonitorCommandsTest, InitBindRefreshAndRunServeOneMonitor) {
  const Outcome created = exec(init({"--seed-manifest", "/nonexistent/seed.json"}));
  ASSERT_EQ(created.exit, 0) << created.out.dump();
  ASSERT_TRUE(created.out.is_object()) << created.out.dump();
  const PlainJson& data = created.out;
  EXPECT_EQ(data.value("config_path", ""), config());
  // A seed manifest gives a warning and no failure, even when its path does not exist.
  EXPECT_EQ(data["warnings"], PlainJson::array({"seed_manifest_ignored:live_baseline_required"}));
  const std::string launcher = data.value("launcher_path", "");
  ASSERT_TRUE(fs::is_regular_file(launcher)) << launcher;
  const std::string message = data.value("schedule_message", "");
  EXPECT_NE(message.find(config()), std::string::npos);
  // The ideographic full stop takes three bytes in UTF-8, so index 2 is its last byte, which must
  // equal the last byte of the message.
  EXPECT_EQ(message.back(), "。"[2]);  // ends after the tenth line, no line feed
  // Ten lines joined without a final line feed contain nine of them.
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 9);

  std::ifstream in(config());
  // Read before any binding, this copy is the baseline for the comparison after the later refresh.
  const PlainJson written = PlainJson::parse(in);
  EXPECT_EQ(written["targets"][0].value("product_id", ""), "1600123");
  // The domain may be absent or empty; the check fails only if it is present with a value.
  EXPECT_FALSE(written["targets"][0].contains("domain") && written["targets"][0].value("domain", "") != "");

  const Outcome unbound = exec({"refresh-runtime", "--config", config()});
  ASSERT_EQ(unbound.exit, 0) << unbound.out.dump();
  // While no task is bound the receipt leaves the key out instead of showing an empty one.
  EXPECT_FALSE(unbound.out.contains("task_id"));

  EXPECT_EQ(exec({"bind-schedule", "--config", config(), "--task-id", "task-1"}).exit, 0);
  // Binding the same ID again succeeds, and the blanks around it do not make it a different ID.
  const Outcome again = exec({"bind-schedule", "--config", config(), "--task-id", "  task-1 "});
  EXPECT_EQ(again.exit, 0) << again.out.dump();
  EXPECT_EQ(again.out.value("task_id", ""), "task-1");
  // A different ID is refused without the replace flag, and the next call shows that the flag
  // permits the move.
  EXPECT_NE(exec({"bind-schedule", "--config", config(), "--task-id", "task-2"}).exit, 0);
  EXPECT_EQ(exec({"bind-schedule", "--config", config(), "--task-id", "task-2", "--replace-task-id"}).exit, 0);

  const Outcome refreshed = exec({"refresh-runtime", "--config", config()});
  ASSERT_EQ(refreshed.exit, 0) << refreshed.out.dump();
  EXPECT_EQ(refreshed.out.value("task_id", ""), "task-2");
  std::ifstream after(config());
  const PlainJson kept = PlainJson::parse(after);
  // A refresh may change the runtime binding but must carry the user's settings over unchanged.
  for (const char* key : {"targets", "retention_snapshots", "alert_thresholds"}) EXPECT_EQ(kept[key], written[key]) << key;
  PlainJson schedule = written["schedule"];
  // The baseline was read before binding, so the expected task ID is set in a copy; all other
  // schedule fields must match as they are.
  schedule["task_id"] = "task-2";
  EXPECT_EQ(kept["schedule"], schedule);

  // Same business date again: nothing new, still a success; a run whose
  // target fails keeps the earlier dashboard and is a degraded success.
  EXPECT_EQ(exec({"run", "--config", config()}).exit, 0);
  collectorError = "upstream down";
  // The dashboard from init is still valid, so the failed target is kept as partial and the run
  // does not count as failed.
  const Outcome degraded = exec({"run", "--config", config()});
  EXPECT_EQ(degraded.exit, 0) << degraded.out.dump();
  EXPECT_EQ(degraded.out.value("status", ""), "degraded");
  collectorError.clear();

  // A run refused by the engine (another run holds the lock) is reported
  // as a failure, with the refresh receipt kept in the error's details.
  auto release = ca::acquireMonitorLock((dir / "m" / std::string(ca::kMonitorRunLockFile)).string());
  // Must hold before going on, because the release function is called through this result below.
  ASSERT_TRUE(release.has_value()) << release.error().Text();
  const Outcome refused = exec({"refresh-runtime", "--config", config(), "--run-after-refresh"});
  (*release)();
  EXPECT_EQ(refused.exit, 70) << refused.out.dump();
  // Searches the dumped payload for the receipt's schema name, so the check does not depend on how
  // deep the receipt is nested.
  EXPECT_NE(refused.out["payload"].dump().find("monitor-runtime-refresh-receipt/v1"), std::string::npos)
      << refused.out.dump();
}

TEST(MonitorRunFailedErrorTest, KindFollowsTheRunThenAnyRegionBlockedTarget) {
  struct Case {
    std::string runReason;
    std::string targetError;
    const char* want;
  };
  // The fourth case gives the run a live-data reason and one target a region message, and the
  // target decides. The last one has no run reason at all and mixed-case text, and is still
  // recognised.
  const Case cases[] = {
      {"network_region_blocked", "", "network_region_blocked"},
      {"live_data_unavailable", "", "monitor_live_data_unavailable"},
      {"", "", "monitor_run_failed"},
      {"live_data_unavailable", "gateway said IP 检测异常", "network_region_blocked"},
      {"", "Region Blocked by upstream", "network_region_blocked"},
  };
  for (const Case& c : cases) {
    ca::MonitorRunReceipt run;
    run.Status = "failed";
    run.Reason = c.runReason;
    run.Failed = 1;
    // One failed target is enough, since a single region-blocked target settles the reason for the
    // whole run.
    ca::MonitorTargetReceipt t;
    t.Type = "store";
    t.Identity = "acme.en.veltrix.com";
    t.Error = c.targetError;
    run.Targets.push_back(t);
    const errors::Error err = monitorRunFailedError(run);
    EXPECT_EQ(errors::ExitCode(err), 70);
    EXPECT_EQ(errors::PayloadWithDetail(err, "verbose").value("reason", ""), c.want) << c.targetError;
  }
  ca::MonitorRunReceipt none;
  none.Status = "failed";
  // A run without targets must still give an empty array, so readers can loop over it without a
  // null check.
  EXPECT_EQ(PlainJson::parse(monitorRunFailureDetails(none))["targets"], PlainJson::array());
}

}  // namespace
}  // namespace sellbox::app::competitor
