#include "storeengine/planner_deps.hpp"

#include <sys/random.h>

#include <cerrno>

namespace sellbox::storeengine {

std::expected<void, errors::Error> localStoreAnalyticsCryptoRandom(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errors::FromErrno("getrandom", "", errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

localStoreAnalyticsPlannerDeps defaultLocalStoreAnalyticsPlannerDeps() {
  localStoreAnalyticsPlannerDeps deps;
  deps.Now = [] { return std::chrono::system_clock::now(); };
  deps.Random = localStoreAnalyticsCryptoRandom;
  deps.Waiter.Now = deps.Now;
  return deps;
}

}  // namespace sellbox::storeengine
