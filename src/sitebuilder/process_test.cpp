// Tests of the managed-process table and the global preview registry: start, stop, remove, damaged files, host
// processes refused, and concurrent starts. Each test gets its own HOME and runtime root from SiteProcessTest,
// runs `sh` children in a scratch project, and kills every pid it started when it ends.
#include "sitebuilder/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "procspawn/detached.hpp"
#include "sitebuilder/test_support.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::sitebuilder {
namespace {

namespace fs = std::filesystem;
using strutil::ReadTestFile;
using strutil::ScopedEnv;
using strutil::WriteTestFile;

// A home and a runtime root of the test's own, and every process the test
// started killed at the end.
class ManagedProcessTest : public testing::SiteProcessTest {
 protected:
  // Children run in the project directory, so it has to exist before the first start.
  ManagedProcessTest() : SiteProcessTest("sitebuilder-proc") {
    fs::create_directories(project());
  }
  ~ManagedProcessTest() override {
    // A negative pid addresses the whole process group. Managed children lead a group of their
    // own, so this also reaches a `sleep` that `sh` forked. waitpid then collects the process if
    // it is a child of the test, and returns at once with an error if it is not or was already
    // reaped.
    for (int pid : pids_) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // The registry's place while HOME is the fixture's home. A test that changes HOME has to ask
  // globalPreviewsPath() instead.
  std::string registryFile() const { return (dir_.path() / "home/.tarvo/site-builder/global-previews.json").string(); }

  // Runs `sh` with `args` in `dir`, or in project() when `dir` is empty. The URL and port are only
  // recorded, as nothing here listens on them. A failed start is reported with EXPECT, since
  // ASSERT cannot be used in a function that returns a value; the caller then gets an entry with
  // pid 0.
  ProcessEntry start(const std::string& name, std::vector<std::string> args, const std::string& dir = {}) {
    auto entry = StartManagedProcess(dir.empty() ? project() : dir, name, "sh", args, "http://127.0.0.1:1", 1);
    EXPECT_TRUE(entry.has_value()) << (entry ? "" : entry.error().Text());
    if (!entry) return {};
    pids_.push_back(entry->pid);
    return *entry;
  }
  // A process unrelated to any table.
  int spawnSleeper() {
    // The program and argument give the command line "/bin/sleep 30", which the test of a recorded
    // pid running another program compares with.
    procspawn::DetachedRequest req{"/bin/sleep", {"30"}, {}, -1, {}};
    auto pid = procspawn::StartDetached(req);
    EXPECT_TRUE(pid.has_value());
    pids_.push_back(pid.value_or(0));
    return pid.value_or(0);
  }
  // Polls up to 100 times at 20 ms, about 2 seconds. The last call decides the answer, so a
  // process that ends during the final sleep still counts as gone. No waitpid is needed first,
  // because an exited but unreaped process is not alive to isProcessAlive.
  static bool waitGone(int pid) {
    for (int i = 0; i < 100 && isProcessAlive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !isProcessAlive(pid);
  }
  // Throws on malformed JSON, which fails the test. nlohmann::json sorts its keys, so this serves
  // lookups; checks of key order compare the raw text.
  static nlohmann::json readJSON(const std::string& path) { return nlohmann::json::parse(ReadTestFile(path)); }

  // Every pid added here is killed by the destructor. It has no lock, so only the test's main
  // thread may add to it.
  std::vector<int> pids_;
};

TEST_F(ManagedProcessTest, TableFileFormsAndDamagedFiles) {
  // In turn: a null table, broken syntax, an array where an object belongs, and an entry whose pid
  // is a string. The last shows that one bad field empties the whole table.
  for (const char* damaged : {"null", "{broken", "[1,2]", R"({"vite": {"pid": "twelve"}})"}) {
    WriteTestFile(processesPath(project()), damaged);
    EXPECT_TRUE(ReadProcesses(project()).empty()) << damaged;
  }
  // A null entry is skipped without harming its neighbours, and fields that are left out keep
  // their defaults.
  WriteTestFile(processesPath(project()), R"({"gone": null, "vite": {"pid": 7, "command": "x y"}})");
  const auto table = ReadProcesses(project());
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.at("vite").pid, 7);

  // "vite" is inserted before "api", so the order in the file must come from the map's sorting and
  // not from insertion.
  ProcessTable out;
  out["vite"] = {12, "npm run dev", "site", "site/.tarvo/site-builder/logs/vite.log", "2026-01-02T03:04:05+08:00",
                 "", 0};
  out["api"] = {13, "a", "b", "c", "d", "http://127.0.0.1:9", 9};
  ASSERT_TRUE(WriteProcesses(project(), out).has_value());
  // Names in order, each entry's keys in its own order, empty URL and port left out.
  EXPECT_EQ(ReadTestFile(processesPath(project())),
            "{\n"
            "  \"api\": {\n    \"pid\": 13,\n    \"command\": \"a\",\n    \"cwd\": \"b\",\n    \"logFile\": \"c\",\n"
            "    \"startedAt\": \"d\",\n    \"url\": \"http://127.0.0.1:9\",\n    \"port\": 9\n  },\n"
            "  \"vite\": {\n    \"pid\": 12,\n    \"command\": \"npm run dev\",\n    \"cwd\": \"site\",\n"
            "    \"logFile\": \"site/.tarvo/site-builder/logs/vite.log\",\n"
            "    \"startedAt\": \"2026-01-02T03:04:05+08:00\"\n  }\n"
            "}\n");
  // The table is replaced by rename, so its permissions are those of the newly written file. The
  // mask looks at the others-read bit alone.
  EXPECT_EQ(fs::status(processesPath(project())).permissions() & fs::perms::others_read, fs::perms::others_read);
  // Nothing in this test creates the directory itself; working out the state paths does.
  EXPECT_TRUE(fs::is_directory(stateDir(project()) + "/logs"));
}

// The preview registry's bytes, its forgiving reader, and the process
// table's strict one.
TEST_F(ManagedProcessTest, RecordBytesAndReads) {
  EXPECT_EQ(GlobalPreviewEntryJSON({"site", "dev", 12, "http://x", 9, "l.log", "t0"}).dump(),
            R"({"cwd":"site","mode":"dev","pid":12,"url":"http://x","port":9,"logFile":"l.log","startedAt":"t0"})");
  // The two records differ on empty fields: a preview entry leaves out an empty logFile, while a
  // process entry, checked next, still writes it.
  EXPECT_EQ(GlobalPreviewEntryJSON({}).dump(), R"({"cwd":"","mode":"","pid":0,"startedAt":""})");
  EXPECT_EQ(ProcessEntryJSON({}).dump(), R"({"pid":0,"command":"","cwd":"","logFile":"","startedAt":""})");

  const std::string registry = globalPreviewsPath();
  ASSERT_FALSE(registry.empty());
  fs::create_directories(fs::path(registry).parent_path());
  // In "a", the numeric cwd, the string pid, the null logFile and the port 70000000000, beyond an
  // int's 2147483647, each fall back to their default, while mode and url survive and the unknown
  // "zz" is ignored. "b" is no object and "c" is null, so both are dropped. That leaves "a" and
  // "d", whose negative pid is kept as read.
  WriteTestFile(registry, R"({"a":{"cwd":1,"mode":"dev","pid":"x","port":70000000000,"url":"u","zz":1,"logFile":null},)"
                          R"("b":5,"c":null,"d":{"pid":-4}})");
  const GlobalPreviews previews = readGlobalPreviews();
  ASSERT_EQ(previews.size(), 2u);
  EXPECT_EQ(GlobalPreviewEntryJSON(previews.at("a")).dump(), R"({"cwd":"","mode":"dev","pid":0,"url":"u","startedAt":""})");
  EXPECT_EQ(previews.at("d").pid, -4);

  // Faults that cost the registry a single field or entry empty the process table: a port of
  // 3000000000 overflows int, and a number for url, a fractional pid, an array entry and a boolean
  // startedAt have the wrong type.
  for (const char* damaged : {R"({"vite":{"pid":1,"port":3000000000}})", R"({"vite":{"url":5}})",
                              R"({"vite":{"pid":1.5}})", R"({"vite":[]})", R"({"vite":{"startedAt":false}})"}) {
    WriteTestFile(processesPath(project()), damaged);
    EXPECT_TRUE(ReadProcesses(project()).empty()) << damaged;
  }
  // The strict reader still accepts a negative pid, an unknown key and a null field, which reads
  // as empty. The url is therefore missing when the entry is written out again, while port 8
  // stays.
  WriteTestFile(processesPath(project()), R"({"vite":{"pid":-3,"zz":[],"url":null,"port":8}})");
  const auto table = ReadProcesses(project());
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(ProcessEntryJSON(table.at("vite")).dump(),
            R"({"pid":-3,"command":"","cwd":"","logFile":"","startedAt":"","port":8})");
}

TEST_F(ManagedProcessTest, StartTwiceKeepsTheSecondAndAppendsTheLog) {
  const auto first = start("vite", {"-c", "echo first; sleep 30"});
  const auto second = start("vite", {"-c", "echo second >&2; sleep 30"});
  ASSERT_NE(first.pid, second.pid);
  const auto table = ReadProcesses(project());
  // The table is keyed by name, so the second start replaces the first entry. The first process is
  // then known only to pids_, through which the fixture kills it.
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.at("vite").pid, second.pid);
  // Arguments are joined without quoting, so the recorded command cannot be split back into the
  // original arguments.
  EXPECT_EQ(second.command, "sh -c echo second >&2; sleep 30");
  EXPECT_EQ(second.cwd, project());
  EXPECT_EQ(second.logFile, logFilePath(project(), "vite"));
  EXPECT_EQ(second.url, "http://127.0.0.1:1");
  EXPECT_TRUE(strutil::ParseRFC3339Time(second.startedAt).has_value()) << second.startedAt;
  // A fraction of a second would bring a '.' into the timestamp.
  EXPECT_EQ(second.startedAt.find('.'), std::string::npos) << "whole seconds";

  std::string log;
  for (int i = 0; i < 100 && log.find("second") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = ReadTestFile(second.logFile);
  }
  EXPECT_EQ(log.find("\n--- start "), 0u);
  // Finding both headers proves the append: had the second start truncated the log, the first
  // header would be gone.
  EXPECT_NE(log.find(" :: sh -c echo first; sleep 30 ---\n"), std::string::npos);
  EXPECT_NE(log.find(" :: sh -c echo second >&2; sleep 30 ---\n"), std::string::npos);
  // The newline makes this match the child's output and not the header, where "first" is followed
  // by ";". The same holds for "second", which the child writes to stderr, so both streams reach
  // the log.
  EXPECT_NE(log.find("first\n"), std::string::npos);
  EXPECT_NE(log.find("second\n"), std::string::npos);

  // The child runs in the project directory, in a group of its own.
  EXPECT_EQ(::getpgid(second.pid), second.pid);
  // The kernel reports the resolved directory, so the comparison needs a project() path free of
  // symlinks.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(second.pid) + "/cwd"), fs::path(project()));

  const auto registry = readJSON(registryFile());
  // This has to be an ASSERT: operator[] on a const json object must not be given a missing key.
  ASSERT_TRUE(registry.contains(project() + "::vite"));
  EXPECT_EQ(registry[project() + "::vite"]["pid"], second.pid);
}

TEST_F(ManagedProcessTest, StartFailures) {
  auto missing = StartManagedProcess(project(), "vite", "sellbox-no-such-program", {"dev"}, "", 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("start process: ")) << missing.error().Text();
  // The header went to the log before the start failed; no entry was made.
  EXPECT_NE(ReadTestFile(logFilePath(project(), "vite")).find(":: sellbox-no-such-program dev ---"),
            std::string::npos);
  EXPECT_TRUE(ReadProcesses(project()).empty());

  // With a regular file as the project, no state directory can be created below it. That failure
  // is ignored when the paths are worked out, so it first shows when the log is opened.
  WriteTestFile(dir_.path() / "plain-file", "x");
  auto noLog = StartManagedProcess((dir_.path() / "plain-file").string(), "vite", "sh", {"-c", "true"}, "", 0);
  ASSERT_FALSE(noLog.has_value());
  EXPECT_TRUE(noLog.error().Text().starts_with("open log file: ")) << noLog.error().Text();
}

TEST_F(ManagedProcessTest, RelativeProjectKeysTheRegistryByItsAbsolutePath) {
  const auto cwd = fs::current_path();
  // The working directory belongs to the whole test process. It is restored before the first
  // ASSERT below, since an early return would otherwise leave later tests in this directory.
  fs::current_path(dir_.path());
  const auto entry = start("vite", {"-c", "sleep 30"}, "site");
  // Has to be computed while the working directory is still changed, because a relative path is
  // resolved against it. The "./" and the trailing slash are cleaned away, giving the same key as
  // "site".
  const std::string cleaned = globalPreviewKey("./site/", "vite");
  // A program given by a relative path is found from here, not from the project.
  WriteTestFile(dir_.path() / "tool.sh", "#!/bin/sh\nsleep 30\n");
  fs::permissions(dir_.path() / "tool.sh", fs::perms::owner_all);
  // Called directly because start() can only run `sh`.
  auto tool = StartManagedProcess(project(), "tool", "./tool.sh", {}, "", 0);
  fs::current_path(cwd);
  ASSERT_TRUE(tool.has_value()) << tool.error().Text();
  pids_.push_back(tool->pid);
  EXPECT_EQ(cleaned, project() + "::vite");
  // The entry keeps the path as passed; only the registry key is made absolute.
  EXPECT_EQ(entry.cwd, "site");
  const auto registry = readJSON(registryFile());
  ASSERT_TRUE(registry.contains(project() + "::vite")) << registry.dump();
  EXPECT_EQ(registry[project() + "::vite"]["cwd"], "site");
  // The mode of a registered preview is the process name.
  EXPECT_EQ(registry[project() + "::vite"]["mode"], "vite");
}

TEST_F(ManagedProcessTest, StopOutcomes) {
  // Nothing recorded: still drops a registry entry of that project and name.
  GlobalPreviews stray;
  // 99999999 is above Linux's highest possible pid, 4194304, so no process can have it. The entry
  // is only in the registry, and the process table has none.
  stray[globalPreviewKey(project(), "vite")] = {project(), "vite", 99999999, "", 0, "", ""};
  writeGlobalPreviews(stray);
  const auto none = StopManagedProcess(project(), "vite");
  EXPECT_EQ(StopResultJSON(none).dump(), R"({"ok":true,"code":"NOT_RUNNING","name":"vite"})");
  EXPECT_TRUE(readGlobalPreviews().empty());

  // A live process of its own: asked to stop, everything forgotten.
  const auto live = start("vite", {"-c", "sleep 30"});
  // Gives the stop a marker to clear.
  writeActivePreview(project(), "http://127.0.0.1:1");
  const auto stopped = StopManagedProcess(project(), "vite");
  EXPECT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.code, "STOPPED");
  EXPECT_EQ(stopped.pid, live.pid);
  EXPECT_EQ(stopped.logFile, live.logFile);
  // The stop sends an interrupt, which takes effect asynchronously, so the end of the process has
  // to be waited for.
  EXPECT_TRUE(waitGone(live.pid));
  EXPECT_TRUE(ReadProcesses(project()).empty());
  EXPECT_FALSE(fs::exists(activePreviewFile(project())));
  EXPECT_TRUE(readGlobalPreviews().empty());

