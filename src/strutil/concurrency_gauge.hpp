// For tests: how many calls of a fake run at once, at most. A gate makes the
// figure independent of the machine's speed: each call waits (boundedly)
// until `gate` calls are in flight together, so a pool that runs its workers
// side by side always reaches its bound, and one that runs fewer never does,
// however loaded the machine is. A fake must still hold its slot a little
// after `enter()` (a short sleep): the gate lets the first `gate` calls go at
// once, and only a call that stays in flight shows a pool that runs too many.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace sellbox::strutil {

class ConcurrencyGauge {
 public:
  explicit ConcurrencyGauge(int gate = 0) : gate_(gate) {}

  void enter() {
    std::unique_lock lock(mu_);
    peak_ = std::max(peak_, ++active_);
    cv_.notify_all();
    if (gate_ > 0) cv_.wait_for(lock, std::chrono::seconds(10), [&] { return peak_ >= gate_; });
  }
  void leave() {
    std::lock_guard lock(mu_);
    --active_;
  }
  int active() const {
    std::lock_guard lock(mu_);
    return active_;
  }
  int peak() const {
    std::lock_guard lock(mu_);
    return peak_;
  }
  void setGate(int gate) {
    std::lock_guard lock(mu_);
    gate_ = gate;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int gate_;
  int active_ = 0;
  int peak_ = 0;
};

}  // namespace sellbox::strutil
