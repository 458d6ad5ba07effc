#include "ctx/context.hpp"
#include "ctx/run_each.hpp"
#include "ctx/same_write.hpp"
#include "ctx/time_limit.hpp"
#include "ctx/write_window.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <stop_token>
#include <string>

namespace sellbox::ctx {
namespace {

TEST(Context, ValuesAreImmutableAndShadowedOnlyInTheChild) {
  const Context root = Context::Background();
  EXPECT_EQ(root.Value("k"), nullptr);

  const Context one = root.WithValue("k", std::string("v1"));
  const Context two = one.WithValue("k", 2).WithValue("other", true);

  EXPECT_EQ(root.Value("k"), nullptr);
  ASSERT_NE(one.Value("k"), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*one.Value("k")), "v1");
  EXPECT_EQ(one.Value("other"), nullptr);
  ASSERT_NE(two.Value("k"), nullptr);
  EXPECT_EQ(std::any_cast<int>(*two.Value("k")), 2);
  EXPECT_TRUE(std::any_cast<bool>(*two.Value("other")));
}

TEST(Context, StopTokenTravelsWithValues) {
  std::stop_source source;
  const Context withValue = Context::Background().WithValue("k", 1);
  const Context cancellable = withValue.WithStopToken(source.get_token());

  EXPECT_FALSE(Context::Background().StopToken().stop_possible());
  EXPECT_FALSE(withValue.StopToken().stop_possible());
  ASSERT_NE(cancellable.Value("k"), nullptr);
  // A value added after the token keeps the token.
  const Context later = cancellable.WithValue("j", 2);
  source.request_stop();
  EXPECT_TRUE(cancellable.StopToken().stop_requested());
  EXPECT_TRUE(later.StopToken().stop_requested());
}

TEST(TimeLimit, StopsAtTheLimitOrWithTheParent) {
  {
    TimeLimit limit(Context::Background(), std::chrono::milliseconds(20));
    const auto start = std::chrono::steady_clock::now();
    while (!limit.context().StopToken().stop_requested() &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(limit.context().StopToken().stop_requested());
    EXPECT_TRUE(limit.expired());
  }
  {
    std::stop_source parent;
    TimeLimit limit(Context::Background().WithStopToken(parent.get_token()), std::chrono::hours(1));
    EXPECT_FALSE(limit.context().StopToken().stop_requested());
    parent.request_stop();
    EXPECT_TRUE(limit.context().StopToken().stop_requested());
    EXPECT_FALSE(limit.expired());
  }
  {
    // No limit, and the largest one, never fire; both end at once with the object.
    TimeLimit none(Context::Background(), std::chrono::nanoseconds(0));
    TimeLimit huge(Context::Background(), std::chrono::nanoseconds::max());
    EXPECT_FALSE(none.context().StopToken().stop_requested());
    EXPECT_FALSE(huge.context().StopToken().stop_requested());
  }
}

// Every task runs once, whatever the count and the bounds, and all have run
// on return.
TEST(RunEachTest, RunsEveryTaskOnce) {
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{100}}) {
    for (const std::size_t maxThreads : {std::size_t{0}, std::size_t{1}, std::size_t{4}}) {
      std::vector<std::atomic<int>> runs(count);
      RunEach(count, maxThreads, 8, [&](std::size_t i) { runs[i].fetch_add(1); });
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << count << " " << maxThreads << " " << i;
    }
  }
}

// The gate closes for good, so the checks run in a child of their own.
TEST(WriteWindowDeathTest, CountsOpenWritesAndOpensNoneOnceStopped) {
  EXPECT_EXIT(
      {
        bool ok = OpenWrites() == 0;
        {
          auto first = BeginWrite();
          auto moved = std::move(*first);
          ok = ok && OpenWrites() == 1 && !NewWritesStopped();
          StopNewWrites();
          ok = ok && NewWritesStopped() && !BeginWrite().has_value() && OpenWrites() == 1;  // the one open runs on
        }
        ok = ok && OpenWrites() == 0;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SameWrite, OneRunSendsAnIdenticalWriteOnceAndAnswersTheOthersFromIt) {
  SameWrite<std::string> writes;
  std::atomic<int> sent{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const auto keepsAll = [](const std::string&) { return true; };
  // Four callers at once: one sends, held at the service, the rest wait for it.
  std::vector<std::future<std::string>> callers;
  for (int i = 0; i < 4; ++i) {
    callers.push_back(std::async(std::launch::async, [&] {
      return writes.Once("claim", [&] {
        ++sent;
        released.wait();
        return std::string("made");
      }, keepsAll);
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.set_value();
  for (auto& caller : callers) EXPECT_EQ(caller.get(), "made");
  EXPECT_EQ(sent.load(), 1);
  // Later in the run too.
  EXPECT_EQ(writes.Once("claim", [&] { ++sent; return std::string("again"); }, keepsAll), "made");
  EXPECT_EQ(sent.load(), 1);

  // A result that made nothing answers nobody: the next one sends itself.
  const auto keepsMade = [](const std::string& r) { return r == "made"; };
  EXPECT_EQ(writes.Once("refused", [&] { ++sent; return std::string("refused"); }, keepsMade), "refused");
  EXPECT_EQ(writes.Once("refused", [&] { ++sent; return std::string("made"); }, keepsMade), "made");
  EXPECT_EQ(sent.load(), 3);

  // Two different writes meeting one claim go one after the other, each
  // sent, neither answered by the other.
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  const auto slow = [&](std::string answer) {
    return [&, answer] {
      most = std::max(most.load(), ++inside);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      --inside;
      return answer;
    };
  };
  auto a = std::async(std::launch::async, [&] { return writes.Once("shared", "a", slow("A"), keepsAll); });
  auto b = std::async(std::launch::async, [&] { return writes.Once("shared", "b", slow("B"), keepsAll); });
  EXPECT_EQ(a.get(), "A");
  EXPECT_EQ(b.get(), "B");
  EXPECT_EQ(most.load(), 1);
}

TEST(SameWrite, EachRunKeepsItsOwnWrites) {
  const Context run = WithSameWrites(Context::Background());
  int sent = 0;
  const auto send = [&] { return ++sent; };
  const auto keeps = [](const int&) { return true; };
  EXPECT_EQ(OnceInRun<int>(run, "w", "claim", "claim", send, keeps), 1);
  EXPECT_EQ(OnceInRun<int>(run.WithValue("other", 1), "w", "claim", "claim", send, keeps), 1);  // a child of the run
  EXPECT_EQ(OnceInRun<int>(WithSameWrites(Context::Background()), "w", "claim", "claim", send, keeps), 2);
  EXPECT_EQ(OnceInRun<int>(Context::Background(), "w", "claim", "claim", send, keeps), 3);  // no run's books
  EXPECT_EQ(sent, 3);
}

}  // namespace
}  // namespace sellbox::ctx
