// Tests of the preview dev server's lifecycle (start, reuse, status, logs, restart, stop), installs, builds and the
// runtime doctor. Each test runs on its own copy of the fixture project under its own HOME, on a port the system
// hands out, and kills any preview left running; PackageManagerTest puts a stub script in front of npm on PATH.
#include "sitebuilder/preview.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "sitebuilder/test_support.hpp"
#include "sitebuilder/util.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::sitebuilder {
namespace {

namespace fs = std::filesystem;
using strutil::ReadTestFile;
using strutil::ScopedEnv;
using strutil::WriteTestFile;

// A home, a runtime root and a copy of the fixture project of the test's
// own; whatever preview the test left running is killed at the end.
class PreviewTest : public testing::SiteProcessTest {
 protected:
  // The lifecycle test expects 5173 to be refused by default, so a list of reserved ports
  // inherited from the developer's shell must not be in force.
  PreviewTest() : SiteProcessTest("sitebuilder-preview"), reserved_("TARVO_SITE_BUILDER_RESERVED_PORTS", nullptr) {
    // The tests rewrite package.json and drop lock files and sources into the project, so they
    // work on a recursive copy and the fixture itself stays as it was.
    fs::copy(SB_PREVIEW_FIXTURE_DIR, project(), fs::copy_options::recursive);
  }
  // Runs before the base class is torn down, so the project's process table can still be read
  // here.
  ~PreviewTest() override {
    // The recorded pid leads its own process group, so the negative pid reaches npm, its shell and
    // the server together. An entry with the invented pid 99999999 does no harm: that lies above
    // Linux's pid limit of 4194304, so both calls simply fail.
    for (const auto& [name, entry] : ReadProcesses(project())) {
      ::kill(-entry.pid, SIGKILL);
      ::waitpid(entry.pid, nullptr, 0);
    }
    // A stop or restart takes the old pid out of the table, so the loop above cannot see it. This
    // wait has no time limit: a pid may go into stopped_ only once its process has been asked to
    // end, or the destructor would hang.
    for (int pid : stopped_) ::waitpid(pid, nullptr, 0);
  }

  // Takes effect only for a server started afterwards, so call it before StartPreview.
  void setDevScript(const std::string& script) {
    auto pkg = nlohmann::json::parse(ReadTestFile(project() + "/package.json"));
    pkg["scripts"]["dev"] = script;
    WriteTestFile(project() + "/package.json", pkg.dump(2));
  }
  // A negative answer may take the full half second, which matters when this is called in a loop.
  static bool answers(const std::string& url) { return WaitForHTTP(url, std::chrono::milliseconds(500)); }
  // A port the system hands out, where the automatic search would start at
  // 5174 like every other preview on the machine: another one answering there
  // would pass for this test's server being ready.
  static int systemAssignedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero from the empty initializer, and binding to port 0 is what makes the
    // system choose a free one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // getsockname overwrites addr with the address really bound, which is the only way to learn
    // the chosen port. The chain stops at the first failure, so no call gets a bad descriptor.
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    // Closed before returning because the preview server has to bind this port itself.
    if (fd >= 0) ::close(fd);
    // On failure the 0 means "automatic" to StartPreview, so the test then goes on with the
    // ordinary port search.
    return bound ? ntohs(addr.sin_port) : 0;
  }

  ScopedEnv reserved_;
  std::vector<int> stopped_;
  const ctx::Context ctx_ = ctx::Context::Background();
};

