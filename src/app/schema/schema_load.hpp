// Catalog loading and path resolution for the `schema` command: the load
// shares the invocation's catalog session, and a path is resolved against
// the static tree first so that static commands shadow catalog entries.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/frame/catalog/catalog_load.hpp"
#include "app/frame/global_flags.hpp"
#include "cache/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "ctx/fwd.hpp"
#include "errors/error.hpp"
#include "executor/fwd.hpp"

namespace sellbox::app {

// The positional arguments as one normalised dotted path ("" for none).
[[nodiscard]] std::string pathFromArgs(const std::vector<std::string>& args);
// The invalid_schema_path error for an argument with an empty segment
// (".ulvo", "ulvo.", ".."); none when every argument is well formed.
[[nodiscard]] std::optional<errors::Error> malformedSchemaPathArg(const std::vector<std::string>& args);

// Whether the command is its own root and is named "schema".
[[nodiscard]] bool isStandaloneSchemaCommand(cobracmd::Command* cmd);

// A private copy of `injected` (null: fresh flags) with the command's
// --token, --timeout and --backend applied when set; timeout below 1 is 60.
[[nodiscard]] GlobalFlags flagsFromCommand(cobracmd::Command* cmd, const GlobalFlags* injected);

// The catalog of a standalone schema command: remote-registry loader,
// 60 s timeout, whatever the flags say.
[[nodiscard]] std::expected<LoadedCatalog, errors::Error> loadSchemaCatalog(
    cache::Store* store, const std::shared_ptr<executor::Runner>& runner);

// Loads once per invocation through the flags' catalog session holder.
[[nodiscard]] std::expected<LoadedCatalog, errors::Error> loadSchemaCatalogWithFlags(
    const ctx::Context& context, cache::Store* store, GlobalFlags& flags,
    const std::shared_ptr<executor::Runner>& runner);

[[nodiscard]] std::expected<LoadedCatalog, errors::Error> loadSchemaCatalogForCommand(
    cobracmd::Command* cmd, cache::Store* store, const GlobalFlags* injected,
    const std::shared_ptr<executor::Runner>& runner);

// The catalog widened by the command the runner resolves for `path`.
[[nodiscard]] ir::Catalog effectiveCatalogForSchemaPath(const ir::Catalog& catalog, const executor::Runner* runner,
                                                        std::string_view path);

// The schema path error for a hidden static command or any unknown path.
[[nodiscard]] errors::Error pathNotFoundError(std::string_view path);

}  // namespace sellbox::app
