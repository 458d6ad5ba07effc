/*
 * Settles which catalog load a batch run uses; the default closure loads anew on each call.
 */
#include "app/frame/commands/workflow_inputs.hpp"

#include "app/frame/global_flags.hpp"
#include "discovery/bootstrap.hpp"

namespace sellbox::app {

BatchCatalogLoader batchCatalogLoaderOr(BatchCatalogLoader given, std::shared_ptr<cache::Store> store,
                                        GlobalFlags& flags, std::shared_ptr<executor::Runner> runner) {
  if (given) return given;
  // Kept by address, so flags must outlive the closure; store and runner are held shared.
  GlobalFlags* g = &flags;
  return [store, g, runner](const ctx::Context& context) {
    return loadCatalogFromBackendWithBootstrap(context, store.get(), *g, runner, discovery::bootstrapCatalog);
  };
}

}  // namespace sellbox::app