// One preview is carried through its whole life, and each step relies on the state the one before
// it left. The ASSERT lines guard values that later steps dereference.
TEST_F(PreviewTest, StartReuseStatusLogsRestartAndStop) {
  // The automatic port (and that it passes over 5173) is the end-to-end
  // lifecycle's, which runs alone among the previews of its suite.
  auto started = StartPreview(ctx_, project(), "", systemAssignedPort());
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  EXPECT_EQ(started->code, "PREVIEW_STARTED");
  EXPECT_TRUE(started->ready);
  EXPECT_EQ(started->mode, "vite");
  EXPECT_TRUE(started->url.starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(answers(started->url));
  EXPECT_EQ(ReadTestFile(activePreviewFile(project())), started->url);
  EXPECT_EQ(ReadProcesses(project()).at("vite").command,
            "npm run dev -- --host 127.0.0.1 --port " + started->url.substr(17));

  // The reserved port is refused before anything else, even while running.
  auto reserved = StartPreview(ctx_, project(), "vite", 5173);
  ASSERT_FALSE(reserved.has_value());
  EXPECT_EQ(reserved.error().Text(), "port 5173 is reserved for the host environment");

  ::unlink(activePreviewFile(project()).c_str());
  // The active preview file was just deleted, so finding it again below shows that reusing a
  // running server writes it anew. Port 0 must not lead to a second server either: the URL and pid
  // are those of the first start.
  auto again = StartPreview(ctx_, project(), "vite", 0);
  ASSERT_TRUE(again.has_value());
  // An ordered_json object compares its members in sequence, so this checks the order of the keys
  // as well as their values.
  EXPECT_EQ(StartPreviewResultJSON(*again),
            nlohmann::ordered_json({{"ok", true},
                                    {"code", "ALREADY_RUNNING"},
                                    {"mode", "vite"},
                                    {"url", started->url},
                                    {"pid", started->pid},
                                    {"logFile", started->logFile},
                                    {"ready", true}}));
  EXPECT_EQ(ReadTestFile(activePreviewFile(project())), started->url);

  const auto status = PreviewStatus(project(), false);
  EXPECT_EQ(status.code, "PREVIEW_STATUS");
  ASSERT_EQ(status.count, 1);
  EXPECT_TRUE(status.previews[0].running);
  EXPECT_EQ(status.previews[0].pid, started->pid);
  EXPECT_EQ(status.previews[0].cwd, project());
  // The registry spans projects, so no directory is needed. Exactly one entry is expected because
  // the registry lies under this test's own home, away from previews the developer has running.
  const auto global = PreviewStatus("", true);
  EXPECT_EQ(global.code, "GLOBAL_PREVIEW_STATUS");
  EXPECT_EQ(global.registry, (dir_.path() / "home/.tarvo/site-builder/global-previews.json").string());
  ASSERT_EQ(global.count, 1);
  EXPECT_EQ(global.previews[0].url, started->url);
  EXPECT_EQ(PreviewStatusResultJSON(global)["previews"][0]["running"], true);

  // An empty mode must find the entry that was stored under "vite".
  const auto logs = PreviewLogs(project(), "");
  EXPECT_TRUE(logs.running);
  EXPECT_EQ(logs.pid, started->pid);
  EXPECT_NE(logs.logTail.find("fixture: listening on " + started->url), std::string::npos) << logs.logTail;

  // A new port is used because a stop only sends an interrupt and does not wait: the old server
  // may still hold its port when the new one starts.
  auto restarted = RestartPreview(ctx_, project(), "", systemAssignedPort());
  ASSERT_TRUE(restarted.has_value()) << restarted.error().Text();
  // The table now holds the new server under "vite", so the old pid has to be remembered here to
  // be reaped.
  stopped_.push_back(started->pid);
  EXPECT_EQ(restarted->code, "PREVIEW_RESTARTED");
  EXPECT_EQ(restarted->stopped.code, "STOPPED");
  EXPECT_EQ(restarted->started.code, "PREVIEW_STARTED");
  EXPECT_NE(restarted->started.pid, started->pid);
  const auto json = RestartPreviewResultJSON(*restarted);
  EXPECT_EQ(json["stopped"]["pid"], started->pid);
  EXPECT_EQ(json["started"]["ready"], true);

  {
    // A server whose command line names a host keyword is never stopped,
    // and a restart then finds it still running.
    ScopedEnv keywords("TARVO_SITE_BUILDER_HOST_PROCESS_KEYWORDS", "Run Dev");
    // Keywords match without regard to case, so "Run Dev" is found in "npm run dev ..." and is
    // reported as it was configured. The refusal returns before the table is touched, which is why
    // the start that follows still finds the entry.
    auto refused = RestartPreview(ctx_, project(), "vite", 0);
    // A refused stop is not an error of the restart: it is told inside the record, beside what the
    // start found.
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->stopped.ok);
    EXPECT_EQ(refused->stopped.code, "HOST_PROCESS_REFUSED");
    EXPECT_EQ(refused->stopped.matchedKeyword, "Run Dev");
    EXPECT_EQ(refused->started.code, "ALREADY_RUNNING");
    EXPECT_EQ(refused->started.pid, restarted->started.pid);
    EXPECT_TRUE(answers(restarted->started.url));
  }

  // npm rewrites its own command line; the stop still knows it as its own.
  const auto stop = StopManagedProcess(project(), "vite");
  stopped_.push_back(restarted->started.pid);
  // This works only because the keyword variable ended with the block above; with it still set,
  // this stop would be refused too.
  EXPECT_EQ(stop.code, "STOPPED");
  // StopManagedProcess fills in the command when it refuses or when the pid now serves another
  // program, so an empty one shows that the process was recognised as the recorded one.
  EXPECT_EQ(stop.command, "");
  EXPECT_FALSE(fs::exists(activePreviewFile(project())));
  EXPECT_TRUE(PreviewStatus("", true).previews.empty());
  // The interrupt reaches the server npm started, not only npm.
  bool down = false;
  // Ending takes the server a moment after the interrupt, so it is polled: up to 50 rounds with
  // 100 ms between them, about five seconds besides the probes themselves.
  for (int i = 0; i < 50 && !down; ++i) {
    down = !answers(restarted->started.url);
    if (!down) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(down);
}

TEST_F(PreviewTest, ADevScriptThatExitsAtOnceFailsWithItsRedactedLog) {
  setDevScript("node server.js --exit-at-once");
  // npm and node may take seconds to start and fail on a loaded machine; the
  // bound only tells an answer on the server's death from the long timeout.
  const auto begin = std::chrono::steady_clock::now();
  auto started = StartPreview(ctx_, project(), "vite", systemAssignedPort(), std::chrono::seconds(120));
  ASSERT_FALSE(started.has_value());
  const std::string text = started.error().Text();
  EXPECT_TRUE(text.starts_with("preview process exited before becoming ready: ")) << text;
  // The error quotes the end of the log with the variable's name kept and only its value replaced,
  // so the reader still learns which setting was involved.
  EXPECT_NE(text.find("fixture: boot failed, DATABASE_URL="), std::string::npos) << text;
  EXPECT_NE(text.find("[REDACTED]"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60)) << "no wait for a dead server";
  // StartManagedProcess records the server in the table and the registry as soon as it is spawned,
  // before anyone knows whether it will answer. A failed start therefore has to take both entries
  // back, and must leave no active preview URL.
  EXPECT_FALSE(ReadProcesses(project()).contains("vite"));
  EXPECT_FALSE(fs::exists(activePreviewFile(project())));
  EXPECT_TRUE(readGlobalPreviews().empty());
  // The log stays for the reader.
  EXPECT_NE(ReadTestFile(logFilePath(project(), "vite")).find("hunter2"), std::string::npos);
}

TEST_F(PreviewTest, ASlowServerIsReportedStarting) {
  // The server listens after 5 seconds but the start waits only 1, so the wait ends while the
  // process is alive and not yet answering. That is a success with ready false, unlike a process
  // that has exited.
  setDevScript("node server.js --listen-after-ms 5000");
  auto started = StartPreview(ctx_, project(), "vite", systemAssignedPort(), std::chrono::milliseconds(1000));
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  EXPECT_EQ(started->code, "PREVIEW_STARTING");
  EXPECT_FALSE(started->ready);
  // The URL is published even before the server answers.
  EXPECT_EQ(ReadTestFile(activePreviewFile(project())), started->url);
  EXPECT_EQ(StopManagedProcess(project(), "vite").code, "STOPPED");
  // Recorded after the stop on purpose, since the destructor waits for this pid without a limit.
  stopped_.push_back(started->pid);
}

TEST_F(PreviewTest, RefusalsAndEmptyReports) {
  auto react = StartPreview(ctx_, project(), "react", 0);
  ASSERT_FALSE(react.has_value());
  EXPECT_EQ(react.error().Text(), "mode must be vite");
  auto restart = RestartPreview(ctx_, project(), "react", 0);
  ASSERT_FALSE(restart.has_value());
  EXPECT_EQ(restart.error().Text(), "mode must be vite");
  {
    // The space after the comma is deliberate: the second port has to be recognised despite it.
    ScopedEnv ports("TARVO_SITE_BUILDER_RESERVED_PORTS", "6001, 6002");
    auto reserved = StartPreview(ctx_, project(), "vite", 6002);
    ASSERT_FALSE(reserved.has_value());
    EXPECT_EQ(reserved.error().Text(), "port 6002 is reserved for the host environment");
  }
  {
    // The lock file makes pnpm the project's package manager, so the error below must name pnpm
    // and not npm.
    WriteTestFile(project() + "/pnpm-lock.yaml", "lockfileVersion: '9.0'\n");
    fs::create_directories(dir_.path() / "empty-bin");
    ScopedEnv path("PATH", (dir_.path() / "empty-bin").c_str());
    auto missing = StartPreview(ctx_, project(), "vite", 0);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(), "pnpm is not installed or not available on PATH");
    EXPECT_TRUE(ReadProcesses(project()).empty());
  }

  // The pid is left out because it is 0. The empty logTail also shows that no refused start got as
  // far as StartManagedProcess, which writes a header to the log before it looks for the program.
  EXPECT_EQ(PreviewLogsResultJSON(PreviewLogs(project(), "vite")),
            nlohmann::ordered_json({{"ok", true},
                                    {"mode", "vite"},
                                    {"running", false},
                                    {"logFile", logFilePath(project(), "vite")},
                                    {"logTail", ""}}));
  EXPECT_EQ(PreviewStatusResultJSON(PreviewStatus(project(), false)).dump(),
            R"({"ok":true,"code":"PREVIEW_STATUS","cwd":")" + project() + R"(","count":0,"previews":null})");
  // An entry whose process ended is listed, not running, and kept.
  ProcessTable table;
  // No process can have this pid on Linux, so the entry is sure to be dead. Its empty strings and
  // zero port are left out of the JSON below.
  table["vite"] = {99999999, "npm run dev", project(), "", "", "", 0};
  ASSERT_TRUE(WriteProcesses(project(), table).has_value());
  const auto status = PreviewStatusResultJSON(PreviewStatus(project(), false));
  EXPECT_EQ(status["previews"][0].dump(),
            R"({"cwd":")" + project() + R"(","mode":"vite","pid":99999999,"running":false})");
  // Asking about one project only reads its table; dropping dead entries is left to the global
  // status.
  EXPECT_EQ(ReadProcesses(project()).size(), 1u);
}

