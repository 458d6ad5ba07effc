/*
 * Holds one process-wide grace period, starting at the default, that requests can raise but never
 * lower.
 */
#include "app/frame/interrupt_grace.hpp"

#include <atomic>

namespace sellbox::app {
namespace {

std::atomic<long long>& graceMillis() {
  static std::atomic<long long> ms{kDefaultInterruptGrace.count()};
  return ms;
}

}  // namespace

void requestInterruptGrace(std::chrono::milliseconds grace) {
  long long want = grace.count();
  long long now = graceMillis().load();
  // A failed exchange reloads `now`, so a larger concurrent request ends the loop.
  while (want > now && !graceMillis().compare_exchange_weak(now, want)) {
  }
}

std::chrono::milliseconds interruptGrace() { return std::chrono::milliseconds(graceMillis().load()); }

}  // namespace sellbox::app
