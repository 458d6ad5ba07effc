// Tests of the monitor's configuration: cron schedule expressions, the validation order and its texts, the runtime
// binding, strict reading and the documented form on write, target selections, and bind or rebind of a scheduler
// task. Tests edit the valid targets and configuration of the monitor's test fixture and write files to a temp dir.
#include "competitoranalysis/monitor/monitor.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "competitoranalysis/monitor/monitor_test_fixture.hpp"
#include "errors/test_support.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;
using monitortest::ProductTarget;
using monitortest::StoreTarget;

const ctx::Context kCtx = ctx::Context::Background();

// Gives "" for success, so one column of expected texts can hold both passing and failing cases.
template <class T>
std::string monitorTestError(const std::expected<T, errors::Error>& r) {
  return r ? std::string() : r.error().Text();
}

// Binary mode keeps the bytes as given, which the UTF-16 case relies on. The unnamed stream closes
// at the end of the statement, so the file is complete before a test loads it.
void monitorTestWrite(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Minute and hour must each be a single number, which limits a monitor to one run a day; the three
// date fields take lists, ranges and steps.
TEST(MonitorSchedule, Expressions) {
  const std::string five = "monitor schedule must use a five-field numeric cron expression";
  const std::string minute = "monitor schedule minute must be one fixed value from 0 to 59";
  const std::string hour =
      "monitor schedule hour must be one fixed value from 0 to 23; frequency above daily is unsupported";
  auto field = [](int n, const char* why) { return "monitor schedule field " + std::to_string(n) + " is invalid: " + why; };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0 10 * * 1", ""},
      {"30 7 */2 1-6,9 0-4", ""},
      {"0 10 * * 7", ""},
      {"  0   10 *\t* 1 ", ""},
      {"+5 +7 +1 * *", ""},
      {"*/30 10 * * *", minute},
      {"60 10 * * *", minute},
      {"0 9,21 * * *", hour},
      {"0 */6 * * *", hour},
      {"0 24 * * *", hour},
      {"0 10 * * 8", field(5, "value is out of bounds")},
      {"0 10 5-1 * *", field(3, "range is out of bounds")},
      {"0 10 0 * *", field(3, "value is out of bounds")},
      {"0 10 1,,2 * *", field(3, "list contains an empty item")},
      {"0 10 */0 * *", field(3, "step must be a positive integer")},
      {"0 10 1/2/3 * *", field(3, "field contains multiple steps")},
      {"0 10 1-2-3 * *", field(3, "range is invalid")},
      {"0 10 * JAN *", field(4, "value is out of bounds")},
      {"0 10 ? * *", field(3, "value is out of bounds")},
      {"0 0 10 * * 1", five},
      {"0 10 * *", five},
  };
  for (const auto& [expr, want] : cases) {
    EXPECT_EQ(monitorTestError(validateMonitorScheduleExpr(expr)), want) << expr;
  }
}

