#include "competitoranalysis/monitor/monitor_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "competitoranalysis/monitor/monitor.hpp"
#include "procspawn/spawn.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;

constexpr const char* kManaged = "/plugins/data/cli-tools/plugins/veltrix-com-storehand/tools/sellbox";

TEST(MonitorRuntime, ManagedLayoutGivesToolDirectoryAndVersion) {
  const std::string root = "/home/u/.kestrel";
  const std::string tool = root + kManaged;
  struct Case {
    std::string path;
    std::string tool_dir;
    std::string version;
  } cases[] = {
      {tool + "/versions/1.2.3/prefix/bin/sellbox.exe", tool, "1.2.3"},
      {tool + "/versions/1.2.3/prefix/sellbox", tool, "1.2.3"},
      {tool + "//versions/./10.0.7/prefix/bin/sellbox.cmd", tool, "10.0.7"},
      {"C:\\Users\\u\\.kestrel\\plugins\\data\\cli-tools\\plugins\\veltrix-com-storehand\\tools\\sellbox\\versions\\"
       "1.2.3\\prefix\\bin\\sellbox.exe",
       "C:/Users/u/.kestrel" + std::string(kManaged), "1.2.3"},
      {tool + "/versions/1.2.3/binary/sellbox", "", ""},        // the older layout
      {tool + "/versions/1.2/prefix/bin/sellbox", "", ""},      // two numbers
      {tool + "/versions/v1.2.3/prefix/bin/sellbox", "", ""},   // a leading letter
      {tool + "/versions/1.2.3/prefix/bin/other", "", ""},      // another program
      {tool + "/versions/1.2.3/prefix/x/bin/sellbox", "", ""},  // too deep
      {"/usr/local/bin/sellbox", "", ""},
  };
  for (const auto& c : cases) {
    const MonitorManagedCLIInfo info = monitorManagedCLIInfo(c.path);
    EXPECT_EQ(info.tool_dir, c.tool_dir) << c.path;
    EXPECT_EQ(info.version, c.version) << c.path;
  }
  const std::string plugins = root + "/plugins/data/cli-tools/plugins";
  EXPECT_EQ(monitorManagedCLIPluginsRoot(tool + "/versions/1.2.3/binary/sellbox"), plugins);
  EXPECT_EQ(monitorManagedCLIPluginsRoot(plugins + "/local_veltrix-com-storehand/x"), plugins);
  EXPECT_EQ(monitorManagedCLIPluginsRoot(plugins + "/only-a-name"), "");
  EXPECT_EQ(monitorManagedCLIPluginsRoot("/usr/local/bin/sellbox"), "");
}