TEST_F(PreviewTest, GlobalStatusPrunesDeadEntries) {
  GlobalPreviews previews;
  // The key has the form globalPreviewKey builds: the absolute project directory, "::" and the
  // name.
  previews["/gone::vite"] = {"/gone", "vite", 99999999, "", 0, "", ""};
  writeGlobalPreviews(previews);
  const auto status = PreviewStatus("", true);
  EXPECT_EQ(status.count, 0);
  // Read back from disk, to show that the dead entry left the stored registry and not just the
  // answer.
  EXPECT_TRUE(readGlobalPreviews().empty());
  EXPECT_EQ(PreviewStatusResultJSON(status)["previews"], nullptr);
}

// Package managers stood in for by one script that records each call and
// behaves as the test's variables say.
class PackageManagerTest : public PreviewTest {
 protected:
  // The stub directory comes first on PATH, so its four names win over real package managers,
  // while node and the system tools are still found behind it.
  PackageManagerTest()
      : path_("PATH", ((dir_.path() / "bin").string() + ":" + ::getenv("PATH")).c_str()),
        calls_("SB_STUB_CALLS", (dir_.path() / "calls.txt").c_str()) {
    // The script takes its name from $0, so one text serves as all four managers. It logs the call
    // before acting, so version probes are recorded too. Whatever is neither --version nor install
    // counts as a build, which can fail once, fail with a chosen status, or create dist. Its
    // helpers are called by absolute path and do not depend on PATH.
    const std::string stub =
        "#!/bin/sh\n"
        "name=$(/usr/bin/basename \"$0\")\n"
        "echo \"$name $* yarnScripts=${YARN_ENABLE_SCRIPTS:-}\" >> \"$SB_STUB_CALLS\"\n"
        "case \"$1\" in\n"
        "  --version) echo \"${SB_STUB_VERSION:-1.0.0}\"; exit 0;;\n"
        "  install) echo \"installed\"; echo \"fetch DATABASE_URL=postgres://u:pw@h/db\" >&2;"
        " exit ${SB_STUB_INSTALL_EXIT:-0};;\n"
        "esac\n"
        "if [ -f fail-once ]; then /bin/rm -f fail-once; echo \"Error: Cannot find Native Binding\" >&2; exit 1; fi\n"
        "if [ -n \"$SB_STUB_BUILD_EXIT\" ]; then echo \"syntax error\" >&2; exit \"$SB_STUB_BUILD_EXIT\"; fi\n"
        "/bin/mkdir -p dist\n";
    for (const char* name : {"npm", "pnpm", "yarn", "bun"}) {
      WriteTestFile(dir_.path() / "bin" / name, stub);
      // Without the execute permission the stubs could not be run as commands.
      fs::permissions(dir_.path() / "bin" / name, fs::perms::owner_all);
    }
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::string text = ReadTestFile(dir_.path() / "calls.txt");
    std::size_t at = 0;
    while (at < text.size()) {
      const auto nl = text.find('\n', at);
      // For the last line without a newline, nl is npos and the oversized length is cut at the end
      // of the text. A closing newline adds no empty entry: "a\nb\n" gives "a" and "b".
      out.push_back(text.substr(at, nl - at));
      at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }
  ScopedEnv path_;
  ScopedEnv calls_;
};

TEST_F(PackageManagerTest, InstallCommandsWithAndWithoutScripts) {
  struct Case {
    const char* lockFile;  // nullptr: npm
    const char* version;
    bool ignoreScripts;
    std::string call;  // the install as the package manager saw it
  };
  const std::string cache = ProjectNpmCacheDir(project());
  // Yarn is the case that depends on the version: 1.22.19 gets the --ignore-scripts flag, while
  // 4.1.0 gets YARN_ENABLE_SCRIPTS=false in its environment and no flag. Only npm is given the
  // project's cache directory on its command line.
  const Case cases[] = {
      {nullptr, "10.8.0", false, "npm install --cache " + cache + " --no-audit --no-fund --prefer-offline yarnScripts="},
      {nullptr, "10.8.0", true,
       "npm install --cache " + cache + " --no-audit --no-fund --prefer-offline --ignore-scripts yarnScripts="},
      {"pnpm-lock.yaml", "9.1.0", true, "pnpm install --prefer-offline --ignore-scripts yarnScripts="},
      {"yarn.lock", "1.22.19", true, "yarn install --ignore-scripts yarnScripts="},
      {"yarn.lock", "4.1.0", true, "yarn install yarnScripts=false"},
      {"yarn.lock", "4.1.0", false, "yarn install yarnScripts="},
      {"bun.lock", "1.1.0", true, "bun install --ignore-scripts yarnScripts="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // A lock file left by the previous case would compete with this one in choosing the package
    // manager.
    for (const char* lock : {"pnpm-lock.yaml", "yarn.lock", "bun.lock"}) fs::remove(project() + "/" + lock);
    if (c.lockFile) WriteTestFile(project() + "/" + c.lockFile, "");
    // Each case starts with an empty call log, so the last call read below cannot stem from an
    // earlier case.
    fs::remove(dir_.path() / "calls.txt");
    ScopedEnv version("SB_STUB_VERSION", c.version);
    auto result = InstallDependencies(ctx_, project(), InstallOptions{c.ignoreScripts});
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->ok);
    EXPECT_EQ(result->code, "INSTALL_OK");
    ASSERT_FALSE(calls().empty());
    // Only the last call is compared, because a version probe may be logged before the install.
    EXPECT_EQ(calls().back(), c.call);
    EXPECT_EQ(InstallResultJSON(*result).contains("ignoreScripts"), c.ignoreScripts);
  }
}

TEST_F(PackageManagerTest, InstallResultRecords) {
  auto pkg = nlohmann::json::parse(ReadTestFile(project() + "/package.json"));
  // Depending on vite is what makes the bundler override apply to this project.
  pkg["devDependencies"]["vite"] = "^5.4.0";
  WriteTestFile(project() + "/package.json", pkg.dump());
  ScopedEnv fail("SB_STUB_INSTALL_EXIT", "1");
  auto result = InstallDependencies(ctx_, project());
  ASSERT_TRUE(result.has_value());
  const auto json = InstallResultJSON(*result);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  // The order is part of the contract: the fields shared with a build, then the override report,
  // then the command's own fields in the same object and not nested.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "code", "packageManager", "npmCache", "durationMs",
                                            "rollupWasmOverride", "status", "command", "cwd", "stdoutTail",
                                            "stderrTail"}));
  EXPECT_EQ(json["ok"], false);
  EXPECT_EQ(json["code"], "INSTALL_FAILED");
  EXPECT_EQ(json["packageManager"], "npm");
  EXPECT_EQ(json["npmCache"], ProjectNpmCacheDir(project()));
  EXPECT_EQ(json["status"], 1);
  EXPECT_EQ(json["stdoutTail"], "installed\n");
  // The stub prints a database URL with the password "pw" to stderr, and the reported tail must
  // not contain it.
  EXPECT_EQ(json["stderrTail"].get<std::string>().find("pw@"), std::string::npos);
  // The override is reported as written although the install itself failed.
  EXPECT_EQ(json["rollupWasmOverride"]["changed"], true);
  EXPECT_TRUE(json["durationMs"].is_number_integer());
  // The override pinned the bundler in package.json.
  EXPECT_NE(ReadTestFile(project() + "/package.json").find("@rollup/wasm-node"), std::string::npos);
}