TEST(MonitorConfigValidation, OrderAndTexts) {
  using Edit = std::function<void(MonitorConfig&)>;
  // Makes n distinct store targets with the first `disabled` of them switched off: stores(11, 1)
  // has ten enabled and passes, stores(11, 0) has eleven and does not, so the limit counts enabled
  // targets rather than all.
  auto stores = [](int n, int disabled) {
    std::vector<MonitorTarget> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(StoreTarget("s" + std::to_string(i)));
      out.back().Enabled = i >= disabled;
    }
    return out;
  };
  // The timezone allows neither other case nor a leading space, and domain_id must already be
  // lower case, but a domain with outer spaces and capitals is accepted. NaN is among the
  // thresholds because it compares false with every number, so a test for negative values alone
  // would let it through. A launcher path on its own makes the runtime binding incomplete.
  const std::vector<std::pair<Edit, std::string>> cases = {
      {[](MonitorConfig&) {}, ""},
      {[](MonitorConfig& c) { c.SchemaVersion = "monitor-config/v2"; },
       "monitor config schema_version must be monitor-config/v1"},
      {[](MonitorConfig& c) { c.Schedule.Kind = "interval"; },
       "monitor schedule must contain kind=cron and a non-empty expr"},
      {[](MonitorConfig& c) { c.Schedule.Expr = "  "; }, "monitor schedule must contain kind=cron and a non-empty expr"},
      {[](MonitorConfig& c) { c.Schedule.TZ = "asia/shanghai"; }, "monitor schedule timezone must be Asia/Shanghai"},
      {[](MonitorConfig& c) { c.Schedule.TZ = " Asia/Shanghai"; }, "monitor schedule timezone must be Asia/Shanghai"},
      {[](MonitorConfig& c) { c.RetentionSnapshots = 0; }, "retention_snapshots must be positive"},
      {[](MonitorConfig& c) { c.AlertThresholds.IndexChangePct = NAN; },
       "alert_thresholds.index_change_pct must be a finite non-negative number"},
      {[](MonitorConfig& c) { c.AlertThresholds.PriceChangePct = -0.5; },
       "alert_thresholds.price_change_pct must be a finite non-negative number"},
      {[](MonitorConfig& c) { c.Runtime.LauncherPath = "/x/run-monitor.sh"; }, "monitor runtime binding is incomplete"},
      {[](MonitorConfig& c) { c.Targets.clear(); }, "monitor config contains no targets"},
      {[](MonitorConfig& c) { c.Targets.push_back(ProductTarget("12345")); },
       "monitor target 2: product_id is invalid"},
      {[](MonitorConfig& c) { c.Targets[0].Type = "Store"; }, R"(monitor target 1: unsupported monitor target type "Store")"},
      {[](MonitorConfig& c) { c.Targets[0].Domain = "  ACME.EN.Veltrix.com "; }, ""},
      {[](MonitorConfig& c) { c.Targets[0].Domain = "other.en.veltrix.com"; },
       "monitor target 1: store domain must be acme.en.veltrix.com"},
      {[](MonitorConfig& c) { c.Targets[0].DomainID = "ACME"; }, "monitor target 1: store domain_id is invalid"},
      {[](MonitorConfig& c) { c.Targets[0].DomainID = "-acme"; }, "monitor target 1: store domain_id is invalid"},
      {[](MonitorConfig& c) {
         c.Targets.push_back(ProductTarget("1234567"));
         c.Targets.back().OwnerDomainID = "Acme";
       },
       "monitor target 2: product owner_domain_id is invalid"},
      {[](MonitorConfig& c) {
         // A disabled target still takes up its key, so switching off a twin does not avoid the
         // duplicate error.
         c.Targets.push_back(StoreTarget("acme"));
         c.Targets.back().Enabled = false;
       },
       "duplicate monitor target store:acme"},
      {[](MonitorConfig& c) { c.Targets[0].Enabled = false; }, "monitor config contains no enabled targets"},
      {[&](MonitorConfig& c) { c.Targets = stores(11, 0); }, "monitor config can contain at most 10 enabled targets"},
      {[&](MonitorConfig& c) { c.Targets = stores(11, 1); }, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    MonitorConfig c = monitortest::Config();
    cases[i].first(c);
    EXPECT_EQ(monitorTestError(ValidateMonitorConfig(c)), cases[i].second) << "case " << i;
  }
}

