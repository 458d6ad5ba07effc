// Starting a child that outlives this process: no waiting, no shared
// terminal, output appended to a file. Used for background workers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <expected>
#include <string>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::procspawn {

struct DetachedRequest {
  // Absolute path of the executable (never looked up on PATH).
  std::string program;
  // argv[1..]; argv[0] is `program`.
  std::vector<std::string> args;
  // The child's whole environment as NAME=VALUE entries.
  std::vector<std::string> env;
  // Open descriptor that becomes the child's stdout and stderr (for example a
  // log file opened for appending); -1 sends both to /dev/null. The caller
  // keeps ownership and may close it right after the start.
  int output_fd = -1;
  // Working directory of the child; empty keeps this process's.
  std::string work_dir;
};

// Starts the child in a session of its own (no controlling terminal, own
// process group), stdin from /dev/null, and returns its pid without waiting.
// No other descriptor of this process reaches the child. The child is reaped
// by init once this process exits; a long-lived caller that starts many
// children should reap them itself. Fails with "start <program>: ..." and the
// errno condition when the child cannot be started.
[[nodiscard]] std::expected<int, errors::Error> StartDetached(const DetachedRequest& request);

enum class ProcessPresence { Gone, Alive, Unknown };

// Whether a process with this id still runs: kill(pid, 0) succeeds or is
// refused for permission (EPERM: it exists under another user) and it is not
// a zombie (exited, not yet reaped: its work is over). Unknown for pid < 1
// and for failures that say neither.
[[nodiscard]] ProcessPresence ProbeProcess(std::int64_t pid);
// ProbeProcess(pid) == Alive.
[[nodiscard]] bool ProcessAlive(int pid);
// When the process with this id started, by the wall clock, from its entry
// in /proc: its start after boot plus the boot time, which the system keeps
// in whole seconds, so the result may lie up to a second early. nullopt
// when the entry cannot be read.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> ProcessStartTime(std::int64_t pid);
// The same from one reading of the entry, which costs more than the rest:
// the start of `pid` after boot, to a clock tick; that start by the wall
// clock, as ProcessStartTime gives it; and how long ago it was, to a clock
// tick (the boot time above is whole seconds; this is not).
[[nodiscard]] std::optional<std::chrono::nanoseconds> ProcessStartAfterBoot(std::int64_t pid);
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> WallTimeAfterBoot(std::chrono::nanoseconds sinceBoot);
[[nodiscard]] std::optional<std::chrono::nanoseconds> RunningSinceBoot(std::chrono::nanoseconds sinceBoot);

}  // namespace sellbox::procspawn