TEST_F(PackageManagerTest, BuildScriptsAndArtifacts) {
  auto pkg = nlohmann::json::parse(ReadTestFile(project() + "/package.json"));
  // An empty script still counts as a build script; below, the number 7 does not, because it is
  // not a string.
  pkg["scripts"]["build"] = "";
  WriteTestFile(project() + "/package.json", pkg.dump());
  auto built = RunBuild(ctx_, project());
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  EXPECT_TRUE(built->ok);
  EXPECT_EQ(built->code, "BUILD_OK");
  EXPECT_EQ(BuildResultJSON(*built)["artifacts"], nlohmann::ordered_json::array({"dist"}));
  // The exact list shows that a build runs the package manager once, with no version probe before
  // it.
  EXPECT_EQ(calls(), (std::vector<std::string>{"npm run build -- yarnScripts="}));

  // The dist left by the first build would otherwise be there to be listed as an artifact of the
  // failing one.
  fs::remove_all(project() + "/dist");
  ScopedEnv fail("SB_STUB_BUILD_EXIT", "2");
  auto failed = RunBuild(ctx_, project());
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->code, "BUILD_FAILED");
  EXPECT_EQ(failed->command.status, 2);
  EXPECT_EQ(BuildResultJSON(*failed)["artifacts"], nullptr);
  // The log covers the whole test: one call from the successful build and one from this failure.
  EXPECT_EQ(calls().size(), 2u) << "an ordinary failure is not retried";

  pkg["scripts"]["build"] = 7;
  WriteTestFile(project() + "/package.json", pkg.dump());
  auto numeric = RunBuild(ctx_, project());
  ASSERT_FALSE(numeric.has_value());
  EXPECT_EQ(numeric.error().Text(), "package.json has no build script");

  fs::remove(project() + "/package.json");
  auto none = RunBuild(ctx_, project());
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Text().starts_with("package.json: ")) << none.error().Text();
}

