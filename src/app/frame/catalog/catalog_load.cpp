#include "app/frame/catalog/catalog_load.hpp"

#include <iostream>

#include "app/frame/catalog/business_session.hpp"
#include "app/frame/catalog/catalog_partitions.hpp"
#include "app/frame/global_flags.hpp"
#include "app/frame/contracts/static_errors.hpp"
#include "app/frame/reasons.hpp"
#include "backend/auth/auth.hpp"
#include "backend/factory/factory.hpp"
#include "backend/kestrel/discovery.hpp"
#include "backend/kestrel/calls/runner.hpp"
#include "cache/store.hpp"
#include "cli/buildinfo.hpp"
#include "cli/compat/catalog_compat.hpp"
#include "cli/shared/surface_names.hpp"
#include "config/config.hpp"
#include "ctx/context.hpp"
#include "discovery/bootstrap.hpp"
#include "executor/runner.hpp"
#include "mcpadapter/qmv/guard.hpp"

namespace sellbox::app {
namespace {

class NoopRunner final : public executor::Runner {
 public:
  executor::RunResult Run(const ctx::Context&, executor::Invocation invocation) override {
    executor::Result result;
    result.Invocation = std::move(invocation);
    return std::unexpected(
        executor::RunFailure{errors::New("noopRunner: Run is not supported in this context"), std::move(result)});
  }
};

std::chrono::seconds kestrelTimeout(const GlobalFlags& flags) {
  return std::chrono::seconds(flags.Timeout > 0 ? flags.Timeout : 60);
}

discovery::BootstrapEnv remoteBootstrapEnv(const ctx::Context& context, const GlobalFlags& flags, std::string token) {
  discovery::BootstrapEnv env;
  // Stopping the invocation ends every fetch and wait of the bootstrap.
  env.context = context;
  env.timeoutSeconds = flags.Timeout;
  env.runtime = []() -> std::expected<config::RuntimeConfig, errors::Error> {
    auto loaded = loadInvocationRuntimeConfig();
    if (!loaded) return std::unexpected(normalizeRuntimeConfigError(loaded.error()));
    return loaded;
  };
  env.missingRegistryURL = [] { return newMissingRegistryURLError(); };
  env.authToken = [token = std::move(token)] { return token; };
  env.validateCatalog = [](const ir::Catalog& catalog) { return cli::validateSurfaceCatalog(catalog); };
  env.warn = [](const std::string& line) { std::cerr << "Warning: " << line << "\n" << std::flush; };
  return env;
}

// Compiled copies are the program's own and are read back on every
// invocation: they are kept as binary entries, read without decoding a
// record.
class CompiledStoreCache final : public backend::kestrel::CatalogCache {
 public:
  explicit CompiledStoreCache(cache::Store store) : store_(std::move(store)) {}
  std::expected<cache::Entry, errors::Error> Get(std::string_view key) const override { return store_.GetBinary(key); }
  std::expected<void, errors::Error> Set(std::string_view key, std::string_view data) const override {
    auto written = store_.SetBinary(key, data);
    // The record an earlier build kept under the same key is of no use now.
    if (written) (void)store_.Delete(key);
    return written;
  }

