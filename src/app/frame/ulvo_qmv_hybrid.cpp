/*
 * Keeps one process-wide function pointer, which the setter stores and the ensure call runs if
 * present.
 */
#include "app/frame/ulvo_qmv_hybrid.hpp"

#include <atomic>

namespace sellbox::app {

namespace {
std::atomic<UlvoQMVHybridRootFunc> ulvoQMVHybridRootImpl{nullptr};
}  // namespace

void setULVOQMVHybridRootImpl(UlvoQMVHybridRootFunc impl) { ulvoQMVHybridRootImpl.store(impl); }

void ensureULVOQMVHybridRoot(cobracmd::Command* root, const ir::Catalog& catalog,
                             const std::shared_ptr<executor::Runner>& runner, std::string_view scopeHash,
                             std::string_view environment) {
  // Loaded once into a local, so the pointer tested is the pointer called.
  if (UlvoQMVHybridRootFunc impl = ulvoQMVHybridRootImpl.load()) impl(root, catalog, runner, scopeHash, environment);
}

}  // namespace sellbox::app
