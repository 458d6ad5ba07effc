// A context that stops when its parent stops or when a time limit runs out,
// telling the two apart. A timer thread waits for the limit and ends with
// the object.
#pragma once

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

#include "ctx/context.hpp"

namespace sellbox::ctx {

class TimeLimit {
 public:
  // A limit of zero or less sets no time limit: the context only follows
  // its parent.
  TimeLimit(const Context& parent, std::chrono::nanoseconds limit);
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;
  ~TimeLimit();

  [[nodiscard]] const Context& context() const { return context_; }
  // Whether the limit, not the parent, stopped the context.
  [[nodiscard]] bool expired() const { return expired_.load(); }

 private:
  struct StopSource {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;
  std::atomic<bool> expired_{false};
  Context context_;
  std::stop_callback<StopSource> follow_;
  std::jthread timer_;  // last: stopped and joined before the rest goes
};

}  // namespace sellbox::ctx
