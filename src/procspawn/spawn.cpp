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

}  // namespace internal

errors::Error KilledItsKeeper(std::string_view program, std::string_view op) {
  const std::string name(program);
  return errors::Wrapf(name + " killed its parent process (the one that watched it), so how it ended is unknown; it "
                              "was stopped with everything it started. Run the command again; if it happens again, "
                              "find what in " + name + " (a wrapper or one of its scripts) kills its parent process "
                              "and stop it",
                       errors::FromErrno(op, program, ECHILD));
}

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

  // A group of its own so a kill reaches the grandchildren too, and a
  // keeper that ends all of it, what left the group included, should this
  // process end first.
  internal::Launch launch;
  launch.program = request.program;
  launch.args = request.args;
  launch.env = request.env;
  launch.work_dir = request.work_dir;
  launch.out_fd = out_write.fd;
  launch.err_fd = err_write.fd;
  SELLBOX_ASSIGN_OR_RETURN(std::shared_ptr<internal::Keeper> keeper, internal::Keeper::Start(launch));
  // Only the child holds the write ends now, so its exit ends our reads.
  out_write.reset();
  err_write.reset();

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + request.timeout;
  const std::stop_token stop = context.StopToken();
  // The keeper gone without a word: the child (or something it started)
  // killed its parent, and was ended with all it started.
  const auto lostKeeper = [&] { return std::unexpected(KilledItsKeeper(request.program)); };
  for (;;) {
    auto status = keeper->Status(0);
    if (!status) return lostKeeper();
    if (*status) {
      // A grandchild may keep a pipe open: take what is there, not more.
      out.drain();
      err.drain();
      setStatus(result, **status);
      // Nothing it left behind outlives it.
      keeper->End();
      return result;
    }

    const bool expired = request.timeout.count() > 0 && Clock::now() >= deadline;
    if (stop.stop_requested() || expired) {
      keeper->KillAll();
      auto final_status = keeper->Status(-1);
      if (!final_status) return lostKeeper();
      out.drain();
      err.drain();
      setStatus(result, final_status->value_or(0));
      result.canceled = !expired;
      result.timed_out = expired;
      keeper->End();
      return result;
    }

    // The keeper's socket wakes us when the child ends.
    int wait_ms = 20;
    if (request.timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, wait_ms));
    }
    pollfd fds[3];
    nfds_t n = 0;
    for (Capture* c : {&out, &err}) {
      if (c->open) fds[n++] = pollfd{c->fd.fd, POLLIN, 0};
    }
    fds[n++] = pollfd{keeper->Fd(), POLLIN, 0};
    if (::poll(fds, n, wait_ms) < 0 && errno != EINTR) {
      return std::unexpected(errors::FromErrno("poll", request.program, errno));
    }
    out.drain();
    err.drain();
  }
}

}  // namespace sellbox::procspawn
