// The catalog caller of the download pipeline: the catalog of this
// invocation, loaded once, and the runner it was bound to, so the messenger
// tools go through the same transport, auth and error mapping as ordinary
// tool commands.
#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "catalogrun/catalog_command.hpp"
#include "app/chatanalysis/download/download.hpp"
#include "app/chatanalysis/download/download_run.hpp"
#include "cache/store.hpp"
#include "discovery/bootstrap.hpp"
#include "objectstore/durable_root.hpp"
#include "chatdownload/source/source_errors.hpp"
#include "executor/runner.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {

namespace dlgw_ca = chatdownload;

// The JSON layer holds values, not references: a copy owns every nested
// object, array and byte buffer.
jsonstrict::Value cloneDownloadCatalogValue(const jsonstrict::Value& value) { return value; }

jsonstrict::Value cloneDownloadCatalogParams(const jsonstrict::Value& params) {
  if (params.is_null()) return nullptr;
  return cloneDownloadCatalogValue(params);
}

bool isNilDownloadCatalogValue(const jsonstrict::Value* value) { return value == nullptr || value->is_null(); }

std::expected<jsonstrict::Value, errors::Error> downloadCatalogBusinessPayload(ir::JSONValue envelope) {
  if (isNilDownloadCatalogValue(envelope.get()) || !envelope->is_object()) {
    return std::unexpected(dlgw_ca::SourceContractError("Catalog response must be an envelope object"));
  }
  const jsonstrict::Value* success = jsonstrict::Member(*envelope, "success");
  if (success == nullptr || !success->is_boolean() || !success->get<bool>()) {
    return std::unexpected(dlgw_ca::SourceContractError("Catalog response lacks success=true"));
  }
  auto data = envelope->find("data");
  if (data == envelope->end() || data->is_null()) {
    return std::unexpected(dlgw_ca::SourceContractError("Catalog response has no business payload"));
  }
  return std::move(*data);
}

DownloadCatalogGateway::DownloadCatalogGateway(ir::Catalog catalog, std::shared_ptr<executor::Runner> runner)
    : catalog_(std::move(catalog)), runner_(std::move(runner)) {}

dlgw_ca::SourceResult DownloadCatalogGateway::Call(const ctx::Context* context, std::string_view tool,
                                                   const jsonstrict::Value& parameters) const {
  if (!runner_) return std::unexpected(errors::New("download Catalog gateway is not initialized"));
  if (context == nullptr) return std::unexpected(errors::New("download Catalog call context is required"));
  if (objectstore::ContextDone(*context)) return std::unexpected(objectstore::ContextError(*context));
  const std::string_view path = strutil::TrimView(tool);
  if (path.empty()) return std::unexpected(errors::New("download Catalog command path is required"));
  auto match = resolve(path);
  if (!match) return std::unexpected(match.error());
  const jsonstrict::Value params = cloneDownloadCatalogParams(parameters);
  auto envelope = catalogrun::runCatalogCommand(*context, *runner_, params, (*match)->Product, (*match)->Tool);
  if (!envelope) return std::unexpected(envelope.error());
  return downloadCatalogBusinessPayload(std::move(*envelope));
}

void DownloadCatalogGateway::Ready(std::string_view tool) const {
  const std::string_view path = strutil::TrimView(tool);
  if (!path.empty()) (void)resolve(path);
}

std::expected<std::shared_ptr<const executor::CatalogCommandMatch>, errors::Error> DownloadCatalogGateway::resolve(
    std::string_view path) const {
  {
    std::lock_guard lock(resolvedMu_);
    if (auto it = resolved_.find(path); it != resolved_.end()) return it->second;
  }
  // Resolved outside the lock; a failure is not kept, so the next call asks again.
  auto match = catalogrun::resolveCatalogCommand(catalog_, runner_.get(), path);
  if (!match) return std::unexpected(match.error());
  // Every call copies the product into its invocation. Of the product's
  // tools a call reads only its own, unless the tool is polled through a
  // sibling: the others are dropped here, once.
  if (!match->Tool.Async) {
    std::erase_if(match->Product.Tools, [&](const ir::Tool& tool) {
      return tool.RPCName != match->Tool.RPCName || tool.CLIName != match->Tool.CLIName;
    });
  }
  auto shared = std::make_shared<const executor::CatalogCommandMatch>(std::move(*match));
  std::lock_guard lock(resolvedMu_);
  return resolved_.try_emplace(std::string(path), std::move(shared)).first->second;
}

std::expected<dlgw_ca::CatalogCallerPtr, errors::Error> newDownloadCatalogGatewayWithLoader(
    const ctx::Context& context, const std::shared_ptr<executor::Runner>& runner, const DownloadCatalogLoadFunc& load) {
  if (objectstore::ContextDone(context)) return std::unexpected(objectstore::ContextError(context));
  if (!runner) return std::unexpected(errors::New("download Catalog runner is required"));
  auto loaded = load(context);
  if (!loaded) return std::unexpected(loaded.error());
  if (objectstore::ContextDone(context)) return std::unexpected(objectstore::ContextError(context));
  if (!loaded->runner) return std::unexpected(errors::New("download Catalog resolved a nil runner"));
  return std::make_shared<const DownloadCatalogGateway>(std::move(loaded->catalog), std::move(loaded->runner));
}

std::expected<dlgw_ca::CatalogCallerPtr, errors::Error> newDownloadCatalogGateway(
    const ctx::Context& context, std::shared_ptr<cache::Store> store, GlobalFlags& flags,
    std::shared_ptr<executor::Runner> runner) {
  GlobalFlags* globals = &flags;
  return newDownloadCatalogGatewayWithLoader(context, runner, [&](const ctx::Context& loadContext) {
    return loadCatalogFromBackendWithBootstrap(loadContext, store.get(), *globals, runner,
                                               discovery::bootstrapCatalog);
  });
}

}  // namespace sellbox::app::chatanalysis
