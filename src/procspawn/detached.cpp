#include "procspawn/detached.hpp"

#include <fcntl.h>
#include <time.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "procspawn/spawn_call.hpp"

namespace sellbox::procspawn {

std::expected<int, errors::Error> StartDetached(const DetachedRequest& request) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (request.output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, request.output_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, request.output_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // Whatever this process holds open (locks, sockets, other logs) must not
  // stay open for the lifetime of a worker that outlives it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!request.work_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, request.work_dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A session of its own: no controlling terminal, so a hang-up or an
  // interrupt of the invoking shell does not reach the worker.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto pid = internal::SpawnProgram(request.program, request.args, request.env, actions, attr, false);
  if (!pid) return std::unexpected(pid.error());
  return static_cast<int>(*pid);
}

namespace {

// A small /proc file whole; "" when unreadable.
std::string readProcFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 65536) break;
  }
  ::close(fd);
  return text;
}

// The fields of /proc/<pid>/stat after the parenthesised name (which may
// itself hold parentheses and blanks): the state letter is fields[0], so the
// manual's field n is fields[n - 3]. Empty when unreadable.
std::vector<std::string> procStatFields(std::int64_t pid) {
  const std::string text = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return {};
  std::vector<std::string> fields;
  std::size_t i = paren + 1;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n') ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

char procStateLetter(std::int64_t pid) {
  const auto fields = procStatFields(pid);
  return fields.empty() || fields[0].empty() ? 0 : fields[0][0];
}

std::optional<std::uint64_t> procParseUnsigned(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The boot time in whole seconds of the wall clock: what /proc/stat gives as
// "btime" (the wall clock less the time since boot, cut to the second),
// read from the two clocks rather than from that file, which is long.
std::optional<std::uint64_t> procBootTime() {
  timespec wall {};
  timespec boot {};
  if (::clock_gettime(CLOCK_REALTIME, &wall) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
  const std::int64_t wallNs = std::int64_t{wall.tv_sec} * 1'000'000'000 + wall.tv_nsec;
  const std::int64_t bootNs = std::int64_t{boot.tv_sec} * 1'000'000'000 + boot.tv_nsec;
  if (wallNs < bootNs) return std::nullopt;
  return static_cast<std::uint64_t>((wallNs - bootNs) / 1'000'000'000);
}

}  // namespace

std::optional<std::chrono::nanoseconds> ProcessStartAfterBoot(std::int64_t pid) {
  if (pid < 1) return std::nullopt;
  const auto fields = procStatFields(pid);
  // Field 22: the start time in clock ticks after boot.
  if (fields.size() < 20) return std::nullopt;
  const auto ticks = procParseUnsigned(fields[19]);
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  if (!ticks || perSecond <= 0) return std::nullopt;
  using namespace std::chrono;
  return duration_cast<nanoseconds>(duration<double>(static_cast<double>(*ticks) / static_cast<double>(perSecond)));
}

std::optional<std::chrono::system_clock::time_point> WallTimeAfterBoot(std::chrono::nanoseconds sinceBoot) {
  const auto boot = procBootTime();
  if (!boot) return std::nullopt;
  using namespace std::chrono;
  return system_clock::time_point(seconds(*boot)) + duration_cast<system_clock::duration>(sinceBoot);
}

std::optional<std::chrono::nanoseconds> RunningSinceBoot(std::chrono::nanoseconds sinceBoot) {
  timespec now {};
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  using namespace std::chrono;
  const auto up = seconds(now.tv_sec) + nanoseconds(now.tv_nsec);
  return up > sinceBoot ? up - sinceBoot : nanoseconds(0);
}

std::optional<std::chrono::system_clock::time_point> ProcessStartTime(std::int64_t pid) {
  const auto since = ProcessStartAfterBoot(pid);
  return since ? WallTimeAfterBoot(*since) : std::nullopt;
}

ProcessPresence ProbeProcess(std::int64_t pid) {
  if (pid < 1 || pid > std::numeric_limits<pid_t>::max()) return ProcessPresence::Unknown;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) {
    if (errno == ESRCH) return ProcessPresence::Gone;
    if (errno != EPERM) return ProcessPresence::Unknown;
  }
  const char state = procStateLetter(pid);
  if (state == 'Z' || state == 'X') return ProcessPresence::Gone;
  return ProcessPresence::Alive;
}

bool ProcessAlive(int pid) { return ProbeProcess(pid) == ProcessPresence::Alive; }

}  // namespace sellbox::procspawn
