/*
 * Checks that a window matches only as written: another case, a missing unit or a stray space
 * makes it unknown.
 */
#include "app/market/buyer_windows.hpp"

#include <gtest/gtest.h>

namespace sellbox::app::market {
namespace {

TEST(MarketTablesTest, BuyerWindowsMembership) {
  for (std::string_view w : {"7d", "30d"}) EXPECT_TRUE(buyerWindowsContains(w)) << w;
  for (std::string_view w : {"", "7", "7D", "14d", "30d ", " 30d", "90d"}) {
    EXPECT_FALSE(buyerWindowsContains(w)) << w;
  }
}

}  // namespace
}  // namespace sellbox::app::market
