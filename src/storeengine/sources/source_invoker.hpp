// The one production source runtime: resolves a frozen adapter against the
// live tool catalog (loaded once per invoker), refuses any state-changing
// tool, checks the frozen parameters against the tool's input schema and
// its fingerprint against the checkpoint, calls the tool once and returns
// the exact bytes it answered.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "catalogrun/loaded_catalog.hpp"
#include "storeengine/planner_deps.hpp"
#include "errors/error.hpp"
#include "ir/model.hpp"

namespace sellbox::storeengine {

// The error every caller reports when there is no source runtime.
[[nodiscard]] errors::Error localStoreAnalyticsSourceUnavailable(std::string message);

// `invoker` may be null: then the unavailable error "source invoker is not
// configured".
[[nodiscard]] std::expected<LocalStoreAnalyticsSourcePage, errors::Error> invokeLocalStoreAnalyticsSource(
    LocalStoreAnalyticsSourceInvoker* invoker, const ctx::Context& context,
    const LocalStoreAnalyticsSourceRequest& request);

// The first candidate the catalog resolves: (command path, product, tool).
[[nodiscard]] std::expected<std::tuple<std::string, ir::Product, ir::Tool>, errors::Error>
findFirstLocalStoreAnalyticsCatalogCommand(const ir::Catalog& catalog, const std::vector<std::string>& candidatePaths);

// SHA-256 (64 lowercase hex digits) of the compact JSON object
// {command_path, rpc_name, input_schema (catalog form, or null)}.
[[nodiscard]] std::expected<std::string, errors::Error> hashLocalStoreAnalyticsSourceSchema(
    std::string_view commandPath, const ir::Tool& tool);

// Full command path of the product's first tool whose CLI name, RPC name
// or full command path equals `pollToolName`.
[[nodiscard]] std::expected<std::string, errors::Error> localStoreAnalyticsSiblingCommandPath(
    std::string_view pollToolName, const ir::Product& product);

// The catalog load of a source runtime; it runs once, at the first call.
using LocalStoreAnalyticsCatalogLoader =
    std::function<std::expected<catalogrun::LoadedCatalog, errors::Error>(const ctx::Context&)>;

// A source runtime that builds the catalog invoker at its first call, once,
// with the load `makeLoader` gives then: the command's load copies the
// global flags, which are parsed only after the command tree exists.
[[nodiscard]] std::shared_ptr<LocalStoreAnalyticsSourceInvoker> newLocalStoreAnalyticsDeferredCatalogSourceInvoker(
    std::function<LocalStoreAnalyticsCatalogLoader()> makeLoader);

class LocalStoreAnalyticsCatalogSourceInvoker final : public LocalStoreAnalyticsSourceInvoker {
 public:
  // Calls go through the runner the load returns.
  explicit LocalStoreAnalyticsCatalogSourceInvoker(LocalStoreAnalyticsCatalogLoader loader);
  ~LocalStoreAnalyticsCatalogSourceInvoker() override;
  LocalStoreAnalyticsCatalogSourceInvoker(const LocalStoreAnalyticsCatalogSourceInvoker&) = delete;
  LocalStoreAnalyticsCatalogSourceInvoker& operator=(const LocalStoreAnalyticsCatalogSourceInvoker&) = delete;

  // Safe from many threads at once: only the load is serialised.
  [[nodiscard]] std::expected<LocalStoreAnalyticsSourcePage, errors::Error> Invoke(
      const ctx::Context& context, const LocalStoreAnalyticsSourceRequest& request) override;

  // The outcome of the one load; a failed load is never retried.
  [[nodiscard]] std::expected<catalogrun::LoadedCatalog, errors::Error> load(const ctx::Context& context);

 private:
  // The one load without copying the catalog: once loaded, the catalog is
  // never written again, so readers may hold it without the lock.
  [[nodiscard]] std::expected<std::pair<const ir::Catalog*, std::shared_ptr<executor::Runner>>, errors::Error>
  loadShared(const ctx::Context& context);

  LocalStoreAnalyticsCatalogLoader loader;
  std::mutex mu;
  // Guarded by mu.
  bool loaded = false;
  ir::Catalog catalog;
  std::shared_ptr<executor::Runner> activeRunner;
  errors::Error loadErr;

  // A source command as the loaded catalog resolves it, with the hash of
  // its schema: the catalog never changes once loaded, so every page of a
  // dataset reuses the first page's lookup instead of copying the product
  // and hashing the schema again.
  struct Resolved {
    std::string commandPath;
    ir::Product product;
    ir::Tool tool;
    std::string schemaHash;
  };
  [[nodiscard]] std::expected<std::shared_ptr<const Resolved>, errors::Error> resolve(
      const ir::Catalog& liveCatalog, const std::vector<std::string>& candidates);
  // Guarded by mu; keyed by the candidate paths joined with NUL.
  std::map<std::string, std::shared_ptr<const Resolved>, std::less<>> resolved;
};

}  // namespace sellbox::storeengine
