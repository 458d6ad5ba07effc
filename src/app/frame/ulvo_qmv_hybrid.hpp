#pragma once

// Makes sure the running command tree carries the isolated toolkit's
// `ulvo-qmv` command with its `publishflow` subtree, so that schema discovery
// can describe both even when the normal tree was not built for them.
//
// The frame only holds the entry point: the publishing flow's own family
// (app/ulvoqmv) registers the implementation when the root is assembled, so
// schema reaches it without one family including another.

#include <memory>
#include <string_view>

#include "cobracmd/fwd.hpp"
#include "executor/fwd.hpp"
#include "ir/model.hpp"

namespace sellbox::app {

inline constexpr std::string_view kULVOQMVCommandName = "ulvo-qmv";
inline constexpr std::string_view kULVOQMVPublishflowName = "publishflow";

using UlvoQMVHybridRootFunc = void (*)(cobracmd::Command* root, const ir::Catalog& catalog,
                                       const std::shared_ptr<executor::Runner>& runner, std::string_view scopeHash,
                                       std::string_view environment);

// Set once while the root is assembled; later calls replace it.
void setULVOQMVHybridRootImpl(UlvoQMVHybridRootFunc impl);

// Runs the registered implementation; without one nothing is added. The
// scope hash and environment belong to the invocation's catalog session
// (empty without one).
void ensureULVOQMVHybridRoot(cobracmd::Command* root, const ir::Catalog& catalog,
                             const std::shared_ptr<executor::Runner>& runner, std::string_view scopeHash,
                             std::string_view environment);

}  // namespace sellbox::app
