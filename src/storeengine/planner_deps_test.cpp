/*
 * Checks which defaults are set and which stay empty.
 */
#include "storeengine/planner_deps.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace sellbox::storeengine {
namespace {

TEST(PlannerDeps, DefaultsHaveNoSourceRuntime) {
  const LocalStoreAnalyticsPlannerDeps deps = defaultLocalStoreAnalyticsPlannerDeps();
  EXPECT_EQ(deps.SourceInvoker, nullptr);
  // Asserted before use, since calling an empty std::function throws.
  ASSERT_TRUE(deps.Now && deps.Random && deps.Waiter.Now);
  EXPECT_EQ(deps.Waiter.InitialBackoff, std::chrono::seconds{1});
  EXPECT_EQ(deps.Waiter.MaxBackoff, std::chrono::seconds{30});
  std::vector<std::byte> a(32), b(32);
  ASSERT_TRUE(deps.Random(a).has_value());
  ASSERT_TRUE(deps.Random(b).has_value());
  // Two random 32-byte draws practically never match, so equality would mean the buffers stayed
  // unfilled.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace sellbox::storeengine