TEST_F(PackageManagerTest, AMissingNativeBindingInstallsNothing) {
  // The stub deletes this file when it fails, so a second run would succeed. BUILD_FAILED together
  // with a single logged call therefore shows that the build was neither retried nor preceded by
  // an install.
  WriteTestFile(project() + "/fail-once", "");
  auto built = RunBuild(ctx_, project());
  ASSERT_TRUE(built.has_value());
  EXPECT_FALSE(built->ok);
  EXPECT_EQ(built->code, "BUILD_FAILED");
  // Only site-install fetches packages.
  EXPECT_EQ(calls(), (std::vector<std::string>{"npm run build -- yarnScripts="}));
}

TEST(NativeBindingSigns, WhereverTheyAppear) {
  struct Case {
    const char* out;
    const char* err;
    const char* error;
    bool expected;
  };
  // Matching ignores case, and a sign counts in any of the three fields. In the joined row neither
  // piece is a sign alone, but "team" and " id mismatch" together read "team id mismatch".
  const Case cases[] = {
      {"", "Error: Cannot find NATIVE binding", "", true},
      {"missing @rollup/rollup-linux-x64-gnu", "", "", true},
      {"", "", "ERR_DLOPEN_FAILED", true},
      {"", "rollup.linux-x64-gnu.node", "", true},
      // The pieces join without a separator.
      {"team", " id mismatch", "", true},
      {"", "SyntaxError: Unexpected token", "", false},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    CommandResult result;
    result.stdoutTail = c.out;
    result.stderrTail = c.err;
    result.error = c.error;
    EXPECT_EQ(looksLikeNativeBindingIssue(result), c.expected) << c.out << "|" << c.err << "|" << c.error;
  }
}

