// Pins the monitor command group end to end in process: refusals before any file, a baseline with no usable
// target rolled back, init, bind, refresh and run serving one monitor, and init-from-report taking only a
// delivered full report. FakeCollector answers every target with a snapshot built from a fixed reply, or fails
// with a fixed error; the runtime launcher points at this test binary.
#include "app/competitor/monitor/monitor_cmds.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/frame/root_test_support.hpp"
#include "cobracmd/command.hpp"
#include "errors/display.hpp"
#include "competitoranalysis/monitor/monitor_run.hpp"
#include "competitoranalysis/monitor/monitor_snapshot.hpp"
#include "competitoranalysis/workflow/receipts/delivery_receipt.hpp"
#include "competitoranalysis/workflow/receipts/receipts_test_support.hpp"
#include "competitoranalysis/workflow/receipts/store_selection_handoff.hpp"
#include "competitoranalysis/workflow/receipts/supplier_selection_receipt.hpp"
#include "competitoranalysis/workflow/report/workflow_report_test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
namespace fs = std::filesystem;
using PlainJson = nlohmann::json;

// A product collector: a snapshot from a fixed reply, or a fixed error.
class FakeCollector final : public ca::MonitorCollector {
 public:
  // An empty text makes every collection succeed; any other text becomes the error of each one.
  explicit FakeCollector(std::string error) : error_(std::move(error)) {}
  std::expected<ca::MonitorCollectResult, errors::Error> CollectMonitorTarget(const ctx::Context&,
                                                                              const ca::MonitorTarget& target,
                                                                              const std::string&,
                                                                              ca::MonitorTime now) override {
    // The error is checked before the target type, so store and product targets fail alike.
    if (!error_.empty()) return std::unexpected(errors::New(error_));
    // The data date lies 48 hours before `now`, so two runs in one test normally carry the same
    // business date and the second finds nothing new.
    const std::string day = ca::formatMonitorDate(now - std::chrono::hours(48));
    if (target.Type == ca::kMonitorTargetStore) {
      const std::string top =
          PlainJson{{"success", true},
                    {"data", {{"recordCount", 1}, {"data", {{{"id", "1600123456789"}, {"prodName", "Chair"}}}}}}}
              .dump();
      // Only the top-five reply is filled in. Supplier, newest products and profiles stay empty,
      // so the store tests rest on a snapshot built from a single source.
      ca::StoreMonitorSnapshotInput input;
      input.top5_reply = top;
      input.target_date = day;
      input.product_date = day;
      auto built = ca::BuildStoreMonitorSnapshot(target, now, input);
      if (!built) return std::unexpected(built.error());
      return ca::MonitorCollectResult{std::make_shared<ca::MonitorSnapshot>(std::move(*built))};
    }
    // The reply echoes the id of the target it was asked for, so a product target is found
    // whatever id the test chose.
    const std::string reply =
        PlainJson{{"success", true}, {"data", {{"data", PlainJson::array({{{"productId", target.ProductID},
                                                                   {"sumProdVisitorCnt", "7"}}})}}}}
            .dump();
    auto built = ca::BuildProductMonitorSnapshot(target, now, reply, "", day, day);
    if (!built) return std::unexpected(built.error());
    return ca::MonitorCollectResult{std::make_shared<ca::MonitorSnapshot>(std::move(*built))};
  }

 private:
  std::string error_;
};

// Both endings of a command fit in `out`: the parsed output on success, or an object with reason,
// message and payload on failure. A test reads `exit` first to know which of the two it holds.
struct Outcome {
  int exit = 0;
  PlainJson out;
};

// One monitor command run in-process on the fake collector: the envelope's
// data, or the error's reason, message and payload.
Outcome execMonitor(const std::vector<std::string>& args, const std::string& collectorError) {
  // The group is built anew for each command and the error text is copied into the factory, so
  // commands of one test share nothing but the files on disk and the environment.
  auto group = newCompetitorAnalysisMonitorCommandWithCollectors(
      [collectorError] { return std::make_unique<FakeCollector>(collectorError); });
  const frametest::CapturedRun result = frametest::runCaptured(*group, args);
  Outcome o;
  o.exit = result.error ? errors::ExitCode(result.error) : 0;
  if (result.error) {
    // The reason is taken from the verbose payload; a payload without one gives "", which then
    // fails the comparison instead of throwing.
    o.out = PlainJson{{"reason", errors::PayloadWithDetail(result.error, "verbose").value("reason", "")},
                      {"message", result.error.Text()},
                      {"payload", errors::PayloadWithDetail(result.error, "verbose")}};
  } else {
    // Parsing runs with exceptions off, so output that is not JSON becomes a discarded value.
    // Calling value() on that would throw, which is why the init test asserts is_object() before
    // it reads fields.
    o.out = PlainJson::parse(result.out, nullptr, false);
  }
  return o;
}

