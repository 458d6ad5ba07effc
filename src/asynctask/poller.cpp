// Polls a batch's pending tasks until every one is terminal, saving the batch after each pass. The time-out
// bounds the whole wait, a poll in flight included, and ends as a retryable error naming `sellbox task wait`;
// a rate limit only pushes the next tick later, and a status no state names ends the wait at once.
#include "asynctask/poller.hpp"

#include "errors/rate_limit.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <nlohmann/json.hpp>

#include "asynctask/jsonpath.hpp"
#include "asynctask/reasons.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::asynctask {

namespace {

using Json = nlohmann::ordered_json;
using SteadyTime = std::chrono::steady_clock::time_point;

errors::Error contextError() { return errors::WithCondition("context canceled", errors::Condition::Canceled); }

bool realSleep(const ctx::Context& context, std::chrono::nanoseconds d) {
  std::stop_token stop = context.StopToken();
  if (stop.stop_requested()) return false;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

bool matchesAny(std::string_view status, const ir::StringList& states) {
  for (const std::string& s : states)
    if (strutil::EqualFold(strutil::TrimView(s), status)) return true;
  return false;
}

// Records the status; false when it is none of the terminal states.
bool updateItemStatus(BatchState& state, const std::string& taskID, const std::string& status) {
  for (TaskItem& item : state.Items) {
    if (item.TaskID != taskID) continue;
    item.LastSeenStatus = status;
    item.UpdatedAt = std::chrono::system_clock::now();
    if (matchesAny(status, state.Spec.SuccessStates)) {
      item.Status = std::string(kStatusSuccess);
    } else if (matchesAny(status, state.Spec.FailureStates)) {
      item.Status = std::string(kStatusFailed);
      item.Error = status;
    } else {
      return false;
    }
    return true;
  }
  return true;
}

std::string joinedStates(const ir::StringList& states) {
  std::string out;
  for (const std::string& s : states) out += (out.empty() ? "" : ", ") + s;
  return out.empty() ? "none" : out;
}

}  // namespace

std::string TasksFailedError::Text() const {
  return fmt::format("{} task(s) failed in batch {} ({} submit_failed, total {})", Failed + SubmitFailed, BatchID,
                     SubmitFailed, Total);
}

errors::Error NewTasksFailedError(TasksFailedError record) {
  std::string text = record.Text();
  return errors::Typed(std::move(text), std::move(record));
}

bool IsTasksFailed(const errors::Error& err) { return errors::As<TasksFailedError>(err) != nullptr; }

std::string UnknownTaskStatusError::Text() const {
  return fmt::format(
      "task {} of batch {} answered status {}, which is none of its success states ({}), failure states ({}) or "
      "still-running states ({})",
      strutil::Quote(TaskID), BatchID, strutil::Quote(Status), joinedStates(SuccessStates),
      joinedStates(FailureStates), joinedStates(RunningStates));
}

const UnknownTaskStatusError* FindUnknownTaskStatus(const errors::Error& err) {
  return errors::As<UnknownTaskStatusError>(err);
}

ir::StringList BuiltinRunningStates() {
  ir::StringList out;
  for (std::string_view word :
       {"running", "pending", "processing", "queued", "waiting", "in_progress", "submitted", "created"}) {
    out.emplace_back(word);
  }
  for (std::string_view word :
       {"RUNNING", "PENDING", "PROCESSING", "QUEUED", "WAITING", "IN_PROGRESS", "SUBMITTED", "CREATED"}) {
    out.emplace_back(word);
  }
  return out;
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view raw) {
  std::string_view s = strutil::TrimView(raw);
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::nullopt;
  long double total = 0;
  if (s.empty()) return std::nullopt;
  while (!s.empty()) {
    std::size_t i = 0;
    long double whole = 0, frac = 0, scale = 1;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') whole = whole * 10 + (s[i++] - '0'), digits = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') scale /= 10, frac += (s[i++] - '0') * scale, digits = true;
    }
    if (!digits) return std::nullopt;
    std::size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else return std::nullopt;
    total += (whole + frac) * mult;
    s.remove_prefix(u);
  }
  if (neg || total < 1 || total > 9.2e18L) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  std::uint64_t u = ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  auto fraction = [](std::uint64_t v, int digits) {
    std::uint64_t div = 1;
    for (int i = 0; i < digits; ++i) div *= 10;
    std::string f = fmt::format("{:0{}}", v % div, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return fmt::format("{}{}", v / div, f.empty() ? "" : "." + f);
  };
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) return fmt::format("{}{}ns", sign, u);
    if (u < 1'000'000ULL) return sign + fraction(u, 3) + "\u00b5s";
    return sign + fraction(u, 6) + "ms";
  }
  std::uint64_t secsNs = u % 60'000'000'000ULL;
  std::uint64_t mins = u / 60'000'000'000ULL;
  std::string out = fraction(secsNs, 9) + "s";
  if (mins > 0) {
    out = fmt::format("{}m", mins % 60) + out;
    if (mins >= 60) out = fmt::format("{}h", mins / 60) + out;
  }
  return sign + out;
}