TEST_F(PreviewTest, DoctorProbesTheRuntime) {
  // Planted so that the secret scan has something to report; the finding names the file relative
  // to the project.
  WriteTestFile(project() + "/src/config.ts", "const key = \"sk_live_0123456789abcdefghij\";\n");
  const auto withNode = Doctor(ctx_, project());
  // This half needs a real node and npm on the machine, since no stub is installed here.
  EXPECT_TRUE(withNode.node.installed);
  EXPECT_TRUE(withNode.node.version.starts_with("v")) << withNode.node.version;
  const auto json = DoctorResultJSON(withNode);
  EXPECT_EQ(json["ok"], true);
  EXPECT_EQ(json["cwd"], project());
  EXPECT_EQ(json["project"]["hasPackageJson"], true);
  EXPECT_EQ(json["packageManagers"]["npm"]["installed"], true);
  std::vector<std::string> managers;
  for (auto it = json["packageManagers"].begin(); it != json["packageManagers"].end(); ++it) {
    managers.push_back(it.key());
  }
  // The four managers are listed in this fixed order whether or not they are installed.
  EXPECT_EQ(managers, (std::vector<std::string>{"npm", "pnpm", "yarn", "bun"}));
  ASSERT_TRUE(json["secretHygiene"]["findings"].is_array());
  EXPECT_EQ(json["secretHygiene"]["findings"][0]["file"], "src/config.ts");

  fs::create_directories(dir_.path() / "empty-bin");
  ScopedEnv path("PATH", (dir_.path() / "empty-bin").c_str());
  const auto without = DoctorResultJSON(Doctor(ctx_, project()));
  EXPECT_EQ(without["node"]["installed"], false);
  EXPECT_EQ(without["packageManagers"]["npm"]["installed"], false);
  // A missing runtime is a finding in the report and not a failure of the doctor, so ok stays
  // true.
  EXPECT_EQ(without["ok"], true);
}

}  // namespace
}  // namespace sellbox::sitebuilder
