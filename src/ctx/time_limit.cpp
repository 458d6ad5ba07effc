#include "ctx/time_limit.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace sellbox::ctx {

TimeLimit::TimeLimit(const Context& parent, std::chrono::nanoseconds limit)
    : context_(parent.WithStopToken(source_.get_token())), follow_(parent.StopToken(), StopSource{&source_}) {
  if (limit.count() <= 0) return;
  // The largest limits overflow the clock when added to "now"; a century is
  // no limit in practice.
  const std::chrono::nanoseconds wait = std::min<std::chrono::nanoseconds>(limit, std::chrono::hours(24 * 36525));
  timer_ = std::jthread([this, wait](std::stop_token done) {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    if (!wake.wait_for(lock, done, wait, [] { return false; }) && !done.stop_requested()) {
      expired_.store(true);
      source_.request_stop();
    }
  });
}

TimeLimit::~TimeLimit() {
  timer_.request_stop();
  if (timer_.joinable()) timer_.join();
}

}  // namespace sellbox::ctx
