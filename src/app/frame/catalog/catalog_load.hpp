// The catalog load of one invocation: choose the backend (the desktop
// gateway, or the remote registry with its cache-first discovery), build
// it, discover, apply the compatibility fixes and bind the catalog to the
// backend's runner. Workflows call loadCatalogFromBackendWithBootstrap
// directly; the dynamic command tree loads through the catalog session.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/frame/fwd.hpp"
#include "cache/fwd.hpp"
#include "catalogrun/loaded_catalog.hpp"
#include "ctx/fwd.hpp"
#include "errors/error.hpp"
#include "executor/fwd.hpp"
#include "ir/model.hpp"

namespace sellbox::backend {
class Backend;
}
namespace sellbox::config {
struct RuntimeConfig;
}
namespace sellbox::discovery {
struct BootstrapEnv;
}

namespace sellbox::app {

struct BusinessSessionResolution;

// Rebuilds the remote registry catalog of a partition (absent: the
// registry bootstrap).
using CatalogBootstrapFunc = std::function<std::expected<ir::Catalog, errors::Error>(
    const std::optional<cache::Store>& store, const discovery::BootstrapEnv& env)>;

// The catalog bound to its runner, as the in-process runs take it.
using LoadedCatalog = catalogrun::LoadedCatalog;

[[nodiscard]] std::expected<LoadedCatalog, errors::Error> loadCatalogFromBackendWithBootstrap(
    const ctx::Context& context, cache::Store* store, GlobalFlags& flags, std::shared_ptr<executor::Runner> runner,
    const CatalogBootstrapFunc& bootstrap = {});

[[nodiscard]] std::expected<std::unique_ptr<backend::Backend>, errors::Error> buildBusinessBackendWithBootstrap(
    const ctx::Context& context, cache::Store* store, GlobalFlags& flags, std::shared_ptr<executor::Runner> runner,
    const CatalogBootstrapFunc& bootstrap = {});
// For health checks: no business session.
[[nodiscard]] std::expected<std::unique_ptr<backend::Backend>, errors::Error> buildBackendWithBootstrap(
    cache::Store* store, const GlobalFlags& flags, std::shared_ptr<executor::Runner> runner,
    const CatalogBootstrapFunc& bootstrap = {});
// The resolution's adapter, scope and active profile go to the backend; a
// confirmed qmv profile also gets an invocation guard of its own.
[[nodiscard]] std::expected<std::unique_ptr<backend::Backend>, errors::Error> buildKestrelBackendWithSession(
    cache::Store* store, const GlobalFlags& flags, const BusinessSessionResolution& resolution);
[[nodiscard]] std::expected<std::unique_ptr<backend::Backend>, errors::Error> buildRemoteBackendWithBootstrap(
    cache::Store* store, const GlobalFlags& flags, std::shared_ptr<executor::Runner> runner,
    const CatalogBootstrapFunc& bootstrap = {});

// Fixes the catalog in place and binds it to a runner that can hold one;
// `fixedRevision`, when known, is the revision of the fixed catalog.
[[nodiscard]] errors::Error applyCatalogCompatibilityAndBind(ir::Catalog& catalog,
                                                            const std::shared_ptr<executor::Runner>& runner,
                                                            std::string_view fixedRevision = {});

// Isolated-toolkit commands refused on the remote registry backend.
[[nodiscard]] errors::Error qmvRequiresKestrelBackendError();

// The runtime configuration of this process (the environment, the file
// beside the executable, the built-in registry address), unnormalised.
[[nodiscard]] std::expected<config::RuntimeConfig, errors::Error> loadInvocationRuntimeConfig();

// The runner of a remote backend built without one: every call fails.
[[nodiscard]] std::shared_ptr<executor::Runner> newNoopRunner();

// The catalog load of a workflow that runs outside the catalog session
// (task wait): loadCatalogFromBackendWithBootstrap with the remote registry
// bootstrap. Fails as that load does.
[[nodiscard]] std::expected<LoadedCatalog, errors::Error> loadCommandCatalog(const ctx::Context& context,
                                                                            cache::Store* store, GlobalFlags& flags,
                                                                            std::shared_ptr<executor::Runner> runner);

// loadCommandCatalog over `store` and `runner` with a copy of the flags as
// they are now, for an engine that loads its catalog when it first needs it.
[[nodiscard]] std::function<std::expected<LoadedCatalog, errors::Error>(const ctx::Context&)> commandCatalogLoader(
    std::shared_ptr<cache::Store> store, const GlobalFlags& flags, std::shared_ptr<executor::Runner> runner);

}  // namespace sellbox::app
