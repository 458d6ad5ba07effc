// The package's one way of starting a child it waits for (Run and Child)
// and the keeper that ends it and everything it started with this process;
// and its one call of posix_spawn, for StartDetached. Not part of the
// package's interface.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::procspawn::internal {

// Starts `program` with argv[1..] `args` and the environment `env` under
// `actions` and `attr`, found on PATH when `searchPath`; frees both either
// way. The error reads "start <program>: ..." with the errno condition.
std::expected<pid_t, errors::Error> SpawnProgram(const std::string& program, const std::vector<std::string>& args,
                                                 const std::vector<std::string>& env,
                                                 posix_spawn_file_actions_t& actions, posix_spawnattr_t& attr,
                                                 bool searchPath);

// What a kept child is started with.
struct Launch {
  std::string program;  // looked up on PATH when it holds no "/"
  std::vector<std::string> args;
  std::vector<std::string> env;  // empty: this process's environment
  std::string work_dir;          // empty: this process's
  // Descriptors that become the child's stdout and stderr; -1: /dev/null.
  // Its stdin is /dev/null.
  int out_fd = -1;
  int err_fd = -1;
};

// A child in a process group of its own, started by a keeper process that
// this process forks first: the keeper makes itself the reaper of every
// orphan below it, forks the child, reports its pid here and only then lets
// it run, so there is no moment at which the child runs unwatched. Should
// this process end first (a kill, a crash), or ask, the keeper kills the
// child and every process below it, those that left its group or session
// included (each comes back to the keeper as its parent dies). A
// parent-death signal would not do: it reaches the direct child only, and
// fires when the spawning thread ends, not the process. Should the keeper
// die (the child killing its parent), this process kills the child's group.
class Keeper {
 public:
  // Fails with "start <program>: ..." and the errno condition when the
  // child cannot be started (no program, no directory, no exec).
  [[nodiscard]] static std::expected<std::shared_ptr<Keeper>, errors::Error> Start(const Launch& launch);
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;
  // Ends the child's whole tree unless stood down (End), and reaps the keeper.
  ~Keeper();

  [[nodiscard]] pid_t ChildPid() const { return child_; }
  // Readable when the child's exit is in (for poll).
  [[nodiscard]] int Fd() const { return fd_; }
  // The child's wait status, waiting at most `timeout_ms` (-1: until it
  // ends). nullopt: not yet. An error: the keeper is gone without telling
  // (the child's group is killed then).
  [[nodiscard]] std::expected<std::optional<int>, errors::Error> Status(int timeout_ms);
  // SIGKILL to the child, its group and everything below it.
  void KillAll();
  // The keeper leaves: the child and what it started go on, and outlive
  // this process.
  void StandDown();
  // SIGKILL to the child (when still running), its group and every process
  // below the keeper, what the child left behind after it ended included
  // (an orphan that left its group or session comes to the keeper); returns
  // once all of it is gone and the keeper has left. Once only; nothing after
  // StandDown.
  void End();

 private:
  Keeper() = default;
  void killGroupHere();
  void reapKeeper();
  pid_t keeper_ = -1;
  pid_t child_ = -1;
  int fd_ = -1;
  // Status is called from one thread (the waiter), the rest from another.
  std::atomic<bool> stood_down_{false};
  std::atomic<bool> lost_{false};
  std::atomic<bool> exited_{false};
  std::atomic<bool> reaped_{false};
  int status_ = 0;  // set before exited_
};

}  // namespace sellbox::procspawn::internal