// Gives each test its own directory with a target file in it. The monitor root `m` below it is not
// created here, so its existence shows whether a command wrote anything.
struct MonitorCommandsTest : ::testing::Test {
  void SetUp() override {
    // Process id and test name together keep test processes that run side by side out of each
    // other's files.
    dir = fs::temp_directory_path() / ("monitor-cmds-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The launcher needs a real program to point at: this test binary.
    ::setenv("SELLBOX_PATH", fs::read_symlink("/proc/self/exe").c_str(), 1);
    // The product id is padded with blanks, and the entry carries a domain and domain_id although
    // it is a product; the init test checks what is left of these in the configuration. The
    // temporary stream closes at the end of the statement, so the file is complete before a
    // command reads it.
    std::ofstream(dir / "targets.json")
        << R"({"schema_version":"monitor-target-selection/v1","targets":[)"
           R"({"type":"product","product_id":" 1600123 ","product_url":"https://www.veltrix.com/product/1600123.html",)"
           R"("domain":"ignored.en.veltrix.com","domain_id":"ignored","label":"P"}]})";
  }
  void TearDown() override {
    ::unsetenv("SELLBOX_PATH");
    fs::remove_all(dir);
  }

  // Reads `collectorError` at the time of the call, so a test can make the collector fail or
  // recover between two commands.
  Outcome exec(const std::vector<std::string>& args) { return execMonitor(args, collectorError); }
  // A valid init command line. Extra arguments go at the end, so a refusal case changes one
  // setting and leaves the rest acceptable.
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
  // A blank value counts as missing and gives exit 33, while a value that is present but unusable
  // gives 30. The zone name is refused for its lower case alone, and a retention of 0 is below
  // what is accepted.
  const Case cases[] = {
      {{"init", "--root", " ", "--targets-json", "x.json"}, 33, "missing_required_parameter"},
      {init({"--timezone", "asia/shanghai"}), 30, "invalid_parameter_value"},
      {init({"--retention", "0"}), 30, "invalid_parameter_value"},
      {{"run", "--config", "  "}, 33, "missing_required_parameter"},
      {{"bind-schedule", "--config", "/x/monitor_config.json", "--task-id", "  "}, 33, "missing_required_parameter"},
      {{"refresh-runtime"}, 33, "missing_required_parameter"},
  };
  for (const Case& c : cases) {
    // The collector would answer here, as `collectorError` is empty, so a refusal can only come
    // from the command's own checks.
    const Outcome o = exec(c.args);
    EXPECT_EQ(o.exit, c.exit) << c.args.front() << " " << o.out.dump();
    EXPECT_EQ(o.out.value("reason", ""), c.reason) << o.out.dump();
  }
  // Two of the cases name this root with an otherwise valid command line, so its absence shows
  // that flags are checked before the directory is made.
  EXPECT_FALSE(fs::exists(dir / "m"));

  // A dangling link counts as an existing configuration.
  fs::create_directories(dir / "linked");
  // fs::exists follows links and would report this one as absent. The refusal below therefore
  // needs a check that looks at the link itself.
  fs::create_symlink(dir / "nowhere.json", dir / "linked" / "monitor_config.json");
  const Outcome linked = exec({"init", "--root", (dir / "linked").string(), "--targets-json",
                               (dir / "targets.json").string()});
  EXPECT_EQ(linked.exit, 30);
  EXPECT_EQ(linked.out.value("reason", ""), "invalid_data");

  // The type differs from a supported one by its capital letter only, so this pins that types are
  // compared by exact case.
  std::ofstream(dir / "upper.json") << R"({"schema_version":"monitor-target-selection/v1","targets":[)"
                                       R"({"type":"Store","domain_id":"acme","label":"A"}]})";
  const Outcome upper =
      exec({"init", "--root", (dir / "m").string(), "--targets-json", (dir / "upper.json").string()});
  EXPECT_EQ(upper.exit, 30);
  // The message counts targets from 1, so the first entry of the array is "target 1".
  EXPECT_EQ(upper.out.value("message", ""), R"(target 1 has unsupported type "Store")");
  // The target file was read and refused before the root was created.
  EXPECT_FALSE(fs::exists(dir / "m"));
}

// Both variables are process-wide. TearDown clears SELLBOX_PATH only, so the test itself must
// unset the other one, or later tests in this process would use it for their launcher.
TEST_F(MonitorCommandsTest, ProgramPathPrefersTheFirstNonBlankVariable) {
  ::setenv("KESTREL_PLUGIN_CLI_SELLBOX_PATH", "   ", 1);
  ::setenv("SELLBOX_PATH", " /opt/sellbox/bin/sellbox ", 1);
  // The first variable is set but blank, so it is passed over, and the second loses the blanks
  // around it.
  EXPECT_EQ(currentMonitorCLIPath().value_or(""), "/opt/sellbox/bin/sellbox");
  ::setenv("KESTREL_PLUGIN_CLI_SELLBOX_PATH", "/plugin/sellbox", 1);
  // Now both variables hold a usable path and the plugin one wins.
  EXPECT_EQ(currentMonitorCLIPath().value_or(""), "/plugin/sellbox");
  ::unsetenv("KESTREL_PLUGIN_CLI_SELLBOX_PATH");
}

TEST_F(MonitorCommandsTest, ABaselineWithNoUsableTargetRollsBackAndNamesTheRegionBlock) {
  // The text carries the marker for live_data_unavailable and also words that name a region block.
  // The checks below expect the region block, so the words must win over the marker.
  collectorError = "[monitor-freshness-failure:live_data_unavailable] upstream said BannedRegion";
  const Outcome o = exec(init({"--seed-manifest", "/nonexistent/seed.json"}));
  EXPECT_EQ(o.exit, 50) << o.out.dump();
  EXPECT_EQ(o.out.value("reason", ""), "network_region_blocked") << o.out.dump();
  // Neither the configuration nor the launcher may survive a failed baseline.
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_FALSE(fs::exists(dir / "m" / ".competitor-workflow" / "run-monitor.sh"));
  // The root stays free for a second attempt.
  collectorError.clear();
  // An init into a root that already holds a configuration is refused, so this success on the same
  // root proves the rollback was complete.
  EXPECT_EQ(exec(init()).exit, 0);
}

// One monitor goes through its whole life here, and the steps build on each other: the files left
// by init are bound, rebound, refreshed and run in this order.
TEST_F(MonitorCommandsTest, InitBindRefreshAndRunServeOneMonitor) {
  // The seed manifest path does not exist and init still succeeds, so the flag is answered with a
  // warning and the baseline comes from the collector.
  const Outcome created = exec(init({"--seed-manifest", "/nonexistent/seed.json"}));
  ASSERT_EQ(created.exit, 0) << created.out.dump();
  ASSERT_TRUE(created.out.is_object()) << created.out.dump();
  const PlainJson& data = created.out;
  EXPECT_EQ(data.value("config_path", ""), config());
  EXPECT_EQ(data["warnings"], PlainJson::array({"seed_manifest_ignored:live_baseline_required"}));
  const std::string launcher = data.value("launcher_path", "");
  ASSERT_TRUE(fs::is_regular_file(launcher)) << launcher;
  const std::string message = data.value("schedule_message", "");
  EXPECT_NE(message.find(config()), std::string::npos);
  // The ideographic full stop takes three bytes in UTF-8, and index 2 is the last of them, so
  // comparing one byte is enough to see that the message ends there.
  EXPECT_EQ(message.back(), "。"[2]);  // ends after the tenth line, no line feed
  // Nine line feeds separate ten lines.
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 9);

