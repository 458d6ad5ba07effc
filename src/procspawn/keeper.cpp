// The keeper: a forked process that starts one child program and ends its whole process tree when told or when
// its owner goes, reporting to the owner over a socket. The owner learns the child's pid before the child runs,
// and the code between fork and exec uses async-signal-safe calls only (no allocation, locks or stdio).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <vector>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "procspawn/spawn.hpp"
#include "procspawn/spawn_call.hpp"

extern char** environ;

namespace sellbox::procspawn::internal {
namespace {

// One message on the keeper's socket: a kind and a number.
constexpr std::size_t kMessage = 5;
// From the keeper.
constexpr char kPid = 'P';      // the child's pid: it has not run yet
constexpr char kRunning = 'S';  // it is running the program
constexpr char kFailed = 'E';   // it could not (errno); it is gone
constexpr char kExited = 'X';   // its wait status
// To the keeper.
constexpr char kKillAll = 'K';
constexpr char kStandDown = 'Q';
constexpr char kEnd = 'F';  // kill everything below, then leave

// Fixed descriptors inside the keeper.
constexpr int kControlFd = 3;
constexpr int kOutFd = 4;
constexpr int kErrFd = 5;

bool sendMessage(int fd, char kind, std::int32_t value) {
  char buf[kMessage];
  buf[0] = kind;
  std::memcpy(buf + 1, &value, sizeof value);
  std::size_t done = 0;
  while (done < kMessage) {
    const ssize_t n = ::send(fd, buf + done, kMessage - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A whole message; false at end of file or on an error.
bool readMessage(int fd, char& kind, std::int32_t& value) {
  char buf[kMessage];
  std::size_t done = 0;
  while (done < kMessage) {
    const ssize_t n = ::read(fd, buf + done, kMessage - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  kind = buf[0];
  std::memcpy(&value, buf + 1, sizeof value);
  return true;
}

// --- inside the keeper: a fork of a threaded process, so async-signal-safe
// calls only (no allocation, no locks, no stdio) ---

long parseDecimal(const char* s, const char** end) {
  long v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
  *end = s;
  return v;
}

// The parent pid of `pid` from /proc/<pid>/stat; -1 when unreadable.
long parentOf(const char* pidText) {
  char path[64] = "/proc/";
  std::size_t at = 6;
  for (const char* p = pidText; *p != '\0' && at < sizeof path - 6; ++p) path[at++] = *p;
  std::memcpy(path + at, "/stat", 6);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // After the last ')' of the name: " S ppid ..."
  char* close = nullptr;
  for (char* p = buf; *p != '\0'; ++p) {
    if (*p == ')') close = p;
  }
  if (close == nullptr || close[1] == '\0' || close[2] == '\0' || close[3] != ' ') return -1;
  const char* end = nullptr;
  return parseDecimal(close + 4, &end);
}

// SIGKILL to every process whose parent is this one; how many there were.
int killChildren(pid_t self) {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  int found = 0;
  alignas(8) char buf[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      struct Entry {
        std::uint64_t ino;
        std::int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* e = reinterpret_cast<const Entry*>(buf + off);
      off += e->reclen;
      if (e->name[0] < '0' || e->name[0] > '9') continue;
      if (parentOf(e->name) != self) continue;
      const char* end = nullptr;
      const long pid = parseDecimal(e->name, &end);
      if (pid > 0) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ++found;
      }
    }
  }
  ::close(dir);
  return found;
}

// Kills the child's group, then every process below the keeper: each one
// killed leaves its own children to the keeper (the reaper of orphans
// below it), which kills them in turn, until it has no child left.
void killTree(pid_t child, int& childStatus, bool& childDone) {
  const pid_t self = ::getpid();
  if (!childDone) ::kill(-child, SIGKILL);
  for (bool scan = false;;) {
    // The scan of every process only while something is left to find.
    if (scan) killChildren(self);
    int status = 0;
    const pid_t done = ::waitpid(-1, &status, scan ? 0 : WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return;  // no child left
    scan = true;
    if (done == 0) continue;
    if (done == child && !childDone) {
      childDone = true;
      childStatus = status;
      sendMessage(kControlFd, kExited, status);
    }
  }
}

[[noreturn]] void runChild(const char* path, char* const* argv, char* const* envp, const char* workDir, int gate,
                           int report) {
  ::setpgid(0, 0);
  ::dup2(kOutFd, 1);
  ::dup2(kErrFd, 2);
  // stdin is the keeper's, /dev/null.
  const int g = ::fcntl(gate, F_DUPFD, 16);
  const int r = ::fcntl(report, F_DUPFD, 16);
  ::dup2(g, 6);
  ::dup2(r, 7);
  ::close_range(3, 5, 0);
  ::close_range(8, ~0U, 0);
  ::fcntl(7, F_SETFD, FD_CLOEXEC);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing of the program runs before the keeper has told its owner who
  // the child is: a child that kills its parent at once is still known.
  char go = 0;
  ssize_t n = 0;
  do {
    n = ::read(6, &go, 1);
  } while (n < 0 && errno == EINTR);
  ::close(6);
  int err = 0;
  if (n != 1) {
    err = ECANCELED;
  } else if (workDir != nullptr && ::chdir(workDir) != 0) {
    err = errno;
  } else {
    ::execve(path, argv, envp);
    err = errno;
  }
  while (::write(7, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Its own process group and the reaper of what it starts, deaf to the
// terminal's signals, with its children's ends reported to it.
void becomeReaperGroup() {
  ::setpgid(0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &dfl, nullptr);
}

[[noreturn]] void runKeeper(int control, int outFd, int errFd, const char* path, char* const* argv,
                            char* const* envp, const char* workDir) {
  // Its own group, deaf to the terminal's signals, so an interrupt meant for
  // the run does not end it before it acts; it holds nothing of its parent
  // but its socket and the child's output.
  const int null = ::open("/dev/null", O_RDWR);
  const int tc = ::fcntl(control, F_DUPFD, 16);
  const int tn = ::fcntl(null, F_DUPFD, 16);
  const int to = ::fcntl(outFd >= 0 ? outFd : null, F_DUPFD, 16);
  const int te = ::fcntl(errFd >= 0 ? errFd : null, F_DUPFD, 16);
  for (int fd = 0; fd < 3; ++fd) ::dup2(tn, fd);
  ::dup2(tc, kControlFd);
  ::dup2(to, kOutFd);
  ::dup2(te, kErrFd);
  ::close_range(kErrFd + 1, ~0U, 0);
  becomeReaperGroup();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int gate[2];
  int report[2];
  if (::pipe(gate) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    sendMessage(kControlFd, kFailed, errno);
    ::_exit(0);
  }
  const pid_t child = ::fork();
  if (child < 0) {
    sendMessage(kControlFd, kFailed, errno);
    ::_exit(0);
  }
  if (child == 0) runChild(path, argv, envp, workDir, gate[0], report[1]);
  ::close(gate[0]);
  ::close(report[1]);
  ::dup2(0, kOutFd);
  ::dup2(0, kErrFd);
  int childStatus = 0;
  bool childDone = false;
  // The owner knows the child before the child runs; gone meanwhile, the
  // child never runs.
  if (!sendMessage(kControlFd, kPid, child)) {
    killTree(child, childStatus, childDone);
    ::_exit(0);
  }
  const char go = 1;
  while (::write(gate[1], &go, 1) < 0 && errno == EINTR) {
  }
  ::close(gate[1]);
  int err = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    sendMessage(kControlFd, kFailed, err);
    ::_exit(0);
  }
  sendMessage(kControlFd, kRunning, 0);
  // Readable once the child ends, where the kernel has pid descriptors.
  int childFd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));

  for (;;) {
    // Reap what ended: the child (its status goes to the owner) and the
    // orphans that came here.
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(-1, &status, WNOHANG);
      if (done <= 0) break;
      if (done == child && !childDone) {
        childDone = true;
        childStatus = status;
        sendMessage(kControlFd, kExited, status);
      }
    }
    if (childDone && childFd >= 0) {
      ::close(childFd);
      childFd = -1;
    }
    pollfd p[2] = {{kControlFd, POLLIN, 0}, {childFd, POLLIN, 0}};
    // Woken by the owner or the child's end; orphans are reaped within the
    // slice, and so is the child where there is no pid descriptor.
    const int ready = ::poll(p, childFd >= 0 ? 2 : 1, childDone || childFd >= 0 ? 1000 : 10);
    if (ready < 0 && errno != EINTR) ::_exit(0);
    if (ready <= 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char kind = 0;
    std::int32_t value = 0;
    if (!readMessage(kControlFd, kind, value)) {
      // The owner is gone without standing down.
      killTree(child, childStatus, childDone);
      ::_exit(0);
    }
    if (kind == kKillAll) killTree(child, childStatus, childDone);
    if (kind == kStandDown) ::_exit(0);
    if (kind == kEnd) {
      // What the child left behind (an orphan that left its group or
      // session came here as its parent died) ends with it.
      killTree(child, childStatus, childDone);
      ::_exit(0);
    }
  }
}

// The keeper's own parent, the reaper of last resort: a child that kills
// its parent (the keeper) leaves what it started here, and this process
// ends all of it. A keeper that ends of itself (stood down, or done) ends
// this one with it, leaving what was released as it is.
[[noreturn]] void runGuard(int control, int outFd, int errFd, const char* path, char* const* argv,
                           char* const* envp, const char* workDir) {
  becomeReaperGroup();
  const pid_t keeper = ::fork();
  if (keeper < 0) {
    sendMessage(control, kFailed, errno);
    ::_exit(0);
  }
  if (keeper == 0) runKeeper(control, outFd, errFd, path, argv, envp, workDir);
  // Nothing of the run's is held here: the child's output must close when
  // the child's own copies do.
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  }
  ::close_range(3, ~0U, 0);
  int status = 0;
  while (::waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) ::_exit(0);
  // Killed: everything that comes here is ended, until nothing is left
  // (an orphan arrives when its parent dies, which a scan then finds).
  const pid_t self = ::getpid();
  const struct timespec slice {0, 10'000'000};
  for (;;) {
    const int found = killChildren(self);
    bool reaped = false;
    for (;;) {
      const pid_t done = ::waitpid(-1, &status, WNOHANG);
      if (done <= 0) {
        if (done < 0 && errno == ECHILD && found == 0 && !reaped) ::_exit(0);
        break;
      }
      reaped = true;
    }
    ::nanosleep(&slice, nullptr);
  }
}

}  // namespace

std::expected<std::shared_ptr<Keeper>, errors::Error> Keeper::Start(const Launch& launch) {
  std::string path = launch.program;
  if (path.find('/') == std::string::npos) {
    path = LookPath(launch.program);
    if (path.empty()) return std::unexpected(errors::FromErrno("start", launch.program, ENOENT));
  }
  // Everything the keeper and the child read is made before the fork.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(launch.program.c_str()));
  for (const std::string& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : launch.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* const* env = launch.env.empty() ? environ : envp.data();
  const char* workDir = launch.work_dir.empty() ? nullptr : launch.work_dir.c_str();

  // A socket, not a pipe: telling a keeper already gone must not raise
  // SIGPIPE here.
  int p[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0) {
    return std::unexpected(errors::FromErrno("start", launch.program, errno));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(p[0]);
    ::close(p[1]);
    return std::unexpected(errors::FromErrno("start", launch.program, err));
  }
  if (pid == 0) runGuard(p[0], launch.out_fd, launch.err_fd, path.c_str(), argv.data(), env, workDir);
  ::close(p[0]);
  std::shared_ptr<Keeper> keeper(new Keeper());
  keeper->keeper_ = pid;
  keeper->fd_ = p[1];
  char kind = 0;
  std::int32_t value = 0;
  if (!readMessage(keeper->fd_, kind, value) || (kind != kPid && kind != kFailed)) {
    keeper->stood_down_ = true;
    return std::unexpected(errors::FromErrno("start", launch.program, ECHILD));
  }
  if (kind == kFailed) {
    keeper->stood_down_ = true;
    return std::unexpected(errors::FromErrno("start", launch.program, value));
  }
  keeper->child_ = value;
  if (!readMessage(keeper->fd_, kind, value)) {
    // The child ran and, as its first act, killed its parent.
    keeper->lost_ = true;
    keeper->killGroupHere();
    return std::unexpected(KilledItsKeeper(launch.program, "start"));
  }
  if (kind == kFailed) {
    keeper->stood_down_ = true;
    return std::unexpected(errors::FromErrno("start", launch.program, value));
  }
  return keeper;
}

Keeper::~Keeper() {
  End();
  if (fd_ >= 0) ::close(fd_);
  reapKeeper();
}

void Keeper::reapKeeper() {
  if (keeper_ <= 0 || reaped_.exchange(true)) return;
  while (::waitpid(keeper_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void Keeper::End() {
  if (stood_down_.exchange(true)) return;
  killGroupHere();
  // A keeper that is gone already (killed by the child) left its guard to
  // end everything; either way the guard leaves once nothing is left.
  (void)sendMessage(fd_, kEnd, 0);
  reapKeeper();
}

void Keeper::killGroupHere() {
  if (child_ <= 0 || exited_) return;
  ::kill(-child_, SIGKILL);
  ::kill(child_, SIGKILL);
}

std::expected<std::optional<int>, errors::Error> Keeper::Status(int timeout_ms) {
  if (exited_) return status_;
  if (lost_) return std::unexpected(errors::FromErrno("wait", "", ECHILD));
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(errors::FromErrno("wait", "", errno));
    if (ready == 0) return std::nullopt;
    char kind = 0;
    std::int32_t value = 0;
    if (!readMessage(fd_, kind, value)) {
      // The keeper is gone (the child may have killed it): what it watched
      // is ended from here, as far as this process can reach.
      lost_ = true;
      if (!stood_down_) killGroupHere();
      return std::unexpected(errors::FromErrno("wait", "", ECHILD));
    }
    if (kind == kExited) {
      status_ = value;
      exited_ = true;
      return status_;
    }
  }
}

void Keeper::KillAll() {
  if (stood_down_) return;
  killGroupHere();
  (void)sendMessage(fd_, kKillAll, 0);
}

void Keeper::StandDown() {
  if (stood_down_) return;
  stood_down_ = true;
  (void)sendMessage(fd_, kStandDown, 0);
}

}  // namespace sellbox::procspawn::internal
