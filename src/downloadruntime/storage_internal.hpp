// Internal to the downloadruntime package: do not include from outside it.
// What the durable Storage and its lock manager share of an opened store.
#pragma once

#include <memory>

#include "downloadruntime/durable_root.hpp"
#include "downloadruntime/durable_store.hpp"

namespace sellbox::downloadruntime::lock_internal {

struct DurableBinding {
  std::shared_ptr<DurableObjectRoot> root;
  std::shared_ptr<RuntimeStorageLifecycle> lifecycle;
  ObjectStoreWriteHook hook;
};

}  // namespace sellbox::downloadruntime::lock_internal