// A runtime binding may be empty, but one that holds only some of its required fields is refused
// as incomplete. full() gives an accepted binding without a Node path, plugin root or version,
// which are optional.
TEST(MonitorRuntimeBinding, Checks) {
  auto full = [] {
    MonitorRuntimeBinding b;
    b.PluginID = "veltrix-com-storehand";
    b.CLIPath = "/opt/sellbox/bin/sellbox";
    b.LauncherPath = "/m/.competitor-workflow/run-monitor.sh";
    b.LauncherKind = "sh";
    return b;
  };
  using Edit = std::function<void(MonitorRuntimeBinding&)>;
  // A Node path by itself does not start a binding, so a relative one passes in an otherwise empty
  // binding and fails in the full one. A launcher kind of one space counts as missing.
  const std::vector<std::pair<Edit, std::string>> cases = {
      {[](MonitorRuntimeBinding& b) { b = {}; }, ""},
      {[](MonitorRuntimeBinding& b) { b = {}; b.NodePath = "relative/node"; }, ""},
      {[](MonitorRuntimeBinding&) {}, ""},
      {[](MonitorRuntimeBinding& b) { b.LauncherKind = " "; }, "monitor runtime binding is incomplete"},
      {[](MonitorRuntimeBinding& b) { b.NodePath = "node"; }, "monitor Node runtime path must be absolute"},
      {[](MonitorRuntimeBinding& b) { b.PluginID = "other"; },
       "monitor runtime plugin_id must be veltrix-com-storehand"},
      {[](MonitorRuntimeBinding& b) { b.CLIPath = "bin/sellbox"; }, "monitor runtime cli_path path must be absolute"},
      {[](MonitorRuntimeBinding& b) {
         // The CLI version and plugin root go together: a root needs a version with three parts
         // and no outer spaces, so "1.4" and " 1.4.0" fail, and a version without a root is
         // refused.
         b.CLIPluginRoot = "/opt/tools";
         b.CLIVersion = "1.4.0";
       },
       ""},
      {[](MonitorRuntimeBinding& b) {
         b.CLIPluginRoot = "/opt/tools";
         b.CLIVersion = " 1.4.0";
       },
       "monitor runtime cli_version must be a semantic version when cli_plugin_root is set"},
      {[](MonitorRuntimeBinding& b) {
         b.CLIPluginRoot = "/opt/tools";
         b.CLIVersion = "1.4";
       },
       "monitor runtime cli_version must be a semantic version when cli_plugin_root is set"},
      {[](MonitorRuntimeBinding& b) { b.CLIVersion = "1.4.0"; }, "monitor runtime cli_version requires cli_plugin_root"},
      {[](MonitorRuntimeBinding& b) { b.LauncherPath = "run.sh"; },
       "monitor runtime launcher_path path must be absolute"},
      {[](MonitorRuntimeBinding& b) { b.LauncherKind = "bat"; }, "monitor runtime launcher_kind must be sh or cmd"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    MonitorRuntimeBinding b = full();
    cases[i].first(b);
    EXPECT_EQ(monitorTestError(ValidateMonitorRuntimeBinding(b)), cases[i].second) << "case " << i;
  }
  // The path is trimmed and then normalised: the double slash folds, b/.. cancels out and the last
  // slash goes, leaving /a/c. The second argument names the path in errors.
  EXPECT_EQ(absoluteMonitorRuntimePath("  /a//b/../c/ ", "sellbox CLI").value_or(""), "/a/c");
  EXPECT_EQ(monitorTestError(absoluteMonitorRuntimePath(" ", "monitor launcher")), "monitor launcher path is required");
}

// Pins the exact bytes of the written file: key order, two-space indent, whole thresholds without
// a fraction and a final newline. Unset fields are left out, so the schedule has no task id and
// the runtime is just {}, but `enabled` is written even when false.
TEST(MonitorConfigFile, WriteThenLoadKeepsTheDocumentedForm) {
  strutil::ScopedTempDir tmp("monitor-config");
  MonitorConfig c = monitortest::Config();
  c.Targets.push_back(ProductTarget("1600123456789"));
  c.Targets.back().Enabled = false;
  const std::string path = monitortest::WriteConfig(tmp.str(), c);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(strutil::ReadTestFile(path), R"({
  "schema_version": "monitor-config/v1",
  "targets": [
    {
      "type": "store",
      "domain": "acme.en.veltrix.com",
      "domain_id": "acme",
      "label": "Store acme",
      "enabled": true
    },
    {
      "type": "product",
      "product_id": "1600123456789",
      "product_url": "https://www.veltrix.com/product/1600123456789.html",
      "enabled": false
    }
  ],
  "schedule": {
    "kind": "cron",
    "expr": "0 10 * * 1",
    "tz": "Asia/Shanghai"
  },
  "retention_snapshots": 60,
  "alert_thresholds": {
    "index_change_pct": 10,
    "price_change_pct": 5
  },
  "runtime": {}
}
)");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto loaded = LoadMonitorConfig(kCtx, path);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->Targets.size(), 2u);
  EXPECT_FALSE(loaded->Targets[1].Enabled);
  EXPECT_EQ(loaded->Targets[1].Key(), "product:1600123456789");

  // An invalid configuration is never written over a good file.
  c.RetentionSnapshots = 0;
  EXPECT_EQ(monitorTestError(WriteMonitorConfig(kCtx, path, c)), "retention_snapshots must be positive");
  EXPECT_TRUE(LoadMonitorConfig(kCtx, path));
}

