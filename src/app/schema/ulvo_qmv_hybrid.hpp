#pragma once

// Makes sure the running command tree carries the isolated toolkit's
// `ulvo-qmv` command with its `publishflow` subtree, so that schema discovery
// can describe both even when the normal tree was not built for them.

#include <memory>
#include <string_view>

#include "ir/model.hpp"

namespace sellbox::cobracmd {
class Command;
}
namespace sellbox::executor {
class Runner;
}

namespace sellbox::app {

inline constexpr std::string_view kULVOQMVCommandName = "ulvo-qmv";
inline constexpr std::string_view kULVOQMVPublishflowName = "publishflow";

// Whether the four procedures the publishing flow calls are bound
// unambiguously to tools of the catalog's toolkit product (and the publish
// tool is declared a write). No runner means incomplete.
[[nodiscard]] bool ulvoQMVStaticCatalogComplete(const ir::Catalog& catalog,
                                                const std::shared_ptr<executor::Runner>& runner);

// Adds the `ulvo-qmv` command (built from the catalog) to the root when it is
// missing and attaches `publishflow` to it when that is missing; nothing for
// a null root or a catalog the toolkit's structure check rejects. Complete
// catalog: `publishflow` with its four commands, all carrying static
// contracts. Incomplete: a hidden `publishflow` stub that fails when run.
// Idempotent. The scope hash and environment belong to the invocation's
// catalog session (empty without one).
void ensureULVOQMVHybridRoot(cobracmd::Command* root, const ir::Catalog& catalog,
                             const std::shared_ptr<executor::Runner>& runner, std::string_view scopeHash,
                             std::string_view environment);

}  // namespace sellbox::app
