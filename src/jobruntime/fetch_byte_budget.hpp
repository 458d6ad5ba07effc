// The bytes that concurrent calls may hold at once, from a call's start
// until what it brought is let go. A call goes when its estimate fits beside
// what is held, or when nothing is held, so a call larger than the whole
// budget still goes, alone. A call is charged its estimate until it settles
// its share to the bytes it brought, which it holds until the last copy of
// the share goes.
//
// Each MiB given back hands the heap's free pages back to the system.
//
// A call whose answer is awaited counts only the shares in use: an answer
// made ahead and not yet taken may wait for the very call being made, so it
// must not hold that call back.
//
// Nothing here knows what is called: the callers choose the estimates and
// the order. Every function may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>

namespace sellbox::jobruntime {

class FetchByteBudget : public std::enable_shared_from_this<FetchByteBudget> {
 public:
  // A share of the budget, given back when the last copy of it goes.
  class Share;

  explicit FetchByteBudget(std::size_t bytes);
  FetchByteBudget(const FetchByteBudget&) = delete;
  FetchByteBudget& operator=(const FetchByteBudget&) = delete;

  // Waits until `estimate` bytes fit; null when `stop` fired first. While
  // `*awaited` is true (never when null) the answers marked untaken do not
  // count. Waiting calls go in `order` (their items' place in the feeding
  // order), lowest first: as the room came, whichever thread woke first
  // took it, so the items were called, and their answers waited to be
  // committed, in an order that changed from run to run, and with it the
  // peak. The budget must be owned by a shared_ptr.
  [[nodiscard]] std::shared_ptr<Share> take(std::size_t estimate, const std::stop_token& stop,
                                            const std::atomic<bool>* awaited = nullptr,
                                            std::size_t order = kLastInOrder);
  // The same without waiting: null when `estimate` does not fit now, or a
  // call waits in take (calls ahead of the feeding order give way).
  [[nodiscard]] std::shared_ptr<Share> tryTake(std::size_t estimate, const std::atomic<bool>* awaited = nullptr);
  // Waits until `estimate` bytes would fit and no call waits in take,
  // taking nothing; false when `stop` fired first.
  [[nodiscard]] bool waitRoom(std::size_t estimate, const std::stop_token& stop);
  static constexpr std::size_t kLastInOrder = static_cast<std::size_t>(-1);
  // Wakes the waiting calls to look at their `awaited` flags again.
  void nudge();
  // Sets a share to the bytes of the object its call brought.
  void settle(Share& share, std::size_t bytes);
  // Marks a share's answer as waiting untaken, or taken.
  void setUntaken(const Share& share, bool untaken);
  // The largest object a call of this budget brought; 0 before any.
  [[nodiscard]] std::size_t largestObject() const;
  [[nodiscard]] std::size_t held() const;
  // The calls waiting in take.
  [[nodiscard]] std::size_t waiting() const;

 private:
  friend class Share;
  void giveBack(const Share& share);
  // Under mu_.
  [[nodiscard]] bool fits(std::size_t estimate, const std::atomic<bool>* awaited) const;

  const std::size_t bytes_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::size_t held_ = 0;
  std::size_t untaken_ = 0;
  std::size_t largest_ = 0;
  // The orders of the calls waiting in take.
  std::multiset<std::size_t> waiting_;
  // The heap's free pages go back once this much has been given back.
  static constexpr std::size_t kTrimAfterBytes = std::size_t{1} << 20;
  std::size_t freedSinceTrim_ = 0;
};

}  // namespace sellbox::jobruntime
