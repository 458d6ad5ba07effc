// The buyer-data windows that the market fetch-buyer command accepts for
// --nd. Constant; safe from any thread.
#pragma once

#include <array>
#include <string_view>

namespace sellbox::app::market {

inline constexpr std::array<std::string_view, 2> kBuyerWindows = {"7d", "30d"};

// Whether the text is one of kBuyerWindows, exactly as written.
[[nodiscard]] constexpr bool buyerWindowsContains(std::string_view window) {
  for (std::string_view w : kBuyerWindows) {
    if (w == window) return true;
  }
  return false;
}

}  // namespace sellbox::app::market
