/*
 * Checks that the service returns its build information and "ok" for a live context, and a
 * cancellation error from both methods once the context is stopped.
 */
#include "application/system/system.hpp"

#include <stop_token>

#include <gtest/gtest.h>

namespace sellbox::application::system {
namespace {

TEST(SystemService, AnswersFromBuildInfoUntilTheContextIsDone) {
  auto svc = NewService({"v1.2.3", "abc1234", "2026-01-02T03:04:05Z"});
  ctx::Context live;
  auto hs = svc->Handshake(live);
  ASSERT_TRUE(hs.has_value());
  EXPECT_EQ(hs->Build.Version, "v1.2.3");
  EXPECT_EQ(hs->Build.Commit, "abc1234");
  EXPECT_EQ(hs->Build.Built, "2026-01-02T03:04:05Z");
  auto health = svc->Health(live);
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->Status, "ok");

  std::stop_source stop;
  // The context is derived before the stop is requested, so the refusals below show that the
  // token's state is read at each call.
  ctx::Context done = live.WithStopToken(stop.get_token());
  stop.request_stop();
  auto refused = svc->Handshake(done);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), errors::Condition::Canceled));
  auto sick = svc->Health(done);
  ASSERT_FALSE(sick.has_value());
  EXPECT_TRUE(errors::Is(sick.error(), errors::Condition::Canceled));
}

}  // namespace
}  // namespace sellbox::application::system
