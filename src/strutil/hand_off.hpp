// An unbuffered hand-over from a feeding thread to a pool of workers: put()
// returns only once a worker has taken the item, so nothing waits in a buffer
// when the feeder stops between items.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace sellbox::strutil {

template <class T>
class HandOff {
 public:
  void put(T item) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return !slot_.has_value(); });
    slot_ = std::move(item);
    changed_.notify_all();
    changed_.wait(lock, [this] { return !slot_.has_value(); });
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }
  // std::nullopt once closed and drained.
  std::optional<T> take() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return slot_.has_value() || closed_; });
    std::optional<T> item = std::exchange(slot_, std::nullopt);
    changed_.notify_all();
    return item;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<T> slot_;
  bool closed_ = false;
};

}  // namespace sellbox::strutil
