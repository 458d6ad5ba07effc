#include "competitoranalysis/shared/runctx.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "ctx/context.hpp"

namespace sellbox::competitoranalysis {
namespace {

using namespace std::chrono_literals;

TEST(RunContextSleep, TellsAFullSleepFromAStop) {
  const auto background = ctx::Context::Background();
  EXPECT_TRUE(SleepFor(background, 5ms));

  std::stop_source stopped;
  stopped.request_stop();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(SleepFor(background.WithStopToken(stopped.get_token()), 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  // A stop that comes while sleeping ends the sleep and is reported: polling
  // loops rely on it to end instead of spinning.
  std::stop_source later;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    later.request_stop();
  });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(SleepFor(background.WithStopToken(later.get_token()), 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

}  // namespace
}  // namespace sellbox::competitoranalysis
