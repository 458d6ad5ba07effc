// The one way the program starts a child process and waits for it: an
// argument vector and an environment in, captured output and the exit status
// out. The child runs in a process group of its own under a keeper process
// that is in place before it runs: a time-out, a cancelled context or this
// process ending first kills it together with everything it started, what
// left its group or session included.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::procspawn {

struct Request {
  // Looked up on this process's PATH when it holds no "/".
  std::string program;
  // argv[1..]; argv[0] is `program`.
  std::vector<std::string> args;
  // The child's whole environment as NAME=VALUE entries.
  std::vector<std::string> env;
  // Empty: the caller's working directory.
  std::string work_dir;
  // Bytes kept of each of stdout and stderr; further output is read and
  // dropped (the child never blocks on a full pipe) and marks the result.
  std::size_t max_output_bytes = 10 * 1024 * 1024;
  // Zero: no time-out. On expiry the child's group is killed.
  std::chrono::milliseconds timeout{0};
};

struct Result {
  // The exit status, or -1 when a signal ended the child.
  int exit_code = -1;
  int term_signal = 0;
  bool timed_out = false;
  bool canceled = false;
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
};

// Starts the child (stdin from /dev/null) and waits until it exits, the
// time-out expires or the context is stopped; the last two kill it and are
// reported in the Result, not as errors. Fails only when the child cannot be
// started ("start <program>: ...", with the errno condition) or waiting
// fails.
[[nodiscard]] std::expected<Result, errors::Error> Run(const ctx::Context& context, const Request& request);

// The failure of a start or a wait whose child (or something it started)
// killed its parent, the keeper that watches it: what happened and what to
// do, before "<op> <program>: No child processes" (ECHILD).
[[nodiscard]] errors::Error KilledItsKeeper(std::string_view program, std::string_view op = "wait");

// This process's environment as NAME=VALUE entries.
[[nodiscard]] std::vector<std::string> CurrentEnvironment();
// The environment for a child that is not this program (a package manager,
// a dev server, a hook script): CurrentEnvironment without the variables
// that carry the program's secrets and without any entry whose value holds
// a secret the process has remembered (a saved login, a token read from a
// file). A child that needs one of them is given it by name by its caller.
[[nodiscard]] std::vector<std::string> ChildEnvironment();

// The first executable regular file named `name` in a directory of this
// process's PATH (empty entries skipped), as found there; "" when none.
[[nodiscard]] std::string LookPath(std::string_view name);

}  // namespace sellbox::procspawn
