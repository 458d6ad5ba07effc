// Internal to the objectstore package: do not include from outside it.
// What the durable Storage and its lock manager share of an opened store.
#pragma once

#include <memory>

#include "objectstore/durable_root.hpp"
#include "objectstore/durable_store.hpp"

namespace sellbox::objectstore::lock_internal {

struct DurableBinding {
  std::shared_ptr<DurableObjectRoot> root;
  std::shared_ptr<RuntimeStorageLifecycle> lifecycle;
  WriteHook hook;
};

}  // namespace sellbox::objectstore::lock_internal