  std::ifstream in(config());
  const PlainJson written = PlainJson::parse(in);
  // The target file had blanks around this id; the configuration holds it trimmed.
  EXPECT_EQ(written["targets"][0].value("product_id", ""), "1600123");
  // Holds when the key is absent and also when it is present but empty.
  EXPECT_FALSE(written["targets"][0].contains("domain") && written["targets"][0].value("domain", "") != "");

  // Refreshing before any binding is allowed, and the receipt then leaves task_id out altogether.
  const Outcome unbound = exec({"refresh-runtime", "--config", config()});
  ASSERT_EQ(unbound.exit, 0) << unbound.out.dump();
  EXPECT_FALSE(unbound.out.contains("task_id"));

  EXPECT_EQ(exec({"bind-schedule", "--config", config(), "--task-id", "task-1"}).exit, 0);
  // The same id with blanks around it is the same binding, so repeating the command succeeds and
  // reports the trimmed id.
  const Outcome again = exec({"bind-schedule", "--config", config(), "--task-id", "  task-1 "});
  EXPECT_EQ(again.exit, 0) << again.out.dump();
  EXPECT_EQ(again.out.value("task_id", ""), "task-1");
  // A different id is refused once one is bound; only the explicit flag on the next command
  // replaces it.
  EXPECT_NE(exec({"bind-schedule", "--config", config(), "--task-id", "task-2"}).exit, 0);
  EXPECT_EQ(exec({"bind-schedule", "--config", config(), "--task-id", "task-2", "--replace-task-id"}).exit, 0);

