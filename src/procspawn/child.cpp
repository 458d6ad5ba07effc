#include "procspawn/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "procspawn/spawn_call.hpp"

extern char** environ;

namespace sellbox::procspawn {

std::string ChildExit::Text() const {
  if (term_signal != 0) return "signal: " + std::string(::strsignal(term_signal));
  return "exit status " + std::to_string(exit_code);
}

std::expected<std::unique_ptr<Child>, errors::Error> Child::Start(const ChildRequest& request) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const std::string& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : request.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (request.stderr_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, request.stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, request.program.c_str(), &actions, &attr, argv.data(),
                          request.env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(errors::FromErrno("start", request.program, rc));

  std::unique_ptr<Child> child(new Child(pid));
  child->sentinel_ = std::make_unique<internal::GroupSentinel>(pid);
  child->waiter_ = std::thread([state = child->state_, pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ChildExit exit;
    if (WIFEXITED(status)) exit.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) exit.term_signal = WTERMSIG(status);
    std::lock_guard lock(state->mu);
    state->exit = exit;
    state->cv.notify_all();
  });
  return child;
}

Child::Child(pid_t pid) : pid_(pid) {}

Child::~Child() {
  bool running = false;
  {
    std::lock_guard lock(state_->mu);
    running = !state_->exit.has_value();
  }
  if (released_) {
    if (waiter_.joinable()) waiter_.detach();
    return;
  }
  if (running) Kill();
  if (waiter_.joinable()) waiter_.join();
}

std::optional<ChildExit> Child::WaitFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, limit, [this] { return state_->exit.has_value(); });
  return state_->exit;
}

bool Child::Exited() {
  std::lock_guard lock(state_->mu);
  return state_->exit.has_value();
}

void Child::Interrupt() {
  if (Exited()) return;
  if (::kill(-pid_, SIGTERM) != 0) ::kill(pid_, SIGTERM);
}

void Child::Kill() {
  if (Exited()) return;
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
}

void Child::Release() {
  released_ = true;
  if (sentinel_) sentinel_->StandDown();
}

}  // namespace sellbox::procspawn
