// A budget of the bytes that concurrent calls may hold at once, shared by
// every call of a run: a semaphore counted in bytes, with a share per call
// that is settled to its real size once known and given back when its last
// holder lets go. It knows nothing of what the bytes are; its callers choose
// the estimates. Kept apart from the worker so that any stage's calls can
// be bounded by one budget.
#include "jobruntime/fetch_byte_budget.hpp"

#include <malloc.h>

#include <algorithm>

namespace sellbox::jobruntime {

class FetchByteBudget::Share {
 public:
  Share(std::shared_ptr<FetchByteBudget> budget, std::size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  ~Share() { budget_->giveBack(*this); }

 private:
  friend class FetchByteBudget;
  std::shared_ptr<FetchByteBudget> budget_;
  // Both under the budget's lock.
  std::size_t bytes_;
  mutable bool untaken_ = false;
};

FetchByteBudget::FetchByteBudget(std::size_t bytes) : bytes_(bytes) {}

bool FetchByteBudget::fits(std::size_t estimate, const std::atomic<bool>* awaited) const {
  const std::size_t counted = awaited != nullptr && awaited->load() ? held_ - untaken_ : held_;
  return counted == 0 || counted + estimate <= bytes_;
}

std::shared_ptr<FetchByteBudget::Share> FetchByteBudget::take(std::size_t estimate, const std::stop_token& stop,
                                                              const std::atomic<bool>* awaited, std::size_t order) {
  bool got = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    const auto ticket = waiting_.insert(order);
    got = changed_.wait(lock, stop, [&] { return *waiting_.begin() == order && fits(estimate, awaited); });
    waiting_.erase(ticket);
    if (got) held_ += estimate;
  }
  // The next in order may go now.
  changed_.notify_all();
  if (!got) return nullptr;
  return std::make_shared<Share>(shared_from_this(), estimate);
}

std::shared_ptr<FetchByteBudget::Share> FetchByteBudget::tryTake(std::size_t estimate,
                                                                 const std::atomic<bool>* awaited) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!waiting_.empty() || !fits(estimate, awaited)) return nullptr;
    held_ += estimate;
  }
  return std::make_shared<Share>(shared_from_this(), estimate);
}

bool FetchByteBudget::waitRoom(std::size_t estimate, const std::stop_token& stop) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait(lock, stop, [&] { return waiting_.empty() && fits(estimate, nullptr); });
}

void FetchByteBudget::nudge() {
  { std::lock_guard<std::mutex> lock(mu_); }
  changed_.notify_all();
}

void FetchByteBudget::settle(Share& share, std::size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    largest_ = std::max(largest_, bytes);
    held_ = held_ - share.bytes_ + bytes;
    if (share.untaken_) untaken_ = untaken_ - share.bytes_ + bytes;
    share.bytes_ = bytes;
  }
  changed_.notify_all();
}

void FetchByteBudget::setUntaken(const Share& share, bool untaken) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (share.untaken_ == untaken) return;
    share.untaken_ = untaken;
    if (untaken) {
      untaken_ += share.bytes_;
    } else {
      untaken_ -= share.bytes_;
    }
  }
  changed_.notify_all();
}

std::size_t FetchByteBudget::largestObject() const {
  std::lock_guard<std::mutex> lock(mu_);
  return largest_;
}

std::size_t FetchByteBudget::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

std::size_t FetchByteBudget::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_.size();
}

void FetchByteBudget::giveBack(const Share& share) {
  bool trim = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ -= share.bytes_;
    if (share.untaken_) untaken_ -= share.bytes_;
    freedSinceTrim_ += share.bytes_;
    if (freedSinceTrim_ >= kTrimAfterBytes) {
      freedSinceTrim_ = 0;
      trim = true;
    }
  }
  changed_.notify_all();
  // A committed object leaves the small blocks of its reply and records
  // free in whichever arena its threads used, where the objects after it,
  // on other threads, seldom reuse them: without handing them back the peak
  // grows with the number of objects, not with the objects in flight.
  if (trim) malloc_trim(0);
}

}  // namespace sellbox::jobruntime