  // The refresh is given no task id, so task-2 can only come from what bind-schedule left on disk.
  const Outcome refreshed = exec({"refresh-runtime", "--config", config()});
  ASSERT_EQ(refreshed.exit, 0) << refreshed.out.dump();
  EXPECT_EQ(refreshed.out.value("task_id", ""), "task-2");
  std::ifstream after(config());
  const PlainJson kept = PlainJson::parse(after);
  // Binding and refreshing must leave the settings chosen at init as they were.
  for (const char* key : {"targets", "retention_snapshots", "alert_thresholds"}) EXPECT_EQ(kept[key], written[key]) << key;
  // The expected schedule is the one init wrote with a single field changed, so any other
  // difference in it fails the comparison.
  PlainJson schedule = written["schedule"];
  schedule["task_id"] = "task-2";
  EXPECT_EQ(kept["schedule"], schedule);

  // Same business date again: nothing new, still a success; a run whose
  // target fails keeps the earlier dashboard and is a degraded success.
  EXPECT_EQ(exec({"run", "--config", config()}).exit, 0);
  // From here the collector fails for the target, while the snapshot of the baseline is still on
  // disk.
  collectorError = "upstream down";
  const Outcome degraded = exec({"run", "--config", config()});
  EXPECT_EQ(degraded.exit, 0) << degraded.out.dump();
  EXPECT_EQ(degraded.out.value("status", ""), "degraded");
  collectorError.clear();

  // A run refused by the engine (another run holds the lock) is reported
  // as a failure, with the refresh receipt kept in the error's details.
  auto release = ca::acquireMonitorLock((dir / "m" / std::string(ca::kMonitorRunLockFile)).string());
  ASSERT_TRUE(release.has_value()) << release.error().Text();
  // The refresh part completes and only the run after it meets the lock. The lock is given back
  // right after this command and before the results are compared.
  const Outcome refused = exec({"refresh-runtime", "--config", config(), "--run-after-refresh"});
  (*release)();
  EXPECT_EQ(refused.exit, 30) << refused.out.dump();
  EXPECT_EQ(refused.out.value("reason", ""), "monitor_run_active") << refused.out.dump();
  // The receipt's schema name is searched in the payload's text, so the test does not depend on
  // where in the details it sits.
  EXPECT_NE(refused.out["payload"].dump().find("monitor-runtime-refresh-receipt/v1"), std::string::npos)
      << refused.out.dump();
}

