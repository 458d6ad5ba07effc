// A long-lived child process that this program owns: started in a process
// group of its own with its output discarded, waited for by a background
// thread, and stopped by a polite request to the whole group before a kill.
// Should this process be killed, its keeper ends the group and everything
// below it, what left the group included (unless it was released to
// outlive this process).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::procspawn {

namespace internal {
class Keeper;
}

struct ChildRequest {
  // Looked up on PATH when it holds no "/".
  std::string program;
  std::vector<std::string> args;
  // The child's whole environment; empty means this process's environment.
  std::vector<std::string> env;
  // When set, the child's standard error goes to this file (created with
  // mode 0600, truncated) in place of /dev/null: what a child that ends
  // early said about why.
  std::string stderr_path;
};

// How the child ended.
struct ChildExit {
  int exit_code = -1;  // -1 when a signal ended it
  int term_signal = 0;
  // It (or something it started) killed its parent, the keeper that watched
  // it, and was killed with everything it started.
  bool killed_its_parent = false;
  // "exit status N", "signal: <name>", the latter followed by what happened
  // when it killed its parent.
  [[nodiscard]] std::string Text() const;
};

class Child {
 public:
  // Starts the child (stdin, stdout and, unless the request names a file,
  // stderr on /dev/null). Fails with
  // "start <program>: <reason>" when it cannot be started.
  [[nodiscard]] static std::expected<std::unique_ptr<Child>, errors::Error> Start(const ChildRequest& request);

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Joins the waiting thread; a child still running is killed first so the
  // object never outlives its process unnoticed.
  ~Child();

  [[nodiscard]] pid_t Pid() const { return pid_; }
  // The exit, once the child has ended; waits at most `limit`.
  [[nodiscard]] std::optional<ChildExit> WaitFor(std::chrono::milliseconds limit);
  [[nodiscard]] bool Exited();
  // SIGTERM to the child's process group.
  void Interrupt();
  // SIGKILL to the child, its group and everything it started, what left
  // the group or session included, also once the child itself has ended;
  // returns when all of it is gone. Nothing after Release.
  void Kill();
  // Leaves the process running when the object goes, and when this process
  // ends: the waiting thread is detached from it and nothing is killed.
  void Release();

 private:
  explicit Child(pid_t pid);
  // Shared with the waiting thread, which may outlive a released child.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<ChildExit> exit;
  };
  pid_t pid_ = -1;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  bool released_ = false;
  std::shared_ptr<internal::Keeper> keeper_;  // shared with the waiting thread
  std::thread waiter_;
};

}  // namespace sellbox::procspawn
