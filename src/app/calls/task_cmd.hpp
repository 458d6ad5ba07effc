// The `task` group: look at the async batches stored in the task directory,
// resume polling one of them, and put a business task started elsewhere
// under local management so that `task wait` can poll it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/frame/catalog/catalog_load.hpp"
#include "app/frame/fwd.hpp"
#include "cache/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "ctx/fwd.hpp"
#include "errors/error.hpp"
#include "executor/fwd.hpp"
#include "ir/model.hpp"

namespace sellbox::asynctask {
class Renderer;
}

namespace sellbox::app {

using TaskCatalogLoader = std::function<std::expected<LoadedCatalog, errors::Error>(const ctx::Context&)>;

// Seams for tests; empty members use the real ones.
struct TaskCommandDeps {
  std::string stateDir;           // empty: asynctask::DefaultStateDir()
  TaskCatalogLoader loadCatalog;  // empty: the invocation's backend
};

// `flags` must outlive the commands; `store` may be null.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newTaskCommand(std::shared_ptr<cache::Store> store,
                                                                GlobalFlags& flags,
                                                                std::shared_ptr<executor::Runner> runner,
                                                                TaskCommandDeps deps = {});
[[nodiscard]] std::unique_ptr<cobracmd::Command> newTaskAttachCommand(std::shared_ptr<cache::Store> store,
                                                                      GlobalFlags& flags,
                                                                      std::shared_ptr<executor::Runner> runner,
                                                                      TaskCommandDeps deps = {});

// The first tool of the product, in its order, whose CLIName or RPCName
// equals the trimmed reference; nullopt for a blank reference or no match.
[[nodiscard]] std::optional<ir::Tool> findToolByRef(std::string_view ref, const ir::Product& product);

// Progress lines of polling on the command's standard error.
[[nodiscard]] std::unique_ptr<asynctask::Renderer> selectStderrRenderer(cobracmd::Command& cmd);

}  // namespace sellbox::app