// Each case builds a failed run with one failed target and checks which reason and exit code the
// error gets from the run's reason and the target's text.
TEST(MonitorRunFailedErrorTest, KindFollowsTheRunThenAnyRegionBlockedTarget) {
  struct Case {
    std::string runReason;
    // Error text of the run's single target; it matters when it names a region block.
    std::string targetError;
    const char* want;
    int exit;
  };
  // The class follows the cause: the machine's network, an answer without
  // live data, and only an unnamed cause the program's own.
  const Case cases[] = {
      {"network_region_blocked", "", "network_region_blocked", 50},
      {"live_data_unavailable", "", "monitor_live_data_unavailable", 12},
      {"", "", "monitor_run_failed", 70},
      {"live_data_unavailable", "gateway said IP 检测异常", "network_region_blocked", 50},
      {"", "Region Blocked by upstream", "network_region_blocked", 50},
  };
  // In the fourth case the run says live_data_unavailable, which alone would give exit 12, but the
  // target's text names a region block, so the result is exit 50. The fifth case has no run reason
  // at all and reaches 50 the same way, with the words in mixed case.
  for (const Case& c : cases) {
    ca::MonitorRunReceipt run;
    run.Status = "failed";
    run.Reason = c.runReason;
    run.Failed = 1;
    ca::MonitorTargetReceipt t;
    t.Type = "store";
    t.Identity = "acme.en.veltrix.com";
    t.Error = c.targetError;
    run.Targets.push_back(t);
    const errors::Error err = monitorRunFailedError(run);
    EXPECT_EQ(errors::ExitCode(err), c.exit) << c.want;
    EXPECT_EQ(errors::PayloadWithDetail(err, "verbose").value("reason", ""), c.want) << c.targetError;
  }
  ca::MonitorRunReceipt none;
  none.Status = "failed";
  // A run without targets must still give an array, so readers of the details can loop over it
  // without a null check.
  EXPECT_EQ(PlainJson::parse(monitorRunFailureDetails(none))["targets"], PlainJson::array());
}

// A full-report run over three frozen stores, delivered once the receipt is
// written (deliver()).
class MonitorFromReportTest : public ca::wrtest::RunFixture {
 protected:
  void SetUp() override {
    // The base fixture has to be set up first, since the steps below work on its run directory and
    // plan.
    ca::wrtest::RunFixture::SetUp();
    ::setenv("SELLBOX_PATH", fs::read_symlink("/proc/self/exe").c_str(), 1);
    ca::WorkflowPlan plan = ca::wrtest::fullPlan();
    // Three stores are selected but two analysed. The monitor is expected to get three targets,
    // which shows that it follows the frozen selection and not the analysis count.
    plan.Parameters.SelectionCount = 3;
    plan.Parameters.AnalysisCount = 2;
    plan.Parameters.SelectionMode = "custom";
    plan.Parameters.SelectionPurpose = "full_report";
    init(plan);
    publish(ca::wrtest::twoStoreFacts());
    // The three report files share the plan's stem and differ in extension; they must be there
    // before deliver() writes its receipt.
    for (const char* ext : {".md", ".html", ".xlsx"}) {
      ca::wrtest::write(run_ / (plan_.ReportStem + ext), std::string("report") + ext);
    }
    const ca::SupplierCandidateSelection selection = ca::test::storeSelection(3, plan.RunID);
    ca::wrtest::write(run_ / "selected_supplier_candidates.json", ca::competitorJSONBytes(ca::toJSON(selection)));
    ca::wrtest::write(internal("agent_supplier_selection.input.json"), "{\"stores\":3}\n");
    // The receipt is written before the handoff because the handoff takes it as an argument.
    auto receipt = ca::WriteCompetitorWorkflowSupplierSelectionReceiptContext(
        ctx::Context(), run_.string(), "external", internal("agent_supplier_selection.input.json").string(), plan_);
    ASSERT_TRUE(receipt.has_value()) << receipt.error().Text();
    auto handoff = ca::WriteStoreSelectionHandoffContext(ctx::Context(), run_.string(), plan_.RunID, *receipt, selection);
    ASSERT_TRUE(handoff.has_value()) << handoff.error().Text();
  }
  void TearDown() override {
    ::unsetenv("SELLBOX_PATH");
    ca::wrtest::RunFixture::TearDown();
  }
  // Kept out of SetUp so that a test can first use the run in its undelivered state. A failed
  // ASSERT in here leaves only this helper, and the calling test goes on.
  void deliver() {
    auto written =
        ca::WriteCompetitorWorkflowDeliveryReceiptContext(ctx::Context(), run_.string(), plan_, "complete", "pass", {});
    ASSERT_TRUE(written.has_value()) << written.error().Text();
  }
  Outcome fromReport(const std::string& root, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"init-from-report", "--run-dir", run_.string(), "--root", root};
    args.insert(args.end(), extra.begin(), extra.end());
    return execMonitor(args, "");
  }
};

