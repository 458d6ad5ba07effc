#include "procspawn/detached.hpp"
#include "strutil/scoped_temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace sellbox::procspawn {
namespace {

namespace fs = std::filesystem;

std::string detachedReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits for the child (it is ours, so waitpid works) and gives its status.
int detachedReap(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(Detached, OwnSessionNullStdinAppendedLogAndNoLeakedDescriptors) {
  const strutil::ScopedTempDir tmp("detached_test");
  const fs::path& dir = tmp.path();
  fs::path log = dir / "worker.log";
  { std::ofstream(log) << "before\n"; }
  int logFd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(logFd, 0);
  // Deliberately inheritable: the start must still keep it from the child.
  int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);

  DetachedRequest req;
  req.program = "/bin/sh";
  req.args = {"-c",
              "read -r _ _ _ _ _ sid _ < /proc/$$/stat; echo \"sid=$sid pid=$$\"; "
              "echo \"stdin=$(readlink /proc/$$/fd/0)\"; "
              "if [ -e /proc/$$/fd/" + std::to_string(leak) + " ]; then echo leaked; fi; "
              "echo \"v=$MARK\"; echo err >&2"};
  req.env = {"PATH=/usr/bin:/bin", "MARK=x1"};
  req.output_fd = logFd;
  auto pid = StartDetached(req);
  ::close(logFd);
  ::close(leak);
  ASSERT_TRUE(pid.has_value()) << pid.error().Text();
  // Exited but not yet reaped: a zombie has finished its work and reads as gone.
  siginfo_t exited{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(*pid), &exited, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(ProcessAlive(*pid));
  EXPECT_EQ(ProbeProcess(*pid), ProcessPresence::Gone);
  int status = detachedReap(*pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(ProcessAlive(*pid));

  std::string text = detachedReadAll(log);
  EXPECT_EQ(text.rfind("before\n", 0), 0u) << text;
  EXPECT_NE(text.find("sid=" + std::to_string(*pid) + " pid=" + std::to_string(*pid)), std::string::npos) << text;
  EXPECT_NE(text.find("stdin=/dev/null"), std::string::npos) << text;
  EXPECT_EQ(text.find("leaked"), std::string::npos) << text;
  EXPECT_NE(text.find("v=x1"), std::string::npos) << text;
  EXPECT_NE(text.find("err\n"), std::string::npos) << text;
}

TEST(Detached, MissingProgramFailsWithItsName) {
  DetachedRequest req;
  req.program = "/nonexistent/worker-binary";
  auto pid = StartDetached(req);
  ASSERT_FALSE(pid.has_value());
  EXPECT_NE(pid.error().Text().find("/nonexistent/worker-binary"), std::string::npos) << pid.error().Text();
}

TEST(Detached, RunsInTheGivenDirectory) {
  const strutil::ScopedTempDir tmp("detached_cwd");
  const fs::path& dir = tmp.path();
  DetachedRequest req;
  req.program = "/bin/sh";
  req.args = {"-c", "pwd > where.txt"};
  req.work_dir = dir.string();
  auto pid = StartDetached(req);
  ASSERT_TRUE(pid.has_value()) << pid.error().Text();
  detachedReap(*pid);
  EXPECT_EQ(detachedReadAll(dir / "where.txt"), fs::canonical(dir).string() + "\n");

  req.work_dir = (dir / "missing").string();
  EXPECT_FALSE(StartDetached(req).has_value());
}

TEST(Detached, LivenessOfIds) {
  EXPECT_FALSE(ProcessAlive(0));
  EXPECT_FALSE(ProcessAlive(-5));
  EXPECT_TRUE(ProcessAlive(::getpid()));
  EXPECT_TRUE(ProcessAlive(1));  // another user's process: EPERM still means alive
}

// A child started after a reading of the clock is seen to start after it
// (within the second the boot time is rounded to), and this process before.
TEST(Detached, StartTimeOrdersProcesses) {
  using namespace std::chrono;
  const auto before = system_clock::now();
  std::this_thread::sleep_for(milliseconds(20));
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto childStart = ProcessStartTime(child);
  const auto selfStart = ProcessStartTime(::getpid());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(childStart.has_value());
  ASSERT_TRUE(selfStart.has_value());
  EXPECT_GE(*childStart, before - seconds(1));
  EXPECT_LE(*childStart, system_clock::now() + seconds(1));
  EXPECT_LE(*selfStart, *childStart);
  EXPECT_FALSE(ProcessStartTime(0).has_value());
  EXPECT_FALSE(ProcessStartTime(child).has_value());  // reaped: no entry left

  // The boot time the clocks give is the system's own ("btime").
  std::ifstream stat("/proc/stat");
  std::string line;
  long long btime = -1;
  while (std::getline(stat, line)) {
    if (line.starts_with("btime ")) btime = std::stoll(line.substr(6));
  }
  ASSERT_GE(btime, 0);
  const auto boot = WallTimeAfterBoot(nanoseconds(0));
  ASSERT_TRUE(boot.has_value());
  EXPECT_NEAR(static_cast<double>(duration_cast<seconds>(boot->time_since_epoch()).count()), static_cast<double>(btime), 1);
  // One reading gives both the start and the time running since.
  const auto since = ProcessStartAfterBoot(::getpid());
  ASSERT_TRUE(since.has_value());
  EXPECT_EQ(WallTimeAfterBoot(*since), selfStart);
  const auto running = RunningSinceBoot(*since);
  ASSERT_TRUE(running.has_value());
  EXPECT_GT(*running, milliseconds(20));
}

}  // namespace
}  // namespace sellbox::procspawn
