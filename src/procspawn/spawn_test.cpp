#include "procspawn/spawn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "errors/secrets.hpp"
#include "procspawn/detached.hpp"

namespace sellbox::procspawn {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

Request Sh(std::string script) {
  Request r;
  r.program = "/bin/sh";
  r.args = {"-c", std::move(script)};
  r.env = {"PATH=/usr/bin:/bin"};
  return r;
}

TEST(Spawn, CapturesStreamsStatusEnvironmentAndDirectory) {
  Request r = Sh(R"sh(printf 'out:%s' "$GREETING"; printf 'err:%s' "$(pwd)" >&2; exit 7)sh");
  r.env.push_back("GREETING=hi there");
  r.work_dir = std::filesystem::temp_directory_path().string();
  auto res = procspawn::Run(ctx::Context{}, r);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->exit_code, 7);
  EXPECT_EQ(res->out, "out:hi there");
  EXPECT_EQ(res->err, "err:" + std::filesystem::canonical(r.work_dir).string());
  EXPECT_FALSE(res->timed_out);
}

TEST(Spawn, OutputPastTheCapIsDroppedAndMarked) {
  Request r = Sh("head -c 200000 /dev/zero; echo done >&2");
  r.max_output_bytes = 1000;
  auto res = procspawn::Run(ctx::Context{}, r);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->exit_code, 0);  // the child was never blocked by a full pipe
  EXPECT_EQ(res->out.size(), 1000u);
  EXPECT_TRUE(res->out_truncated);
  EXPECT_EQ(res->err, "done\n");
  EXPECT_FALSE(res->err_truncated);
}

TEST(Spawn, TimeOutAndCancellationKillTheWholeGroup) {
  // The grandchild sleep keeps the pipes open; only a group kill ends it.
  Request r = Sh("sleep 30 & sleep 30");
  r.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto res = procspawn::Run(ctx::Context{}, r);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_TRUE(res->timed_out);
  EXPECT_EQ(res->term_signal, SIGKILL);

  std::stop_source source;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    source.request_stop();
  });
  auto res2 = procspawn::Run(ctx::Context{}.WithStopToken(source.get_token()), Sh("sleep 30"));
  ASSERT_TRUE(res2.has_value()) << res2.error().Text();
  EXPECT_TRUE(res2->canceled);
  EXPECT_FALSE(res2->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Processes of group `group` still running (a zombie has ended).
int liveMembers(pid_t group) {
  int live = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == group && state != 'Z' && state != 'X') ++live;
  }
  return live;
}

