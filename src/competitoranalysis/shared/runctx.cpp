#include "competitoranalysis/shared/runctx.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "competitoranalysis/devtools/connection.hpp"

namespace sellbox::competitoranalysis {
namespace {
constexpr const char* kDeadlineKey = "competitoranalysis.deadline";
}

std::optional<Clock::time_point> DeadlineOf(const ctx::Context& context) {
  const std::any* v = context.Value(kDeadlineKey);
  if (v == nullptr || !v->has_value()) return std::nullopt;
  return std::any_cast<Clock::time_point>(*v);
}

errors::Error ContextErr(const ctx::Context& context) {
  if (!context.StopToken().stop_requested()) return {};
  if (EndedByDeadline(context)) return devtools::DeadlineExceeded();
  return devtools::Canceled();
}

bool EndedByDeadline(const ctx::Context& context) {
  if (!context.StopToken().stop_requested()) return false;
  auto d = DeadlineOf(context);
  return d && Clock::now() >= *d - std::chrono::milliseconds(5);
}

bool IsDeadline(const errors::Error& err) { return err && errors::Is(err, errors::Condition::DeadlineExceeded); }

bool SleepFor(const ctx::Context& context, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token token = context.StopToken();
  // The predicate never holds, so wait_for's own answer says nothing: the
  // token tells whether the wait ended by a stop.
  (void)cv.wait_for(lock, token, d, [] { return false; });
  return !token.stop_requested();
}

Timeout::Timeout(const ctx::Context& parent, std::chrono::nanoseconds limit) {
  // The deadline on record is read before the timer is armed, so that it
  // never lies after the instant the timer stops the context: a stop by the
  // timer always reads as the deadline's, however late this thread ran
  // between the two.
  const Clock::time_point armed = Clock::now();
  limit_ = std::make_unique<ctx::TimeLimit>(parent, limit);
  context_ = limit_->context();
  if (limit.count() > 0) {
    Clock::time_point at = armed + std::chrono::duration_cast<Clock::duration>(limit);
    auto parentDeadline = DeadlineOf(parent);
    if (parentDeadline && *parentDeadline < at) at = *parentDeadline;
    context_ = context_.WithValue(kDeadlineKey, at);
  }
}

ctx::Context Detached(const ctx::Context& context) {
  return context.WithStopToken(std::stop_token()).WithValue(kDeadlineKey, std::any());
}

}  // namespace sellbox::competitoranalysis
