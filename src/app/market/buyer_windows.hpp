// The buyer-data windows that the market fetch-buyer command accepts for
// --nd. Constant; safe from any thread.
#pragma once

#include <array>
#include <string_view>

namespace sellbox::app::market {

inline constexpr std::array<std::string_view, 2> kMarketBuyerWindows = {"7d", "30d"};

// Whether the text is one of kMarketBuyerWindows, exactly as written.
[[nodiscard]] constexpr bool marketBuyerWindowsContains(std::string_view window) {
  for (std::string_view w : kMarketBuyerWindows) {
    if (w == window) return true;
  }
  return false;
}

}  // namespace sellbox::app::market
