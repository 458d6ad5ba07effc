/*
 * Builds the default planner dependencies around the system clock and the kernel's random source.
 */
#include "storeengine/planner_deps.hpp"

#include <cerrno>

#include "strutil/random.hpp"

namespace sellbox::storeengine {

std::expected<void, errors::Error> localStoreAnalyticsCryptoRandom(std::span<std::byte> out) {
  if (auto r = strutil::RandomBytes(out.data(), out.size()); !r) {
    return std::unexpected(errors::FromErrno("getrandom", "", r.error()));
  }
  return {};
}

LocalStoreAnalyticsPlannerDeps defaultLocalStoreAnalyticsPlannerDeps() {
  LocalStoreAnalyticsPlannerDeps deps;
  deps.Now = [] { return std::chrono::system_clock::now(); };
  deps.Random = localStoreAnalyticsCryptoRandom;
  // Sleep and Jitter stay empty, so the waiter fills in its own; both backoffs keep their member
  // defaults.
  deps.Waiter.Now = deps.Now;
  return deps;
}

}  // namespace sellbox::storeengine
