// Deadlines on top of the program's request context. A collection run
// bounds its whole span, each tab operation and each recovery attempt by
// time; the deadline travels as a context value so every callee can tell
// how much time is left and whether a stop came from the clock.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "ctx/context.hpp"
#include "ctx/time_limit.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

using Clock = std::chrono::steady_clock;

// The context's deadline, when it has one.
[[nodiscard]] std::optional<Clock::time_point> DeadlineOf(const ctx::Context& context);

// Empty while the context runs; else the deadline error when the deadline
// has passed and the cancellation error otherwise.
[[nodiscard]] errors::Error ContextErr(const ctx::Context& context);
// Whether the context has stopped because its deadline passed.
[[nodiscard]] bool EndedByDeadline(const ctx::Context& context);
// Whether the error is, or wraps, the deadline error.
[[nodiscard]] bool IsDeadline(const errors::Error& err);

// Sleeps for `d`; false when the context stopped first.
[[nodiscard]] bool SleepFor(const ctx::Context& context, std::chrono::nanoseconds d);

// A child context that also stops after `limit` (none when zero or less).
// The object must outlive every use of `context()`.
class Timeout {
 public:
  Timeout(const ctx::Context& parent, std::chrono::nanoseconds limit);
  Timeout(const Timeout&) = delete;
  Timeout& operator=(const Timeout&) = delete;
  [[nodiscard]] const ctx::Context& context() const { return context_; }

 private:
  std::unique_ptr<ctx::TimeLimit> limit_;
  ctx::Context context_;
};

// The context's values without its cancellation and deadline.
[[nodiscard]] ctx::Context Detached(const ctx::Context& context);

}  // namespace sellbox::competitoranalysis
