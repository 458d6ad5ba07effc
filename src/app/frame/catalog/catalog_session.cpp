#include "app/frame/catalog/catalog_session.hpp"

#include "accountprofile/accountprofile.hpp"
#include "app/frame/catalog/business_session.hpp"
#include "catalogrun/catalog_command.hpp"
#include "app/frame/catalog/heap_tuning.hpp"
#include "app/frame/global_flags.hpp"
#include "cache/store.hpp"
#include "cli/shared/surface_names.hpp"
#include "cli/tool_command.hpp"
#include "cli/tool_run.hpp"
#include "cli/tree.hpp"
#include "cobracmd/command.hpp"
#include "compat/command_records.hpp"
#include "executor/runner.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app {
std::expected<const LoadedCatalog*, errors::Error> CatalogSessionHolder::Load(const ctx::Context& context,
                                                                              cache::Store* store, GlobalFlags& flags,
                                                                              std::shared_ptr<executor::Runner> runner,
                                                                              const CatalogBootstrapFunc& bootstrap) {
  std::call_once(once, [&] {
    tuneHeapForCatalogLoad();
    auto result = loadCatalogFromBackendWithBootstrap(context, store, flags, std::move(runner), bootstrap);
    if (!result) {
      err = result.error();
      return;
    }
    loaded = std::move(*result);
    // The scope hash and environment come from a resolved business session,
    // which only the isolated toolkit resolves; the default profile leaves
    // them empty. Reading the snapshot never resolves the session.
    const BusinessSessionSnapshot snapshot = businessSessionForInvocation(&flags)->Snapshot();
    if (snapshot.Resolved) {
      environment = strutil::Trim(snapshot.Resolution.Scope.EffectiveEnvironment);
      const std::string cacheNamespace = strutil::Trim(snapshot.Resolution.Scope.CacheNamespace);
      if (!cacheNamespace.empty()) scopeHash = accountprofile::shortSHA256(cacheNamespace, 16);
    }
  });
  if (err) return std::unexpected(err);
  return &loaded;
}

std::expected<DynamicCommandBundle, errors::Error> loadDynamicCommandBundle(
    cache::Store* store, GlobalFlags& flags, std::shared_ptr<executor::Runner> runner,
    const std::optional<std::vector<std::string>>& requestedArgs) {
  if (!flags.catalogSession) flags.catalogSession = std::make_shared<CatalogSessionHolder>();
  auto result = flags.catalogSession->Load(cli::CommandContext(), store, flags, std::move(runner));
  if (!result) return std::unexpected(result.error());
  const LoadedCatalog& loaded = **result;
  // A requested command the catalog lacks but the runner can resolve joins it.
  std::optional<ir::Catalog> widened;
  if (requestedArgs) widened = catalogrun::widenedCatalogForRequestedArgs(loaded.catalog, loaded.runner.get(), *requestedArgs);
  const ir::Catalog& catalog = widened ? *widened : loaded.catalog;
  // A live catalog's surface was checked once when its listing was compiled.
  if (widened || !loaded.surfaceValidated) {
    if (errors::Error conflict = cli::validateSurfaceCatalog(catalog)) return std::unexpected(conflict);
  }

  DynamicCommandBundle bundle;
  bundle.runner = loaded.runner;
  // Only the tool commands the words can reach are built: a catalog has
  // hundreds, and building them is most of a call's own time.
  std::span<const std::string> words;
  if (requestedArgs) words = *requestedArgs;
  bundle.commands = cli::BuildDynamicCommands(catalog, loaded.runner, cli::newToolCommand, words);
  bundle.catalog = widened ? std::make_shared<const ir::Catalog>(std::move(*widened))
                           : std::shared_ptr<const ir::Catalog>(flags.catalogSession, &loaded.catalog);
  // Every command of the tree learns which catalog it came from, and which
  // tools only the compatibility candidate catalogs still know.
  std::vector<cobracmd::Command*> built;
  for (auto& cmd : bundle.commands) built.push_back(cmd.get());
  compat::attachCompatibilityCatalogEvidence(built, bundle.catalog);
  bundle.scopeHash = flags.catalogSession->ScopeHash();
  bundle.environment = flags.catalogSession->EffectiveEnvironment();
  return bundle;
}

}  // namespace sellbox::app
