// Drives a batch of async tasks to terminal states with the poll tool
// their async declaration names, one task at a time, saving the batch after
// every pass.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "asynctask/render.hpp"
#include "asynctask/state.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::asynctask {

inline constexpr std::chrono::seconds kDefaultPollInterval{5};
inline constexpr std::chrono::minutes kDefaultPollTimeout{30};

// Polling ended with failed or submit-failed items. Text "<failed +
// submit_failed> task(s) failed in batch <id> (<submit_failed> submit_failed,
// total <total>)".
struct TasksFailedError {
  std::string BatchID;
  std::int64_t Failed = 0;
  std::int64_t SubmitFailed = 0;
  std::int64_t Total = 0;
  [[nodiscard]] std::string Text() const;
};

[[nodiscard]] errors::Error NewTasksFailedError(TasksFailedError record);
// The error is, or wraps, a TasksFailedError.
[[nodiscard]] bool IsTasksFailed(const errors::Error& err);

// A poll answered a status that is none of the batch's success or failure
// states nor one that says the task is still running: the wait ends at once,
// the item left pending. Text "task <id> of batch <batch> answered status
// <status>, which is none of its states".
struct UnknownTaskStatusError {
  std::string BatchID;
  std::string TaskID;
  std::string Status;
  ir::StringList SuccessStates;
  ir::StringList FailureStates;
  ir::StringList RunningStates;
  [[nodiscard]] std::string Text() const;
};

[[nodiscard]] const UnknownTaskStatusError* FindUnknownTaskStatus(const errors::Error& err);

// The words that say a task is still running when nothing better is known:
// running, pending, processing, queued, waiting, in_progress, submitted,
// created, each in lower and upper case.
[[nodiscard]] ir::StringList BuiltinRunningStates();

// The decoded reply of the poll tool for one task id.
using PollFunc =
    std::function<std::expected<nlohmann::ordered_json, errors::Error>(const ctx::Context&, const std::string&)>;

// Time seam for tests: Now reads the clock, Sleep waits (returning false when
// the context ended first). Empty members use the real clock.
struct Clock {
  std::function<std::chrono::steady_clock::time_point()> Now;
  std::function<bool(const ctx::Context&, std::chrono::nanoseconds)> Sleep;
};

// Interval and time-out: the caller's when above zero, else the duration
// texts of the async declaration, else 5 s and 30 min. A first pass runs at once, then one
// pass per interval tick. Errors: the context's own ("context canceled"),
// "poll timeout after <d>; batch_id=<id>" (reason timeout, subreason
// poll_timeout), or a TasksFailedError. Poll and
// save failures are not errors: the item stays pending. With
// `runningStates`, a status outside the success, failure and running states
// (case ignored) ends the wait after that pass with an UnknownTaskStatusError
// instead of being polled until the time-out. With `statusRequired`, an
// answer holding nothing at the status path ends the wait after that pass,
// unreadable (mcp_invalid_response, subreason task_status_missing), instead
// of being read as still pending until the time-out.
[[nodiscard]] std::expected<void, errors::Error> PollUntilTerminal(
    const ctx::Context& context, BatchState& state, const PollFunc& poll, std::chrono::nanoseconds interval,
    std::chrono::nanoseconds timeout, Renderer* renderer, const Clock& clock = {},
    const std::optional<ir::StringList>& runningStates = std::nullopt, bool statusRequired = false);

// Duration texts such as "5s", "1m30s", "1.5h", "300ms"; nullopt when the
// text is not one or its value is not above zero.
[[nodiscard]] std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);
// Hours-minutes-seconds notation: "30m0s", "1h0m0s", "1.5s", "250ms", "0s".
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace sellbox::asynctask
