#include "app/catalog_session.hpp"

#include <functional>

#include "app/catalog_partitions.hpp"
#include "app/root.hpp"
#include "backend/auth/auth.hpp"
#include "backend/kestrel/discovery.hpp"
#include "backend/kestrel/runner.hpp"
#include "cache/store.hpp"
#include "cli/buildinfo.hpp"
#include "cli/catalog_compat.hpp"
#include "cli/surface_names.hpp"
#include "cli/tool_command.hpp"
#include "cli/tool_run.hpp"
#include "cli/tree.hpp"
#include "cobracmd/command.hpp"
#include "executor/runner.hpp"
#include "transport/http.hpp"

namespace sellbox::app {
namespace {

// Every command of the tree learns which catalog it came from.
void annotateCatalogEvidence(cobracmd::Command* cmd, const ir::Catalog& catalog) {
  cmd->Annotations[std::string(cli::kAnnotationCatalogSource)] = catalog.CatalogSource;
  cmd->Annotations[std::string(cli::kAnnotationCatalogRevision)] = catalog.CatalogRevision;
  cmd->Annotations[std::string(cli::kAnnotationCatalogStatus)] = catalog.CatalogStatus;
  cmd->Annotations[std::string(cli::kAnnotationCatalogFresh)] = catalog.CatalogFresh ? "true" : "false";
  for (cobracmd::Command* child : cmd->Commands()) annotateCatalogEvidence(child, catalog);
}

}  // namespace

std::expected<DynamicCommandBundle, errors::Error> loadDynamicCommandBundle(
    cache::Store* store, GlobalFlags& flags, std::shared_ptr<executor::Runner> runner,
    const std::optional<std::vector<std::string>>&) {
  if (!flags.catalogSession) flags.catalogSession = std::make_shared<catalogSessionHolder>();
  DynamicCommandBundle bundle;
  bundle.runner = std::move(runner);

  // The catalog comes from the desktop gateway (its cached snapshot or the
  // built-in seed when it does not answer); without gateway credentials no
  // backend can be built and the tree has no tool commands.
  auto auth = backend::auth::NewBasicEnvAuth();
  if (auto ok = auth->Verify(); !ok) return std::unexpected(ok.error());

  backend::kestrel::KestrelConfig config;
  config.Auth = auth;
  config.Timeout = std::chrono::seconds(flags.Timeout > 0 ? flags.Timeout : 60);
  config.Client = transport::NewCurlClient();
  if (store) {
    // A partition name that cannot be a directory leaves the backend without
    // a cache rather than failing the load.
    auto partition = kestrelGatewayCatalogStore(*store);
    if (partition) config.Cache = backend::kestrel::StoreCatalogCache(*partition);
  }
  config.Version = cli::BuildVersion();
  config.Commit = cli::BuildCommit();
  std::unique_ptr<backend::kestrel::Backend> kestrel = backend::kestrel::New(std::move(config));

  auto catalog = kestrel->Discover(cli::CommandContext());
  if (!catalog) return std::unexpected(catalog.error());
  cli::ApplyCatalogCompatibility(&*catalog);
  if (errors::Error conflict = cli::validateSurfaceCatalog(*catalog)) return std::unexpected(conflict);
  std::shared_ptr<backend::kestrel::Runner> toolRunner = kestrel->KestrelRunner();
  if (auto bound = toolRunner->BindCatalog(*catalog); !bound) return std::unexpected(bound.error());

  bundle.commands = cli::BuildDynamicCommands(*catalog, toolRunner, cli::newToolCommand);
  for (auto& cmd : bundle.commands) annotateCatalogEvidence(cmd.get(), *catalog);
  bundle.runner = toolRunner;
  return bundle;
}

}  // namespace sellbox::app