std::expected<void, errors::Error> PollUntilTerminal(const ctx::Context& context, BatchState& state,
                                                     const PollFunc& poll, std::chrono::nanoseconds interval,
                                                     std::chrono::nanoseconds timeout, Renderer* renderer,
                                                     const Clock& clock,
                                                     const std::optional<ir::StringList>& runningStates,
                                                     bool statusRequired) {
  auto now = [&] { return clock.Now ? clock.Now() : std::chrono::steady_clock::now(); };
  auto sleep = [&](std::chrono::nanoseconds d) { return clock.Sleep ? clock.Sleep(context, d) : realSleep(context, d); };
  if (interval.count() <= 0) interval = ParseDuration(state.Spec.DefaultInterval).value_or(kDefaultPollInterval);
  if (timeout.count() <= 0) timeout = ParseDuration(state.Spec.DefaultTimeout).value_or(kDefaultPollTimeout);

  const SteadyTime start = now();
  const SteadyTime deadline = start + timeout;
  auto timedOut = [&] {
    // The tasks may still be running: the service is slow, not the program at
    // fault, so the wait is a retryable time-out that an agent resumes.
    return errors::NewAPI(
        fmt::format("poll timeout after {}; batch_id={}", FormatDuration(timeout), state.BatchID),
        {errors::WithReason(reasons::kTimeout), errors::WithSubreason("poll_timeout"), errors::WithRetryable(true),
         errors::WithHint(fmt::format("The tasks may still be running: resume polling with `sellbox task wait {}` "
                                      "(--wait-timeout waits longer).",
                                      state.BatchID))});
  };
  // The time-out bounds the whole wait, a poll in flight included: on the
  // real clock a watchdog stops the polls' own token at the deadline, so a
  // call slower than the wait is cut where the wait ends.
  std::stop_source waitStop;
  std::atomic<bool> pastDeadline{false};
  std::stop_callback followCaller(context.StopToken(), [&waitStop] { waitStop.request_stop(); });
  const ctx::Context pollContext = context.WithStopToken(waitStop.get_token());
  std::jthread watchdog;
  if (!clock.Now) {
    watchdog = std::jthread([&waitStop, &pastDeadline, deadline](std::stop_token own) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      if (!cv.wait_until(lock, own, deadline, [] { return false; }) && !own.stop_requested()) {
        pastDeadline = true;
        waitStop.request_stop();
      }
    });
  }
  auto final = [&] {
    if (renderer) renderer->Final(state.Summary(), now() - start);
  };
  auto finish = [&]() -> std::expected<void, errors::Error> {
    final();
    Summary s = state.Summary();
    if (s.Failed > 0 || s.SubmitFailed > 0)
      return std::unexpected(NewTasksFailedError({s.BatchID, s.Failed, s.SubmitFailed, s.Total}));
    return {};
  };
  // One pass over the pending tasks; true when nothing is left to poll.
  // The longest delay a rate-limited poll of the last pass asked for: the
  // next pass waits at least that long.
  std::chrono::nanoseconds asked{0};
  // The first status of the last pass that no state names.
  std::optional<UnknownTaskStatusError> unknown;
  // The first answer of the last pass that holds no status at all: polling
  // it again reads nothing more, so the wait ends with it.
  struct UnreadableTaskAnswer {
    std::string TaskID;
    Json Answer;
  };
  std::optional<UnreadableTaskAnswer> unreadable;
  auto pass = [&] {
    std::vector<std::string> ids = state.PendingTaskIDs();
    if (ids.empty()) return true;
    for (const std::string& id : ids) {
      if (waitStop.stop_requested()) break;
      auto reply = poll(pollContext, id);
      if (!reply) {
        if (auto limit = errors::FindRateLimit(reply.error()); limit && limit->DelayMS) {
          asked = std::max<std::chrono::nanoseconds>(asked, std::chrono::milliseconds(*limit->DelayMS));
        }
        continue;
      }
      const Json* found = Extract(*reply, state.Spec.StatusPath);
      if (found == nullptr || found->is_null()) {
        if (statusRequired && !unreadable) unreadable = UnreadableTaskAnswer{id, *reply};
        continue;
      }
      const std::string status = AsString(*found);
      if (updateItemStatus(state, id, status) || !runningStates || status.empty()) continue;
      if (!unknown && !matchesAny(status, *runningStates)) {
        unknown = UnknownTaskStatusError{state.BatchID, id, status, state.Spec.SuccessStates,
                                         state.Spec.FailureStates, *runningStates};
      }
    }
    (void)state.Save();  // polling goes on; the next pass saves again
    if (renderer) renderer->Tick(state.Summary(), now() - start);
    return state.AllTerminal();
  };
  // Why the wait stopped early: the deadline's watchdog, or else the caller
  // (an interrupted sleep is the caller's).
  auto stopped = [&]() -> std::expected<void, errors::Error> {
    final();
    if (pastDeadline) return std::unexpected(timedOut());
    return std::unexpected(contextError());
  };

  // A rate limit's delay moves the next tick, never brings it nearer.
  auto honourDelay = [&](SteadyTime& tick) {
    if (asked.count() > 0) tick = std::max(tick, now() + asked);
    asked = std::chrono::nanoseconds{0};
  };
  // A status no state names would be polled until the time-out: the wait
  // ends with it instead, the other items of the pass polled and saved.
  auto unknownStatus = [&]() -> std::expected<void, errors::Error> {
    final();
    std::string text = unknown->Text();
    return std::unexpected(errors::Typed(std::move(text), std::move(*unknown)));
  };
  auto unreadableAnswer = [&]() -> std::expected<void, errors::Error> {
    final();
    std::string excerpt = unreadable->Answer.dump();
    if (excerpt.size() > 300) excerpt = strutil::TruncateUTF8(excerpt, 300) + "...";
    std::string text = fmt::format("task {} of batch {} answered without a status at {}: the answer cannot be read",
                                   strutil::Quote(unreadable->TaskID), state.BatchID,
                                   strutil::Quote(state.Spec.StatusPath));
    return std::unexpected(errors::NewAPI(
        text,
        {errors::WithReason(reasons::kMcpInvalidResponse), errors::WithSubreason("task_status_missing"),
         errors::WithDetails(Json{{"cause", text},
                                  {"task_id", unreadable->TaskID},
                                  {"status_path", state.Spec.StatusPath},
                                  {"answer", excerpt}}),
         errors::WithHint(fmt::format(
             "The poll's answer (error.details.answer) holds nothing at the status path {}: check that the path "
             "names the member holding the task status (attach again with the right --status-path), then resume "
             "with `sellbox task wait {}`.",
             state.Spec.StatusPath, state.BatchID))}));
  };
  if (pass()) return finish();
  if (unknown) return unknownStatus();
  if (unreadable) return unreadableAnswer();
  SteadyTime nextTick = now() + interval;
  honourDelay(nextTick);
  for (;;) {
    if (waitStop.stop_requested()) return stopped();
    SteadyTime t = now();
    // No sleep runs past the deadline: an interval longer than the
    // time-out still ends the wait at the time-out.
    const SteadyTime wake = std::min(nextTick, deadline);
    if (wake > t && !sleep(wake - t)) return stopped();
    if (waitStop.stop_requested()) return stopped();
    // Ticks missed while a pass ran collapse into one, as a ticker drops them.
    SteadyTime fired = now();
    if (fired >= deadline) {
      final();
      return std::unexpected(timedOut());
    }
    nextTick += interval;
    if (nextTick < fired) nextTick = fired;
    if (pass()) return finish();
    if (unknown) return unknownStatus();
    if (unreadable) return unreadableAnswer();
    honourDelay(nextTick);
  }
}

}  // namespace sellbox::asynctask
