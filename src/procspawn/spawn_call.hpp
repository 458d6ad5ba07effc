// The package's one call of posix_spawn, for Run and StartDetached, and the
// sentinel that ends a child's group with this process; not part of the
// package's interface.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <expected>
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

// Ends process group `group` with SIGKILL should this process end first (a
// kill, a crash), so no build or server it started outlives the run that
// owns it. A parent-death signal would not do: it reaches the direct child
// only, not what that child started, and it fires when the spawning thread
// ends, not the process. The sentinel is a forked process that holds
// nothing of this one open and waits on a socket only this process writes:
// end of file without the stand-down byte means this process is gone.
// Best effort: when no process can be forked the group is not watched.
class GroupSentinel {
 public:
  explicit GroupSentinel(pid_t group);
  GroupSentinel(const GroupSentinel&) = delete;
  GroupSentinel& operator=(const GroupSentinel&) = delete;
  // Stands down (the group's fate is the owner's again) and reaps it.
  ~GroupSentinel() { StandDown(); }
  void StandDown();

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

}  // namespace sellbox::procspawn::internal