 private:
  cache::Store store_;
};

// Worked out once per live listing and kept with its compiled catalog: the
// revision after the compatibility fixes, then whether the fixed surface is
// free of conflicts.
constexpr std::string_view kSurfaceValid = "valid";

std::string deriveFixedCatalog(const ir::Catalog& catalog) {
  ir::Catalog fixed = catalog;
  cli::ApplyCatalogCompatibility(&fixed);
  const bool valid = !cli::validateSurfaceCatalog(fixed);
  return fixed.CatalogRevision + "\n" + std::string(valid ? kSurfaceValid : "conflict");
}

}  // namespace

std::shared_ptr<executor::Runner> newNoopRunner() { return std::make_shared<NoopRunner>(); }

errors::Error qmvRequiresKestrelBackendError() {
  return errors::NewValidation(
      "ULVO QMV commands require the Kestrel Gateway backend",
      {errors::WithReason(frame::reasons::kInvalidParameterValue), errors::WithSubreason("qmv_requires_kestrel_backend"),
       errors::WithHint("Remove --backend remote-registry and run through the active local Kestrel Gateway.")});
}

errors::Error applyCatalogCompatibilityAndBind(ir::Catalog& catalog, const std::shared_ptr<executor::Runner>& runner,
                                               std::string_view fixedRevision) {
  cli::ApplyCatalogCompatibility(&catalog, fixedRevision);
  if (auto* bindable = dynamic_cast<backend::kestrel::Runner*>(runner.get())) {
    if (auto bound = bindable->BindCatalog(catalog); !bound) return bound.error();
  }
  return {};
}

std::expected<std::unique_ptr<backend::Backend>, errors::Error> buildKestrelBackendWithSession(
    cache::Store* store, const GlobalFlags& flags, const BusinessSessionResolution& resolution) {
  // Without gateway credentials no call can succeed, and a catalog from the
  // seed would offer commands that all fail: no tool commands then.
  auto auth = backend::auth::NewBasicEnvAuth();
  if (auto ok = auth->Verify(); !ok) return std::unexpected(ok.error());
  backend::factory::Config config;
  config.Kind = std::string(backend::kKestrelGateway);
  config.GatewayAuth = auth;
  config.Timeout = kestrelTimeout(flags);
  if (store) {
    // A partition name that cannot be a directory leaves the backend without
    // a cache rather than failing the load.
    if (auto partition = kestrelGatewayCatalogStore(*store)) {
      config.Cache = backend::kestrel::StoreCatalogCache(*partition);
      config.CompiledCache = std::make_shared<CompiledStoreCache>(*partition);
      config.Derive = deriveFixedCatalog;
    }
  }
  config.Version = cli::BuildVersion();
  config.Commit = cli::BuildCommit();
  config.CatalogAdapter = resolution.Adapter;
  config.Scope = resolution.Scope;
  config.ActiveProfile = resolution.Active;
  if (resolution.Active.Profile == "qmv") {
    // The trace is read on every call, so an account switch during the
    // invocation is refused before anything is sent.
    config.Guard = mcpadapter::qmv::NewInvocationGuard(resolution.Active, resolution.Scope,
                                                       mcpadapter::qmv::EnvironmentSessionTrace());
  }
  return backend::factory::New(std::move(config));
}

std::expected<std::unique_ptr<backend::Backend>, errors::Error> buildRemoteBackendWithBootstrap(
    cache::Store* store, const GlobalFlags& flags, std::shared_ptr<executor::Runner> runner,
    const CatalogBootstrapFunc& bootstrap) {
  backend::factory::Config config;
  config.Kind = std::string(backend::kRemoteRegistry);
  const GlobalFlags* flagsPtr = &flags;
  config.Auth = backend::auth::NewBearerKeychainAuth(
      [flagsPtr](const ctx::Context&) -> std::expected<std::string, errors::Error> {
        auto context = resolveDynamicCatalogAuthContext(flagsPtr);
        if (!context) return std::unexpected(context.error());
        return context->token;
      });
  config.DiscoverFn = [store, flagsPtr,
                       bootstrap](const ctx::Context& context) -> std::expected<ir::Catalog, errors::Error> {
    auto partition = dynamicCatalogStore(store, flagsPtr);
    if (!partition) return std::unexpected(partition.error());
    discovery::BootstrapEnv env = remoteBootstrapEnv(context, *flagsPtr, partition->context.token);
    const discovery::CatalogBootstrapFunc rebuild =
        bootstrap ? discovery::CatalogBootstrapFunc(bootstrap) : discovery::CatalogBootstrapFunc(discovery::bootstrapCatalog);
    return discovery::loadCatalogWithRefresh(partition->store, env, rebuild);
  };
  config.Runner = runner ? std::move(runner) : newNoopRunner();
  return backend::factory::New(std::move(config));
}

std::expected<std::unique_ptr<backend::Backend>, errors::Error> buildBusinessBackendWithBootstrap(
    const ctx::Context& context, cache::Store* store, GlobalFlags& flags, std::shared_ptr<executor::Runner> runner,
    const CatalogBootstrapFunc& bootstrap) {
  auto choice = resolveBackendChoice(&flags);
  if (!choice) return std::unexpected(choice.error());
  const bool isolated = flags.businessProfile == "qmv";
  if (choice->Kind == backend::kRemoteRegistry) {
    if (isolated) return std::unexpected(qmvRequiresKestrelBackendError());
    return buildRemoteBackendWithBootstrap(store, flags, std::move(runner), bootstrap);
  }
  BusinessSessionResolution resolution;
  if (isolated) {
    auto resolved = businessSessionForInvocation(&flags)->Resolve(context);
    if (!resolved) return std::unexpected(resolved.error());
    resolution = std::move(*resolved);
  }
  return buildKestrelBackendWithSession(store, flags, resolution);
}

std::expected<std::unique_ptr<backend::Backend>, errors::Error> buildBackendWithBootstrap(
    cache::Store* store, const GlobalFlags& flags, std::shared_ptr<executor::Runner> runner,
    const CatalogBootstrapFunc& bootstrap) {
  auto choice = resolveBackendChoice(&flags);
  if (!choice) return std::unexpected(choice.error());
  if (choice->Kind == backend::kRemoteRegistry) {
    return buildRemoteBackendWithBootstrap(store, flags, std::move(runner), bootstrap);
  }
  return buildKestrelBackendWithSession(store, flags, BusinessSessionResolution{});
}

std::expected<LoadedCatalog, errors::Error> loadCatalogFromBackendWithBootstrap(
    const ctx::Context& context, cache::Store* store, GlobalFlags& flags, std::shared_ptr<executor::Runner> runner,
    const CatalogBootstrapFunc& bootstrap) {
  auto built = buildBusinessBackendWithBootstrap(context, store, flags, std::move(runner), bootstrap);
  if (!built) return std::unexpected(normalizeBusinessDomainError(built.error()));
  auto catalog = (*built)->Discover(context);
  if (!catalog) return std::unexpected(normalizeBusinessDomainError(catalog.error()));
  LoadedCatalog loaded{std::move(*catalog), (*built)->Runner()};
  std::string_view fixedRevision;
  if (const auto* gateway = dynamic_cast<const backend::kestrel::Backend*>(built->get())) {
    const std::string_view derived = gateway->LiveDerived();
    if (const auto cut = derived.find('\n'); cut != std::string_view::npos) {
      fixedRevision = derived.substr(0, cut);
      loaded.surfaceValidated = derived.substr(cut + 1) == kSurfaceValid;
    }
  }
  if (errors::Error err = applyCatalogCompatibilityAndBind(loaded.catalog, loaded.runner, fixedRevision)) {
    return std::unexpected(normalizeBusinessDomainError(err));
  }
  return loaded;
}

std::expected<LoadedCatalog, errors::Error> loadCommandCatalog(const ctx::Context& context, cache::Store* store,
                                                              GlobalFlags& flags,
                                                              std::shared_ptr<executor::Runner> runner) {
  // An empty bootstrap function means the remote registry bootstrap.
  return loadCatalogFromBackendWithBootstrap(context, store, flags, std::move(runner));
}

std::function<std::expected<LoadedCatalog, errors::Error>(const ctx::Context&)> commandCatalogLoader(
    std::shared_ptr<cache::Store> store, const GlobalFlags& flags, std::shared_ptr<executor::Runner> runner) {
  auto copied = std::make_shared<GlobalFlags>(flags);
  return [store = std::move(store), copied, runner = std::move(runner)](const ctx::Context& context) {
    return loadCommandCatalog(context, store.get(), *copied, runner);
  };
}

}  // namespace sellbox::app