  // A process that already ended.
  const auto ended = start("vite", {"-c", "exit 0"});
  // Without this wait the stop could still find the process alive and answer STOPPED.
  ASSERT_TRUE(waitGone(ended.pid));
  writeActivePreview(project(), "http://127.0.0.1:1");
  const auto stale = StopManagedProcess(project(), "vite");
  EXPECT_TRUE(stale.ok);
  EXPECT_EQ(stale.code, "STALE_REMOVED");
  EXPECT_EQ(stale.pid, ended.pid);
  EXPECT_TRUE(ReadProcesses(project()).empty());
  EXPECT_FALSE(fs::exists(activePreviewFile(project())));
}

TEST_F(ManagedProcessTest, ARecordedPidNowRunningAnotherProgramIsNotSignalled) {
  const int other = spawnSleeper();
  ProcessTable table;
  // Pairs the sleeper's live pid with a command it is not running, as when the system has given a
  // finished server's pid to another program.
  table["vite"] = {other, "npm run dev -- --host 127.0.0.1 --port 5174", project(), logFilePath(project(), "vite"),
                   "2020-01-01T00:00:00+00:00", "http://127.0.0.1:5174", 5174};
  ASSERT_TRUE(WriteProcesses(project(), table).has_value());
  const auto result = StopManagedProcess(project(), "vite");
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.code, "STALE_REMOVED");
  // The answer carries the command line looked up for the pid, not the one recorded in the table.
  EXPECT_EQ(result.command, "/bin/sleep 30");
  EXPECT_TRUE(ReadProcesses(project()).empty());
  // Gives a wrongly sent signal time to act; checked at once, the sleeper might still look alive.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(isProcessAlive(other));
}

