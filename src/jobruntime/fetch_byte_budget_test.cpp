#include "jobruntime/fetch_byte_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace sellbox::jobruntime {
// A named namespace of its own: test sources may share one translation unit.
namespace fetch_byte_budget_tests {

using std::chrono::milliseconds;

// A take of `bytes` on a thread of its own, where it may wait for room;
// `done` turns true once the take has returned.
struct BackgroundTake {
  BackgroundTake(FetchByteBudget& budget, std::size_t bytes, std::stop_token stop)
      : thread([this, &budget, bytes, stop] {
          share = budget.take(bytes, stop);
          done = true;
        }) {}
  std::atomic<bool> done{false};
  std::shared_ptr<FetchByteBudget::Share> share;
  std::thread thread;
};

// A share waits until it fits beside what is held, or nothing is; a share
// settled smaller, or dropped, lets the waiting one go; a stop ends the wait.
TEST(FetchByteBudget, SharesWaitUntilTheyFitOrNothingIsHeld) {
  auto budget = std::make_shared<FetchByteBudget>(10);
  std::stop_source never;
  auto whole = budget->take(25, never.get_token());  // larger than the budget, but nothing is held
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(budget->held(), 25u);
  whole.reset();
  EXPECT_EQ(budget->held(), 0u);

  auto first = budget->take(6, never.get_token());
  ASSERT_NE(first, nullptr);
  BackgroundTake second(*budget, 6, never.get_token());
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(second.done.load());
  budget->settle(*first, 3);  // its object proved smaller than guessed
  second.thread.join();
  ASSERT_NE(second.share, nullptr);
  EXPECT_EQ(budget->held(), 9u);
  EXPECT_EQ(budget->largestObject(), 3u);

  std::stop_source stop;
  BackgroundTake third(*budget, 5, stop.get_token());
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(third.done.load());
  stop.request_stop();
  third.thread.join();
  EXPECT_EQ(third.share, nullptr);

  // What a thread holding a call slot uses: it never waits. And the wait
  // for room takes nothing, so a thread waiting so holds nothing either.
  EXPECT_EQ(budget->tryTake(5), nullptr);
  EXPECT_EQ(budget->held(), 9u);
  std::atomic<bool> roomy{false};
  std::thread room([&] { roomy = budget->waitRoom(5, never.get_token()); });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(roomy.load());
  second.share.reset();
  room.join();
  EXPECT_TRUE(roomy.load());
  EXPECT_EQ(budget->held(), 3u);
  auto fourth = budget->tryTake(5);
  ASSERT_NE(fourth, nullptr);
  EXPECT_EQ(budget->held(), 8u);
  first.reset();
  fourth.reset();
  EXPECT_EQ(budget->held(), 0u);
}

// Calls waiting for room go in their items' order, whichever thread wakes
// first, and a call made ahead of the worker gives way to any that waits.
TEST(FetchByteBudget, WaitingCallsGoInTheirItemsOrder) {
  auto budget = std::make_shared<FetchByteBudget>(10);
  std::stop_source never;
  auto held = budget->take(8, never.get_token());
  std::mutex mu;
  std::vector<std::size_t> went;
  std::map<std::size_t, std::shared_ptr<FetchByteBudget::Share>> shares;
  const auto wait = [&](std::size_t order) {
    return std::thread([&, order] {
      auto share = budget->take(6, never.get_token(), nullptr, order);
      std::lock_guard<std::mutex> lock(mu);
      went.push_back(order);
      shares[order] = std::move(share);
    });
  };
  std::thread later = wait(5);
  while (budget->waiting() < 1) std::this_thread::yield();
  std::thread sooner = wait(2);
  while (budget->waiting() < 2) std::this_thread::yield();
  EXPECT_EQ(budget->tryTake(1), nullptr);  // it would fit, but calls wait
  held.reset();
  sooner.join();
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(went, std::vector<std::size_t>{2});
    shares[2].reset();  // the later one fits only now
  }
  later.join();
  EXPECT_EQ(went, (std::vector<std::size_t>{2, 5}));
  EXPECT_EQ(budget->waiting(), 0u);
  shares.clear();
  EXPECT_NE(budget->tryTake(1), nullptr);
}

}  // namespace fetch_byte_budget_tests
}  // namespace sellbox::jobruntime
