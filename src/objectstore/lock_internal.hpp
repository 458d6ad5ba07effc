// Internal to the objectstore package: do not include from outside it.
// The state behind a LockHandle, shared by the plain and durable protocols.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "objectstore/lock.hpp"

namespace sellbox::objectstore::lock_internal {

struct DurableHold;

struct HandleState {
  std::string path;
  std::string lockID;
  std::mutex hookMu;
  std::function<void()> beforeReleaseRemove;
  // Set for durable handles only.
  std::shared_ptr<DurableHold> durable;

  void runBeforeReleaseRemove() {
    std::function<void()> action;
    {
      std::lock_guard lock(hookMu);
      action = beforeReleaseRemove;
    }
    if (action) action();
  }
};

// The durable release (runs once; later calls return the first result).
[[nodiscard]] std::expected<void, errors::Error> releaseDurable(HandleState& state);

// Host name, "" when the system cannot tell.
[[nodiscard]] std::string localHostname();
// 32 lower-case hex digits of 16 random bytes.
[[nodiscard]] std::expected<std::string, errors::Error> newLockID();
// The metadata of a new attempt.
[[nodiscard]] LockMetadata newLockMetadata(const std::string& name, const LockOptions& options, const LockInstant& now,
                                           const std::string& lockID);

}  // namespace sellbox::objectstore::lock_internal