TEST(MonitorRuntime, ScheduleCommandQuotesTheLauncherForBinSh) {
  MonitorRuntimeBinding b;
  b.LauncherPath = "/srv/it's here/.competitor-workflow/run-monitor.sh";
  b.LauncherKind = "sh";
  auto cmd = MonitorRuntimeScheduleCommand(b);
  ASSERT_TRUE(cmd) << cmd.error().Text();
  EXPECT_EQ(*cmd, "/bin/sh '/srv/it'\"'\"'s here/.competitor-workflow/run-monitor.sh'");
  struct Case {
    std::string path, kind, want;
  } failures[] = {
      {"relative/run-monitor.sh", "sh", "monitor launcher path must be absolute"},
      {"  ", "sh", "monitor launcher path is required"},
      {"/srv/run-monitor.cmd", "cmd", "monitor launcher kind \"cmd\" needs Windows"},
      {"/srv/run-monitor.sh", "bash", "unsupported monitor launcher kind \"bash\""},
  };
  for (const auto& c : failures) {
    b.LauncherPath = c.path;
    b.LauncherKind = c.kind;
    auto r = MonitorRuntimeScheduleCommand(b);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// A program that answers the monitor probe (or fails it) and otherwise
// reports which copy ran, with what arguments and search path.
void writeStub(const fs::path& path, const std::string& name, bool supportsMonitor = true) {
  fs::create_directories(path.parent_path());
  strutil::WriteTestFile(path, "#!/bin/sh\nif [ \"${4:-}\" = --help ]; then exit " + std::string(supportsMonitor ? "0" : "1") +
                                   "; fi\nprintf 'ran " + name + " %s\\n' \"$*\"\nprintf 'PATH=%s\\n' \"$PATH\"\n");
  fs::permissions(path, fs::perms::owner_all);
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class MonitorLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_.path() / "it's a dir";
    plugins_ = base_ / "plugins/data/cli-tools/plugins";
    config_ = base_ / "monitor" / "monitor_config.json";
    fs::create_directories(config_.parent_path());
    strutil::WriteTestFile(config_, "{}");
  }

  fs::path installed(const std::string& plugin, const std::string& version, bool supportsMonitor = true,
                     const std::string& layout = "prefix/bin") {
    const fs::path p = plugins_ / plugin / "tools/sellbox/versions" / version / layout / "sellbox";
    writeStub(p, plugin + "@" + version, supportsMonitor);
    return p;
  }

  // `searchPath` is where set-up looks for node (by default nowhere).
  MonitorRuntimeBinding prepare(const fs::path& cli, const std::string& searchPath = "/nonexistent") {
    ScopedEnv path("PATH", searchPath);
    auto b = PrepareMonitorRuntimeLauncher(ctx::Context::Background(), config_.string(), cli.string());
    EXPECT_TRUE(b) << b.error().Text();
    return b ? *b : MonitorRuntimeBinding{};
  }

  // Runs the scheduler's command line the way a scheduler would.
  procspawn::Result schedule(const MonitorRuntimeBinding& b, std::vector<std::string> env = {}) {
    auto cmd = MonitorRuntimeScheduleCommand(b);
    EXPECT_TRUE(cmd) << cmd.error().Text();
    env.push_back("PATH=/usr/bin:/bin");
    auto r = procspawn::Run(ctx::Context::Background(),
                            {.program = "/bin/sh", .args = {"-c", cmd ? *cmd : "exit 99"}, .env = env,
                             .work_dir = {}, .max_output_bytes = 1 << 20, .timeout = std::chrono::seconds(30)});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : procspawn::Result{};
  }

  std::string ranLine(const std::string& who) const {
    return "ran " + who + " workflow competitor-analysis monitor run --config " + config_.string() +
           " --timeout 4m --format json\n";
  }

  strutil::ScopedTempDir tmp_{"monitor-launcher"};
  fs::path base_, plugins_, config_;
};

TEST_F(MonitorLauncherTest, PrepareWritesThePinnedShellLauncherAndItsBinding) {
  const fs::path pinned = installed("veltrix-com-storehand", "1.4.0");
  const fs::path nodeDir = base_ / "node bin";
  writeStub(nodeDir / "node", "node");
  const MonitorRuntimeBinding b = prepare(pinned, nodeDir.string() + ":/bin");
  const fs::path launcher = config_.parent_path() / ".competitor-workflow" / "run-monitor.sh";
  EXPECT_EQ(b.PluginID, "veltrix-com-storehand");
  EXPECT_EQ(b.CLIPath, pinned.string());
  EXPECT_EQ(b.CLIPluginRoot, (plugins_ / "veltrix-com-storehand/tools/sellbox").string());
  EXPECT_EQ(b.CLIVersion, "1.4.0");
  EXPECT_EQ(b.NodePath, (nodeDir / "node").string());
  EXPECT_EQ(b.LauncherPath, launcher.string());
  EXPECT_EQ(b.LauncherKind, "sh");
  auto valid = ValidateMonitorRuntimeBinding(b);
  EXPECT_TRUE(valid) << valid.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(launcher.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = strutil::ReadTestFile(launcher);
  EXPECT_EQ(text.rfind("#!/bin/sh\nMONITOR_RUNTIME_REVISION=2\n"
                       "# Generated by sellbox competitor-analysis monitor init. Do not replace with bare sellbox.\n"
                       "set -eu\n",
                       0),
            0u);

  // The pinned program wins over the environment's, with node's directory first on the path.
  writeStub(base_ / "env" / "sellbox", "env");
  const auto r = schedule(b, {"SELLBOX_PATH=" + (base_ / "env" / "sellbox").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, ranLine("veltrix-com-storehand@1.4.0") + "PATH=" + nodeDir.string() + ":/usr/bin:/bin\n");

  ASSERT_TRUE(RemoveMonitorRuntimeLauncher(config_.string()));
  EXPECT_FALSE(fs::exists(launcher));
  EXPECT_TRUE(RemoveMonitorRuntimeLauncher(config_.string()));  // already gone
}

TEST_F(MonitorLauncherTest, PrepareRefusesBadPathsAndWritesNothing) {
  const fs::path cli = base_ / "bin" / "sellbox";
  writeStub(cli, "plain");
  struct Case {
    std::string config, cli, want;
  } cases[] = {
      {"monitor_config.json", cli.string(), "monitor config path must be absolute"},
      {config_.string(), "sellbox", "sellbox CLI path must be absolute"},
      {config_.string(), (base_ / "missing").string(), "inspect sellbox CLI: "},
      {config_.string(), (base_ / "bin").string(), "sellbox CLI path is a directory"},
  };
  for (const auto& c : cases) {
    auto r = PrepareMonitorRuntimeLauncher(ctx::Context::Background(), c.config, c.cli);
    ASSERT_FALSE(r) << c.cli;
    EXPECT_EQ(r.error().Text().rfind(c.want, 0), 0u) << r.error().Text();
  }
  EXPECT_FALSE(fs::exists(config_.parent_path() / ".competitor-workflow"));

  // Outside the managed layout the binding carries no tool directory or version.
  const MonitorRuntimeBinding b = prepare(cli);
  EXPECT_EQ(b.CLIPluginRoot, "");
  EXPECT_EQ(b.CLIVersion, "");
  EXPECT_EQ(schedule(b).out, ranLine("plain") + "PATH=/usr/bin:/bin\n");
}

TEST_F(MonitorLauncherTest, WhileThePinnedFileExistsNothingElseStandsIn) {
  const fs::path pinned = installed("veltrix-com-storehand", "1.4.0");
  installed("veltrix-com-storehand", "1.10.0");
  writeStub(base_ / "env" / "sellbox", "env");
  const MonitorRuntimeBinding b = prepare(pinned);
  writeStub(pinned, "intruder");
  const auto r = schedule(b, {"SELLBOX_PATH=" + (base_ / "env" / "sellbox").string()});
  EXPECT_EQ(r.exit_code, 31);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("\"reason\":\"plugin_cli_integrity_mismatch\""), std::string::npos) << r.err;

  // A pinned program that matches but fails the probe is not replaced either.
  writeStub(pinned, "old", false);
  const auto old = schedule(prepare(pinned), {"SELLBOX_PATH=" + (base_ / "env" / "sellbox").string()});
  EXPECT_EQ(old.exit_code, 31);
  EXPECT_EQ(old.out, "");
  EXPECT_NE(old.err.find("\"reason\":\"plugin_cli_unavailable\""), std::string::npos) << old.err;
}

TEST_F(MonitorLauncherTest, WithThePinnedProgramGoneTheEnvironmentThenTheNewestInstalledVersionRuns) {
  const fs::path pinned = installed("veltrix-com-storehand", "1.4.0");
  const MonitorRuntimeBinding b = prepare(pinned);
  fs::remove(pinned);
  const fs::path env = base_ / "env" / "sellbox";
  writeStub(env, "env");
  // The host's variable is preferred to the generic one.
  EXPECT_EQ(schedule(b, {"KESTREL_PLUGIN_CLI_SELLBOX_PATH=" + env.string(), "SELLBOX_PATH=/nowhere"}).out,
            ranLine("env") + "PATH=/usr/bin:/bin\n");

  installed("veltrix-com-storehand", "1.9.0");
  installed("veltrix-com-storehand", "1.10.0");                 // numerically newest
  installed("veltrix-com-storehand", "2.0.0", false);           // fails the probe
  installed("veltrix-com-storehand", "v3.0.0");                 // not a version
  installed("veltrix-com-storehand", "1.3.9");                  // below the pinned version
  installed("veltrix-com-storehand", "9.9.9", true, "binary");  // older layout, only when nothing else
  auto r = schedule(b, {"SELLBOX_PATH=/nowhere"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, ranLine("veltrix-com-storehand@1.10.0") + "PATH=/usr/bin:/bin\n");

  // The local copy of the plugin is searched as well; equal versions: the last root wins.
  installed("local_veltrix-com-storehand", "1.10.0");
  EXPECT_EQ(schedule(b).out, ranLine("local_veltrix-com-storehand@1.10.0") + "PATH=/usr/bin:/bin\n");

  // With no current-layout copy left, the older layout is used without the version bound.
  fs::remove_all(plugins_ / "local_veltrix-com-storehand");
  for (const char* v : {"1.9.0", "1.10.0"}) fs::remove_all(plugins_ / "veltrix-com-storehand/tools/sellbox/versions" / v);
  installed("veltrix-com-storehand", "0.1.0", true, "binary");
  fs::remove_all(plugins_ / "veltrix-com-storehand/tools/sellbox/versions/9.9.9");
  EXPECT_EQ(schedule(b).out, ranLine("veltrix-com-storehand@0.1.0") + "PATH=/usr/bin:/bin\n");
}

TEST_F(MonitorLauncherTest, NoWorkingProgramExitsWith31AndTheUnavailableLine) {
  const fs::path pinned = installed("veltrix-com-storehand", "1.4.0");
  const MonitorRuntimeBinding b = prepare(pinned);
  fs::remove(pinned);
  installed("veltrix-com-storehand", "1.5.0", false);
  writeStub(base_ / "env" / "sellbox", "env", false);
  const auto r = schedule(b, {"SELLBOX_PATH=" + (base_ / "env" / "sellbox").string()});
  EXPECT_EQ(r.exit_code, 31);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "{\"success\":false,\"error\":{\"exit_code\":31,\"reason\":\"plugin_cli_unavailable\",\"message\":\"Competitor "
            "monitor runtime is unavailable; no compatible storehand sellbox was found.\"}}\n");
}

}  // namespace
}  // namespace sellbox::competitoranalysis