TEST_F(ManagedProcessTest, HostProcessesAreRefusedAndLeftAlone) {
  struct Case {
    const char* keywords;  // nullptr: the defaults
    std::vector<std::string> args;
    const char* matched;
  };
  // After `sh -c script`, the next word becomes $0, so the keyword is on the command line without
  // changing what runs. The second case also covers the list's form: entries are split at commas
  // and trimmed, "shop-host" matches regardless of case, and the answer is "Shop-Host" as
  // configured.
  const Case cases[] = {
      {nullptr, {"-c", "sleep 30", "electron-vite"}, "electron-vite"},
      {"nothing-here, Shop-Host ", {"-c", "sleep 30", "shop-host"}, "Shop-Host"},
  };
  for (const auto& c : cases) {
    ScopedEnv keywords("TARVO_SITE_BUILDER_HOST_PROCESS_KEYWORDS", c.keywords);
    // The refused entry of the previous case is still in the table under this name, and this start
    // replaces it.
    const auto entry = start("vite", c.args);
    const std::string before = ReadTestFile(processesPath(project()));
    const auto result = StopManagedProcess(project(), "vite");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.code, "HOST_PROCESS_REFUSED");
    EXPECT_EQ(result.matchedKeyword, c.matched);
    EXPECT_EQ(result.pid, entry.pid);
    EXPECT_NE(result.command.find("sleep 30"), std::string::npos);
    // Comparing the bytes shows that a refusal leaves the table exactly as it was.
    EXPECT_EQ(ReadTestFile(processesPath(project())), before);
    EXPECT_TRUE(readGlobalPreviews().contains(globalPreviewKey(project(), "vite")));
    EXPECT_TRUE(isProcessAlive(entry.pid));
  }
}