TEST_F(MonitorFromReportTest, OnlyADeliveredFullReportInAnotherDirectoryMakesAMonitor) {
  const std::string root = (base_ / "monitor").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit;
    const char* reason;
    std::string message;
  };
  // These cases run before deliver(). They go from a blank argument, through a directory without a
  // workflow state file, to a complete run that lacks only its delivery, and the exact message
  // tells which check stopped each.
  const Case before[] = {
      {"blank run dir", {"init-from-report", "--run-dir", " ", "--root", root}, 33, "missing_required_parameter",
       "--run-dir and --root are required"},
      {"not a run", {"init-from-report", "--run-dir", base_.string(), "--root", root}, 30, "missing_required_file",
       "load competitor-analysis workflow state: " + (base_ / "workflow_state.json").string() + " does not exist"},
      {"not delivered yet", {"init-from-report", "--run-dir", run_.string(), "--root", root}, 30,
       "workflow_not_delivered",
       "monitor init from report requires one delivered full_report Workflow run"},
  };
  for (const Case& c : before) {
    const Outcome o = execMonitor(c.args, "");
    EXPECT_EQ(o.exit, c.exit) << c.name << " " << o.out.dump();
    EXPECT_EQ(o.out.value("reason", ""), c.reason) << c.name;
    EXPECT_EQ(o.out.value("message", ""), c.message) << c.name;
  }
  // The run now passes the delivery check, so the next refusal is about the root alone.
  deliver();
  // The run directory itself, spelled with a trailing separator.
  const Outcome same = fromReport(run_.string() + "/");
  EXPECT_EQ(same.exit, 30) << same.out.dump();
  EXPECT_EQ(same.out.value("reason", ""), "invalid_parameter_value");
  // None of the refused commands may have created the monitor root.
  EXPECT_FALSE(fs::exists(root));

  // Representative products are asked for although this run has no summary to name them. That
  // costs one warning, and the three store targets are still made.
  const Outcome made = fromReport(root, {"--include-representative-products"});
  ASSERT_EQ(made.exit, 0) << made.out.dump();
  const PlainJson& data = made.out;
  EXPECT_EQ(data.value("schema_version", ""), "monitor-init-from-report-receipt/v1");
  EXPECT_EQ(data.value("source_run_dir", ""), run_.string());
  EXPECT_EQ(data.value("source_run_id", ""), plan_.RunID);
  EXPECT_EQ(data.value("target_count", 0), 3);
  // No shop-product summary in this run: stores only, said once.
  EXPECT_EQ(data["warnings"], PlainJson::array({"representative_product_summary_missing:store_only_monitoring"}));
  EXPECT_EQ(data.value("config_path", ""), root + "/monitor_config.json");
  EXPECT_TRUE(fs::is_regular_file(data.value("launcher_path", "")));
  // The fake collector answers each store, so the baseline has no failed target.
  EXPECT_EQ(data["run"].value("status", ""), "complete") << data["run"].dump();
  std::ifstream in(root + "/monitor_config.json");
  const PlainJson config = PlainJson::parse(in);
  ASSERT_EQ(config["targets"].size(), 3u);
  EXPECT_EQ(config["targets"][0].value("domain", ""), "s1.en.veltrix.com");
  EXPECT_EQ(config["targets"][0].value("domain_id", ""), "s1");
  EXPECT_EQ(config["targets"][0].value("label", ""), "Store 1");

  // The root is taken now; without the flag the warnings list stays a list.
  EXPECT_EQ(fromReport(root).out.value("message", ""), "initialize monitor root");
  // The same report can serve a second monitor as long as the root is a new one.
  const Outcome plain = fromReport((base_ / "monitor2").string());
  ASSERT_EQ(plain.exit, 0) << plain.out.dump();
  EXPECT_EQ(plain.out["warnings"], PlainJson::array());
}

