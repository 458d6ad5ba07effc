/*
 * Starts a program under a keeper and reports how it ended. A waiter thread blocks on the keeper,
 * stores the exit in shared state under its mutex and wakes those in WaitFor. Destroying a Child
 * ends it and joins the waiter, unless Release was called first.
 */
#include "procspawn/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "procspawn/spawn_call.hpp"

extern char** environ;

namespace sellbox::procspawn {

std::string ChildExit::Text() const {
  // Tested first, because term_signal is set in this case too and would otherwise hide the cause.
  if (killed_its_parent) {
    return "signal: " + std::string(::strsignal(term_signal)) +
           " (it killed its parent process, the one that watched it, and was stopped with everything it started)";
  }
  if (term_signal != 0) return "signal: " + std::string(::strsignal(term_signal));
  return "exit status " + std::to_string(exit_code);
}

std::expected<std::unique_ptr<Child>, errors::Error> Child::Start(const ChildRequest& request) {
  internal::Launch launch;
  launch.program = request.program;
  launch.args = request.args;
  launch.env = request.env;
  // The child's standard error goes to a file of the caller's when named
  // (an early exit's last words), else nowhere.
  int errFd = -1;
  if (!request.stderr_path.empty()) {
    errFd = ::open(request.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (errFd < 0) return std::unexpected(errors::FromErrno("open", request.stderr_path, errno));
    launch.err_fd = errFd;
  }
  auto keeper = internal::Keeper::Start(launch);
  // Closed whether or not the start succeeded, so no descriptor leaks on the error return.
  if (errFd >= 0) ::close(errFd);
  if (!keeper) return std::unexpected(keeper.error());
  std::unique_ptr<Child> child(new Child((*keeper)->ChildPid()));
  child->keeper_ = *keeper;
  // Captures the state and the keeper, not this, since after Release the detached thread may
  // outlive the Child.
  child->waiter_ = std::thread([state = child->state_, keeper = *keeper] {
    auto status = keeper->Status(-1);
    ChildExit exit;
    if (status && *status) {
      if (WIFEXITED(**status)) exit.exit_code = WEXITSTATUS(**status);
      if (WIFSIGNALED(**status)) exit.term_signal = WTERMSIG(**status);
    } else {
      exit.term_signal = SIGKILL;  // its keeper is gone: the child was killed with it
      exit.killed_its_parent = true;
    }
    std::lock_guard lock(state->mu);
    state->exit = exit;
    state->cv.notify_all();
  });
  return child;
}

Child::Child(pid_t pid) : pid_(pid) {}

Child::~Child() {
  if (released_) {
    if (waiter_.joinable()) waiter_.detach();
    return;
  }
  // Whatever it left behind ends with it too.
  Kill();
  if (waiter_.joinable()) waiter_.join();
}

std::optional<ChildExit> Child::WaitFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, limit, [this] { return state_->exit.has_value(); });
  // Empty if the limit passed before an exit was recorded.
  return state_->exit;
}

bool Child::Exited() {
  std::lock_guard lock(state_->mu);
  return state_->exit.has_value();
}

void Child::Interrupt() {
  if (Exited()) return;
  // Signals the whole process group, falling back to the single process when that fails.
  if (::kill(-pid_, SIGTERM) != 0) ::kill(pid_, SIGTERM);
}

void Child::Kill() {
  // After Release the child is no longer ours to end.
  if (released_) return;
  keeper_->End();
}

void Child::Release() {
  released_ = true;
  keeper_->StandDown();
}

}  // namespace sellbox::procspawn