TEST(ProcessQueries, AliveCommandAndKeywords) {
  EXPECT_FALSE(isProcessAlive(0));
  EXPECT_FALSE(isProcessAlive(-1));
  EXPECT_TRUE(isProcessAlive(::getpid()));
  EXPECT_EQ(InspectProcessCommand(0), "");
  EXPECT_EQ(InspectProcessCommand(99999999), "");
  EXPECT_FALSE(InspectProcessCommand(::getpid()).empty());

  // An exited child not yet reaped has finished its work.
  const pid_t child = ::fork();
  // _exit leaves at once, so the forked copy runs none of the test program's exit handlers and
  // flushes none of its buffered output a second time.
  if (child == 0) ::_exit(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Until the waitpid below, the child is a zombie that still owns its pid, and a plain kill(pid,
  // 0) would succeed. Liveness therefore cannot rest on that call alone.
  EXPECT_FALSE(isProcessAlive(child));
  ::waitpid(child, nullptr, 0);

  ScopedEnv keywords("TARVO_SITE_BUILDER_HOST_PROCESS_KEYWORDS", nullptr);
  EXPECT_EQ(MatchHostProcessKeyword(""), "");
  EXPECT_EQ(MatchHostProcessKeyword("/Applications/Code Helper (Renderer)"), "Code Helper");
  EXPECT_EQ(MatchHostProcessKeyword("node /x/ELECTRON-VITE dev"), "electron-vite");
  // An ordinary dev server command must match no default keyword, or stopping it would be refused.
  EXPECT_EQ(MatchHostProcessKeyword("npm run dev --host 127.0.0.1 --port 5174"), "");
}

TEST_F(ManagedProcessTest, RegistryFallsBackAndCanBeOff) {
  // A regular file in place of a directory blocks creation below it even for root, whom permission
  // bits would not stop.
  WriteTestFile(dir_.path() / "not-a-dir", "x");
  {
    ScopedEnv home("HOME", (dir_.path() / "not-a-dir").c_str());
    EXPECT_EQ(globalPreviewsPath(), (dir_.path() / "rt/global-previews.json").string());
    const auto entry = start("vite", {"-c", "sleep 30"});
    EXPECT_TRUE(readJSON(globalPreviewsPath()).contains(globalPreviewKey(project(), "vite")));
    {
      // Now neither the home nor the runtime root can hold the registry, so its path is empty and
      // it reads as empty.
      ScopedEnv tmp("TARVO_SITE_BUILDER_TMP", (dir_.path() / "not-a-dir/rt").c_str());
      EXPECT_EQ(globalPreviewsPath(), "");
      EXPECT_TRUE(readGlobalPreviews().empty());
      // Starts and stops still work with the registry off.
      const auto other = start("api", {"-c", "sleep 30"});
      // "vite" from the outer block and "api": the table lives in the project and does not depend
      // on the registry.
      EXPECT_EQ(ReadProcesses(project()).size(), 2u);
      EXPECT_EQ(StopManagedProcess(project(), "api").code, "STOPPED");
    }
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "home/.tarvo/site-builder/.write-probe"));
}

TEST_F(ManagedProcessTest, RegistrationDropsDeadEntries) {
  GlobalPreviews old;
  old["/gone::vite"] = {"/gone", "vite", 99999999, "", 0, "", ""};
  // A pid of 0 counts as dead too, so registering the live process below leaves one entry out of
  // three.
  old["/zero::vite"] = {"/zero", "vite", 0, "", 0, "", ""};
  writeGlobalPreviews(old);
  start("vite", {"-c", "sleep 30"});
  const auto registry = readGlobalPreviews();
  ASSERT_EQ(registry.size(), 1u);
  EXPECT_TRUE(registry.contains(globalPreviewKey(project(), "vite")));
  // Unreadable registries read as empty.
  WriteTestFile(registryFile(), "not json");
  EXPECT_TRUE(readGlobalPreviews().empty());
}

TEST_F(ManagedProcessTest, ConcurrentStartsLoseNoEntry) {
  constexpr int kPerWriter = 8;
  // One list per writer, so the threads never touch the same vector.
  std::vector<std::vector<ProcessEntry>> made(2);
  {
    // The jthreads join when this block ends, so both lists are complete before they are read
    // below.
    std::vector<std::jthread> writers;
    for (int w = 0; w < 2; ++w) {
      // `w` is captured by value because the loop changes it while the threads run.
      writers.emplace_back([&, w] {
        for (int i = 0; i < kPerWriter; ++i) {
          // The names run from p0-0 to p1-7, all different, so 16 entries must survive; a lost
          // update would show as a smaller count. start() is avoided because it would add to pids_
          // from both threads.
          auto entry = StartManagedProcess(project(), "p" + std::to_string(w) + "-" + std::to_string(i), "sh",
                                           {"-c", "sleep 30"}, "", 0);
          if (entry) made[w].push_back(*entry);
        }
      });
    }
  }
  // Done before the ASSERT, so the children are killed even when the count is wrong.
  for (const auto& list : made) {
    for (const auto& e : list) pids_.push_back(e.pid);
  }
  ASSERT_EQ(made[0].size() + made[1].size(), 2u * kPerWriter);
  EXPECT_EQ(ReadProcesses(project()).size(), 2u * kPerWriter);
  EXPECT_EQ(readGlobalPreviews().size(), 2u * kPerWriter);
  EXPECT_FALSE(fs::exists(processesPath(project()) + ".lock"));
}

TEST_F(ManagedProcessTest, RemoveForgetsWithoutStopping) {
  const auto entry = start("vite", {"-c", "sleep 30"});
  writeActivePreview(project(), "http://127.0.0.1:1");
  // The marker holds the bare URL, with no newline after it.
  EXPECT_EQ(ReadTestFile(activePreviewFile(project())), "http://127.0.0.1:1");
  RemoveManagedProcess(project(), "vite");
  EXPECT_TRUE(ReadProcesses(project()).empty());
  EXPECT_TRUE(readGlobalPreviews().empty());
  EXPECT_FALSE(fs::exists(activePreviewFile(project())));
  EXPECT_TRUE(isProcessAlive(entry.pid));
  // Without an entry the marker stays.
  writeActivePreview(project(), "http://127.0.0.1:2");
  RemoveManagedProcess(project(), "vite");
  EXPECT_TRUE(fs::exists(activePreviewFile(project())));
  // An empty URL neither clears nor rewrites the marker; clearActivePreview is the call that
  // removes it.
  writeActivePreview(project(), "");
  EXPECT_EQ(ReadTestFile(activePreviewFile(project())), "http://127.0.0.1:2");
}

}  // namespace
}  // namespace sellbox::sitebuilder