// A run killed outright (no code of it runs again) takes its child's whole
// group with it, grandchildren included.
TEST(Spawn, AKilledRunEndsItsChildsGroup) {
  const auto dir = std::filesystem::temp_directory_path() / ("spawn-sentinel-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string marker = (dir / "group").string();
  const pid_t run = ::fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    (void)procspawn::Run(ctx::Context{}, Sh("sleep 30 & sleep 30 & echo $$ > " + marker + ".t && mv " + marker +
                                            ".t " + marker + "; wait"));
    ::_exit(0);
  }
  pid_t group = 0;
  for (int i = 0; i < 500 && group == 0; ++i) {
    std::ifstream in(marker);
    in >> group;
    if (group == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(group, 0);
  EXPECT_GE(liveMembers(group), 3);  // the shell and its two sleeps
  ::kill(run, SIGKILL);
  ::waitpid(run, nullptr, 0);
  for (int i = 0; i < 500 && liveMembers(group) > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(liveMembers(group), 0);
  ::kill(-group, SIGKILL);
  std::filesystem::remove_all(dir);
}

// Live processes whose command line holds `token`.
int liveHolding(const std::string& token) {
  int live = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    // A process may end while it is read: what cannot be read holds nothing.
    std::string cmdline;
    const int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[4096];
    for (ssize_t n = 0; (n = ::read(fd, buf, sizeof buf)) > 0;) cmdline.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (cmdline.find(token) == std::string::npos) continue;
    if (ProbeProcess(std::stoll(name)) == ProcessPresence::Alive) ++live;
  }
  return live;
}

// Waits until `want(liveHolding(token))`, at most about five seconds.
bool within5s(const std::string& token, const std::function<bool(int)>& want) {
  for (int i = 0; i < 500; ++i) {
    if (want(liveHolding(token))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// What a child started and sent out of its group and session ends with the
// run: when the run is killed, when the child kills its parent or the run as
// its first act, and when a time-out ends it. Every process of a case
// carries its token in its command line.
TEST(Spawn, NothingAChildStartedOutlivesItsRun) {
  // A grandchild in a session of its own, and a great-grandchild whose
  // parent has gone (a double fork out of the session).
  const std::string escapes =
      R"(setsid sh -c 'sleep 30; true' "$0" & setsid sh -c "sh -c 'sleep 30; true' \"$0\" &" & )";
  const struct {
    const char* name;
    std::string first;  // the child's first act
  } cases[] = {
      {"run-killed", ""},
      // The child ends of itself once what it sent away runs: the run
      // returns, and what the child left behind does not outlive it.
      {"child-ends", ""},
      {"kills-parent", "kill -9 $PPID; "},
      // The run stands two above the child: keeper, then its guard.
      {"kills-run",
       "read -r _ _ _ guard _ < /proc/$PPID/stat; read -r _ _ _ run _ < /proc/$guard/stat; kill -9 $run; "},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 4; ++round) {
      const std::string token = "keeper-case-" + std::to_string(::getpid()) + "-" + c.name + std::to_string(round);
      const bool ends = std::string_view(c.name) == "child-ends";
      Request r = Sh(c.first + escapes + (ends ? "while [ $(pgrep -c -f \"$0\") -lt 5 ]; do sleep 0.01; done" : "sleep 30; true"));
      r.args.push_back(token);
      const pid_t run = ::fork();
      ASSERT_GE(run, 0);
      if (run == 0) {
        (void)procspawn::Run(ctx::Context{}, r);
        ::_exit(0);
      }
      if (c.first.empty()) {
        // The shell and both escapes run; then the run is killed outright.
        EXPECT_TRUE(within5s(token, [](int n) { return n >= 3; })) << token;
        ::kill(run, SIGKILL);
      }
      ::waitpid(run, nullptr, 0);
      EXPECT_TRUE(within5s(token, [](int n) { return n == 0; })) << token << ": " << liveHolding(token);
    }
  }
  // A child that kills its parent is told apart: what happened, and what to do.
  {
    auto killed = procspawn::Run(ctx::Context{}, Sh("kill -9 $PPID; sleep 30"));
    ASSERT_FALSE(killed.has_value());
    EXPECT_THAT(killed.error().Text(), HasSubstr("/bin/sh killed its parent process"));
    EXPECT_THAT(killed.error().Text(), HasSubstr("Run the command again"));
    // Killed before the keeper saw it run, or after.
    EXPECT_THAT(killed.error().Text(), ::testing::ContainsRegex("(start|wait) /bin/sh: No child processes$"));
  }
  // A time-out ends what left the group too.
  const std::string token = "keeper-case-" + std::to_string(::getpid()) + "-timeout";
  Request r = Sh(escapes + "sleep 30; true");
  r.args.push_back(token);
  r.timeout = 500ms;
  auto res = procspawn::Run(ctx::Context{}, r);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_TRUE(res->timed_out);
  EXPECT_TRUE(within5s(token, [](int n) { return n == 0; })) << liveHolding(token);
}

// A child that is not this program gets neither the variables that carry
// secrets nor any variable whose value holds one the process remembered.
TEST(Spawn, ChildEnvironmentHoldsNoSecret) {
  ::setenv("TARVO_GATEWAY_TOKEN", "gw-token-1", 1);
  ::setenv("SELLBOX_FORCE_CHAT_TOKEN", "chat-token-1", 1);
  ::setenv("SPAWN_TEST_CARRIER", "Bearer saved-login-token-9", 1);
  ::setenv("SPAWN_TEST_PLAIN", "kept", 1);
  errors::RegisterSecret("saved-login-token-9");
  Request r = Sh(R"sh(env)sh");
  r.env = ChildEnvironment();
  auto res = procspawn::Run(ctx::Context{}, r);
  errors::ForgetRegisteredSecrets();
  for (const char* name : {"TARVO_GATEWAY_TOKEN", "SELLBOX_FORCE_CHAT_TOKEN", "SPAWN_TEST_CARRIER", "SPAWN_TEST_PLAIN"}) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_THAT(res->out, HasSubstr("SPAWN_TEST_PLAIN=kept"));
  for (const char* gone : {"gw-token-1", "chat-token-1", "saved-login-token-9", "TARVO_GATEWAY_TOKEN"}) {
    EXPECT_THAT(res->out, ::testing::Not(HasSubstr(gone))) << gone;
  }
}

TEST(Spawn, MissingProgramOrDirectoryFailsToStart) {
  Request missing;
  missing.program = "/nonexistent/program";
  auto res = procspawn::Run(ctx::Context{}, missing);
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().Text(), HasSubstr("start /nonexistent/program"));
  EXPECT_TRUE(errors::Is(res.error(), errors::Condition::NotExist));

  Request bad_dir = Sh("true");
  bad_dir.work_dir = "/nonexistent/dir";
  EXPECT_FALSE(procspawn::Run(ctx::Context{}, bad_dir).has_value());
}

}  // namespace
}  // namespace sellbox::procspawn
