#include "procspawn/detached.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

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

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : request.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(errors::FromErrno("start", request.program, rc));
  return static_cast<int>(pid);
}

namespace {

// The state letter of /proc/<pid>/stat (after the parenthesised name, which
// may itself hold parentheses); 0 when unreadable.
char procStateLetter(std::int64_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 8192) break;
  }
  ::close(fd);
  const auto paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return 0;
  return text[paren + 2];
}

}  // namespace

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