TEST(MonitorConfigFile, StrictReading) {
  strutil::ScopedTempDir tmp("monitor-config");
  const std::string path = tmp.str() + "/monitor_config.json";
  const std::string good = competitorJSONBytes(MonitorConfigJSON(monitortest::Config()));
  // Bytes that read but hold no valid configuration are the caller's input.
  const std::string invalid = "monitor config \"" + path + "\" is not a valid monitor configuration: ";
  // Both prefixes go with the reason invalid_input_file; the longer one marks bytes that could not
  // be decoded, the shorter alone a decoded configuration that failed validation.
  const std::string quoted = invalid + "decode monitor JSON \"" + path + "\": ";
  struct Case {
    std::string bytes;
    std::string error;  // a prefix; "" = loads
  };
  std::string dupInner = good;
  // Puts a second "kind" inside the schedule object, so duplicates must be caught in nested
  // objects and not just at the top level.
  dupInner.replace(dupInner.find("\"kind\""), 6, "\"kind\": \"cron\", \"kind\"");
  std::string fraction = good;
  // The first "60" in the text is retention_snapshots, a whole-number field; 60.5 must be refused
  // rather than cut to 60.
  fraction.replace(fraction.find("60"), 2, "60.5");
  std::string unknown = good;
  // Position 1 is just after the opening brace. An unknown key is accepted, unlike a repeated one.
  unknown.insert(1, "\"later_key\": {\"x\": 1},");
  std::string noEnabled = good;
  // Removes the 23 characters from the comma to the end of true, which leaves valid JSON. A
  // configuration target with no `enabled` key counts as disabled, so no enabled target is left;
  // target selections take the same absence as enabled.
  noEnabled.replace(noEnabled.find(",\n      \"enabled\": true"), 23, "");
  std::u16string utf16;
  for (char c : good) utf16.push_back(static_cast<char16_t>(c));
  std::string utf16Bytes("\xFF\xFE", 2);
  for (char16_t c : utf16) {
    // Low byte first, to match the little-endian byte order mark: "{" (0x7B) becomes 7B 00.
    // Widening char by char is right only because the text is ASCII.
    utf16Bytes.push_back(static_cast<char>(c & 0xFF));
    utf16Bytes.push_back(static_cast<char>(c >> 8));
  }
  const std::vector<Case> cases = {
      {good, ""},
      {unknown, ""},
      {utf16Bytes, ""},
      {dupInner, quoted},
      {good + good, quoted + "multiple JSON values"},
      {"{\"schema_version\": \"monitor-config/v1\",", quoted},
      {fraction, quoted},
      {noEnabled, invalid + "monitor config contains no enabled targets"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    monitorTestWrite(path, cases[i].bytes);
    auto loaded = LoadMonitorConfig(kCtx, path);
    const std::string got = monitorTestError(loaded);
    if (cases[i].error.empty()) {
      EXPECT_EQ(got, "") << "case " << i;
    } else {
      // Only the start is compared, leaving the decoder's own wording after the prefix open.
      EXPECT_EQ(got.substr(0, cases[i].error.size()), cases[i].error) << "case " << i << ": " << got;
      EXPECT_EQ(errors::ReasonOf(loaded.error()), "invalid_input_file") << "case " << i;
    }
  }
  fs::remove(path);
  auto absent = LoadMonitorConfig(kCtx, path);
  ASSERT_FALSE(absent);
  // A missing file must not carry the reason used for bad content, so callers can tell the two
  // apart.
  EXPECT_NE(errors::ReasonOf(absent.error()), "invalid_input_file") << absent.error().Text();
}

TEST(MonitorTargetSelections, EnabledByDefaultAndLimits) {
  strutil::ScopedTempDir tmp("monitor-selection");
  const std::string path = tmp.str() + "/selection.json";
  // Enabled entries leave the key out and disabled ones state it, so the default is tested too.
  // The disabled products all repeat one id, and doc(10, 3) still loads: repeats are not refused
  // at this stage, and only enabled entries count towards ten.
  auto doc = [](int enabled, int disabled) {
    nlohmann::json targets = nlohmann::json::array();
    for (int i = 0; i < enabled; ++i) targets.push_back({{"type", "store"}, {"domain_id", "s" + std::to_string(i)}});
    for (int i = 0; i < disabled; ++i) targets.push_back({{"type", "product"}, {"product_id", "1234567"}, {"enabled", false}});
    return nlohmann::json{{"schema_version", "monitor-target-selection/v1"}, {"targets", targets}}.dump();
  };
  // The last document has both a wrong schema version and no targets; expecting the schema error
  // shows that the version is checked first.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {doc(2, 1), ""},
      {doc(10, 3), ""},
      {doc(11, 0), "monitor target selections can contain at most 10 enabled targets"},
      {doc(0, 2), "monitor target selections contain no enabled targets"},
      {doc(0, 0), "monitor target selections contain no targets"},
      {R"({"schema_version": "monitor-config/v1", "targets": []})",
       "monitor target selections schema_version must be monitor-target-selection/v1"},
  };
  for (const auto& [bytes, want] : cases) {
    monitorTestWrite(path, bytes);
    EXPECT_EQ(monitorTestError(LoadMonitorTargetSelections(kCtx, path)), want) << bytes;
  }
  monitorTestWrite(path, doc(2, 1));
  auto file = LoadMonitorTargetSelections(kCtx, path);
  ASSERT_TRUE(file);
  // Loading keeps an absent key as unset instead of filling in true; IsEnabled() applies the
  // default.
  EXPECT_FALSE(file->Targets[0].Enabled.has_value());
  EXPECT_TRUE(file->Targets[0].IsEnabled());
  EXPECT_FALSE(file->Targets[2].IsEnabled());
}