TEST(MonitorSelectionsFromReportTest, StoresThenUsableRepresentativeProducts) {
  strutil::ScopedTempDir dir("monitor-from-report");
  const ca::SupplierCandidateSelection selection = ca::test::storeSelection(3, "run");
  strutil::WriteTestFile(dir.path() / "selected.json", ca::competitorJSONBytes(ca::toJSON(selection)));
  // Builds one store entry of the summary. An empty product leaves the representative_product key
  // out, and the name repeats the id as given, blanks included.
  auto store = [](const std::string& role, const std::string& domain, const std::string& product) {
    PlainJson s{{"role", role}, {"domain", domain}};
    if (!product.empty()) {
      s["representative_product"] = {{"product_id", product},
                                     {"product_url", "https://www.veltrix.com/product/" + product + ".html"},
                                     {"product_name", "P " + product}};
    }
    return s;
  };
  // Seven entries, one outcome each. The first gives the product target; the own store and the
  // store outside the selection are passed over without a warning. The other four warn in turn: no
  // product, a domain that is no store, an id already taken, and an id, "12", that is not usable.
  const PlainJson summary{{"schema_version", "buyer_behavior_summary/v3"},
                          {"stores", PlainJson::array({store("competitor", "s1.en.veltrix.com", " 1600111 "),
                                                       store("own_store", "s2.en.veltrix.com", "1600222"),
                                                       store("competitor", "s2.en.veltrix.com", ""),
                                                       store("competitor", "other.en.veltrix.com", "1600333"),
                                                       store("competitor", "not a store", "1600444"),
                                                       store("competitor", "s3.en.veltrix.com", "1600111"),
                                                       store("competitor", "S3.en.veltrix.com", "12")})}};
  strutil::WriteTestFile(dir.path() / "summary.json", summary.dump());
  ca::WorkflowState state;
  state.Artifacts["selected_suppliers"] = (dir.path() / "selected.json").string();
  // The path is padded with blanks and must be trimmed before the file can be opened.
  state.Artifacts["shop_product_summary"] = " " + (dir.path() / "summary.json").string() + " ";

  auto got = monitorSelectionsFromReport(ctx::Context(), true, state);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->SchemaVersion, "monitor-target-selection/v1");
  // Three stores from the selection come first, then the single usable product at index 3.
  ASSERT_EQ(got->Selections.size(), 4u);
  const ca::MonitorTargetSelection& product = got->Selections[3];
  EXPECT_EQ(product.Type, "product");
  EXPECT_EQ(product.ProductID, "1600111");
  EXPECT_EQ(product.OwnerDomainID, "s1");
  // The id was trimmed but the name was not: "P " followed by " 1600111 " keeps both inner blanks
  // and the last one.
  EXPECT_EQ(product.Label, "P  1600111 ");
  EXPECT_FALSE(product.Enabled.has_value());
  // Warnings follow the order of the summary's entries. The last entry spells its domain with a
  // capital S, yet the warning shows it in lower case.
  EXPECT_EQ(got->Warnings, (std::vector<std::string>{"representative_product_unavailable:s2.en.veltrix.com",
                                                     "representative_product_store_invalid:not a store",
                                                     "representative_product_duplicate:1600111",
                                                     "representative_product_invalid:s3.en.veltrix.com"}));

  // Without the flag the same summary yields neither products nor warnings.
  auto storesOnly = monitorSelectionsFromReport(ctx::Context(), false, state);
  ASSERT_TRUE(storesOnly.has_value());
  EXPECT_EQ(storesOnly->Selections.size(), 3u);
  EXPECT_TRUE(storesOnly->Warnings.empty());

  struct Failure {
    std::map<std::string, std::string> artifacts;
    const char* error;
  };
  // An incomplete JSON text. A missing summary costs only a warning, while one that is there but
  // cannot be decoded fails the whole call.
  strutil::WriteTestFile(dir.path() / "bad.json", "{");
  const Failure failures[] = {
      {{{"selected_suppliers", "  "}}, "delivered report is missing selected_suppliers"},
      {{{"selected_suppliers", (dir.path() / "selected.json").string()},
        {"shop_product_summary", (dir.path() / "bad.json").string()}},
       "decode report shop_product_summary: "},
  };
  for (const Failure& f : failures) {
    ca::WorkflowState s;
    s.Artifacts = f.artifacts;
    auto failed = monitorSelectionsFromReport(ctx::Context(), true, s);
    ASSERT_FALSE(failed.has_value()) << f.error;
    // rfind with position 0 matches at the start only, so this is a prefix test and leaves the
    // parser's own wording after the colon open.
    EXPECT_EQ(failed.error().Text().rfind(f.error, 0), 0u) << failed.error().Text();
  }
}

}  // namespace
}  // namespace sellbox::app::competitor
