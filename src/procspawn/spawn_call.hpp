// The package's one call of posix_spawn, for Run and StartDetached; not part
// of the package's interface.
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

}  // namespace sellbox::procspawn::internal