TEST(MonitorScheduleBinding, BindRebindAndLauncher) {
  strutil::ScopedTempDir tmp("monitor-bind");
  const std::string launcher = tmp.str() + "/run-monitor.sh";
  monitorTestWrite(launcher, "#!/bin/sh\n");
  MonitorConfig c = monitortest::Config();
  c.Runtime = {"veltrix-com-storehand", "/opt/sellbox", "", "", "", launcher, "sh"};
  const std::string path = monitortest::WriteConfig(tmp.str(), c);
  ASSERT_FALSE(path.empty());

  EXPECT_EQ(monitorTestError(BindMonitorSchedule(kCtx, path, "  ")), "schedule task id is required");
  // The id is stored trimmed, as the reload below shows, so the later bind with "task-1" meets the
  // same id.
  EXPECT_EQ(monitorTestError(BindMonitorSchedule(kCtx, path, " task-1 ")), "");
  EXPECT_EQ(LoadMonitorConfig(kCtx, path)->Schedule.TaskID, "task-1");
  // The same id again writes nothing: the file is not even replaced.
  struct stat before{}, after{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  EXPECT_EQ(monitorTestError(BindMonitorSchedule(kCtx, path, "task-1")), "");
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // Binding refuses to replace another task's id; rebinding is the explicit way to do so.
  auto bound = BindMonitorSchedule(kCtx, path, "task-2");
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().Find()->Message, "monitor config is already bound to schedule task task-1");
  EXPECT_EQ(errors::SubreasonOf(bound.error()), "schedule_already_bound");
  EXPECT_EQ(monitorTestError(RebindMonitorSchedule(kCtx, path, "task-2")), "");
  EXPECT_EQ(LoadMonitorConfig(kCtx, path)->Schedule.TaskID, "task-2");

  // The launcher must be a regular file itself.
  fs::rename(launcher, launcher + ".real");
  // The link leads to a regular file and is still refused, so the check looks at the path itself
  // and does not follow links.
  fs::create_symlink(launcher + ".real", launcher);
  EXPECT_EQ(monitorTestError(RebindMonitorSchedule(kCtx, path, "task-3")),
            "monitor runtime launcher must be a regular file");
  fs::remove(launcher);
  // rfind with position 0 is a prefix test; the text after the prefix is left open.
  EXPECT_EQ(monitorTestError(RebindMonitorSchedule(kCtx, path, "task-3")).rfind("inspect monitor runtime launcher: ", 0),
            0u);

  MonitorConfig unbound = monitortest::Config();
  const std::string other = tmp.str() + "/other";
  fs::create_directory(other);
  const std::string otherPath = monitortest::WriteConfig(other, unbound);
  // This configuration is valid with its empty runtime and could be written, but binding a task
  // also needs a launcher.
  auto unlaunched = BindMonitorSchedule(kCtx, otherPath, "t");
  ASSERT_FALSE(unlaunched);
  EXPECT_EQ(unlaunched.error().Find()->Message, "monitor runtime launcher is missing");
  EXPECT_EQ(errors::ReasonOf(unlaunched.error()), "invalid_input_file");
}

}  // namespace
}  // namespace sellbox::competitoranalysis
