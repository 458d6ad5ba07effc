#include "procspawn/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "errors/secrets.hpp"
#include "errors/try.hpp"
#include "procspawn/spawn_call.hpp"

extern char** environ;

namespace sellbox::procspawn {
namespace {

// Closes what it holds; -1 means nothing.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Capture {
  Fd fd;
  std::string* text = nullptr;
  bool* truncated = nullptr;
  std::size_t cap = 0;
  bool open = true;

  // Reads what is available now. Output past the cap is still read so the
  // child never blocks on a full pipe.
  void drain() {
    char buf[16384];
    while (open) {
      ssize_t n = ::read(fd.fd, buf, sizeof buf);
      if (n > 0) {
        std::size_t room = cap > text->size() ? cap - text->size() : 0;
        std::size_t keep = std::min(room, static_cast<std::size_t>(n));
        text->append(buf, keep);
        if (keep < static_cast<std::size_t>(n)) *truncated = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      open = false;  // end of file or a read error: nothing more will come
      fd.reset();
    }
  }
};

// Status of the child as the Result reports it.
void setStatus(Result& result, int status) {
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = -1;
    result.term_signal = WTERMSIG(status);
  }
}

[[nodiscard]] std::expected<int, errors::Error> waitBlocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errors::FromErrno("wait", "", errno));
  }
  return status;
}

}  // namespace

namespace internal {

std::expected<pid_t, errors::Error> SpawnProgram(const std::string& program, const std::vector<std::string>& args,
                                                 const std::vector<std::string>& env,
                                                 posix_spawn_file_actions_t& actions, posix_spawnattr_t& attr,
                                                 bool searchPath) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = searchPath ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
                            : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(errors::FromErrno("start", program, rc));
  return pid;
}

GroupSentinel::GroupSentinel(pid_t group) {
  // A socket, not a pipe: standing down to a sentinel already gone must not
  // raise SIGPIPE here.
  int p[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0) return;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here: this process was forked from
    // a threaded one. It keeps its end alone (at fd 3), so it holds no
    // lock, pipe or output of its parent, and leaves the parent's group so
    // an interrupt meant for the run does not end it before it acts.
    const int keep = ::fcntl(p[0], F_DUPFD, 10);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::dup2(keep, 3);
    ::close_range(4, ~0U, 0);
    ::setpgid(0, 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    char byte = 0;
    ssize_t n = 0;
    do {
      n = ::read(3, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) ::kill(-group, SIGKILL);
    ::_exit(0);
  }
  ::close(p[0]);
  pid_ = pid;
  fd_ = p[1];
}

void GroupSentinel::StandDown() {
  if (pid_ < 0) return;
  const char byte = 'x';
  while (::send(fd_, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  ::close(fd_);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  fd_ = -1;
}

}  // namespace internal

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1);
    if (errors::IsSecretEnvironmentName(name) || errors::ContainsRegisteredSecret(value)) continue;
    out.emplace_back(entry);
  }
  return out;
}

std::string LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      struct stat st {};
      if (::access(candidate.c_str(), X_OK) == 0 && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return "";
    dirs.remove_prefix(colon + 1);
  }
}

std::expected<Result, errors::Error> Run(const ctx::Context& context, const Request& request) {
  Result result;
  Capture out, err;
  out.text = &result.out;
  out.truncated = &result.out_truncated;
  err.text = &result.err;
  err.truncated = &result.err_truncated;
  out.cap = err.cap = request.max_output_bytes;
  Fd out_write, err_write;
  for (auto [capture, write_end] : {std::pair{&out, &out_write}, std::pair{&err, &err_write}}) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errors::FromErrno("pipe", "", errno));
    capture->fd.fd = p[0];
    write_end->fd = p[1];
    ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
  if (!request.work_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, request.work_dir.c_str());

  // A group of its own so a kill reaches the grandchildren too; default
  // dispositions and an empty mask so the child does not inherit ours.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto spawned = internal::SpawnProgram(request.program, request.args, request.env, actions, attr, true);
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;
  internal::GroupSentinel sentinel(pid);
  // Only the child holds the write ends now, so its exit ends our reads.
  out_write.reset();
  err_write.reset();

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + request.timeout;
  const std::stop_token stop = context.StopToken();
  int idle_ms = 1;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // A grandchild may keep a pipe open: take what is there, not more.
      out.drain();
      err.drain();
      setStatus(result, status);
      return result;
    }
    if (done < 0 && errno != EINTR) return std::unexpected(errors::FromErrno("wait", request.program, errno));

    const bool expired = request.timeout.count() > 0 && Clock::now() >= deadline;
    if (stop.stop_requested() || expired) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      SELLBOX_ASSIGN_OR_RETURN(int final_status, waitBlocking(pid));
      out.drain();
      err.drain();
      setStatus(result, final_status);
      result.canceled = !expired;
      result.timed_out = expired;
      return result;
    }

    // With both pipes closed only the exit is left to wait for: look again
    // soon, backing off to the usual slice.
    int wait_ms = (out.open || err.open) ? 20 : idle_ms;
    if (!out.open && !err.open) idle_ms = std::min(idle_ms * 2, 20);
    if (request.timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, wait_ms));
    }
    pollfd fds[2];
    nfds_t n = 0;
    for (Capture* c : {&out, &err}) {
      if (c->open) fds[n++] = pollfd{c->fd.fd, POLLIN, 0};
    }
    if (::poll(fds, n, wait_ms) < 0 && errno != EINTR) {
      return std::unexpected(errors::FromErrno("poll", request.program, errno));
    }
    out.drain();
    err.drain();
  }
}

}  // namespace sellbox::procspawn
