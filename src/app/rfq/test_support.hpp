// Helpers of the RFQ unit tests.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <string_view>

#include "app/rfq/shared.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::rfq::testing {

inline Json parse(std::string_view text) { return *jsonstrict::Decode(text); }

// Counts the calls of a fake tool in flight and the most seen at once.
struct callGauge {
  std::atomic<int> active{0};
  std::atomic<int> peak{0};
  void enter() {
    const int now = ++active;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  void leave() { --active; }
};

}  // namespace sellbox::app::rfq::testing
