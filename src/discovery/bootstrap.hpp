// The remote registry catalog of one invocation: served from the partition's
// catalog cache while it is complete and fresh, rebuilt synchronously when it
// is missing, stale or known to be incomplete, and revalidated in the
// background when the registry snapshot is merely due (one to 24 hours old).
//
// A rebuild fetches the registry once and every server's tools on a thread
// of its own; the results are gathered on the caller's thread in registry
// order, so the outcome does not depend on which server answers first. The
// servers that failed are remembered in the cache: they are fetched first
// next time and force a rebuild until one finishes without failures.
//
// The layers above supply what this package cannot reach (runtime
// configuration, the login's token, the command-surface check) through
// BootstrapEnv. Freshness is judged by the store's clock.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cache/store.hpp"
#include "config/config.hpp"
#include "ctx/context.hpp"
#include "discovery/service.hpp"
#include "discovery/wire.hpp"
#include "errors/error.hpp"
#include "ir/model.hpp"

namespace sellbox::discovery {

// The deadline of a background revalidation, in seconds.
inline constexpr int kBackgroundTimeoutSeconds = 30;

// The waits and deadlines of a load; tests shorten them.
struct BootstrapTimings {
  // Cap of one server's network fetch (all its tries and waits).
  std::chrono::milliseconds serverDeadline{5000};
  // Waits before the second and third try.
  std::chrono::milliseconds firstRetryWait{10};
  std::chrono::milliseconds secondRetryWait{30};
  // How long the caller waits for a background revalidation.
  std::chrono::milliseconds backgroundWait{2000};
};

// What a load needs from the layers above. A background revalidation runs
// on a copy that may outlive the call (and the invocation's flags): the
// functions must own what they capture.
struct BootstrapEnv {
  // The invocation's context: stopping it ends every fetch and wait.
  ctx::Context context;
  // --timeout in seconds; 0 or less means 60.
  int timeoutSeconds = 0;
  // The runtime configuration, its errors already in their reported form.
  // Required.
  std::function<std::expected<config::RuntimeConfig, errors::Error>()> runtime;
  // The error for a blank registry address. Required.
  std::function<errors::Error()> missingRegistryURL;
  // The login's bearer token; empty (or absent) sends none.
  std::function<std::string()> authToken;
  // Rejects a catalog the command tree cannot hold; absent accepts all.
  std::function<errors::Error(const ir::Catalog&)> validateCatalog;
  // Receives one line per registry server left out (an unsafe key); absent
  // drops them. Called on the caller's thread.
  std::function<void(const std::string&)> warn;
  // Extra options of the discovery service (tests: WithHTTPClient).
  std::vector<Option> serviceOptions;
  BootstrapTimings timings;
};

using CatalogBootstrapFunc =
    std::function<std::expected<ir::Catalog, errors::Error>(const std::optional<cache::Store>& store,
                                                            const BootstrapEnv& env)>;

// The catalog of the invocation (see the file comment). Fails with the
// runtime configuration's error, the bootstrap's error when nothing usable
// is cached, or the surface check's error; a failed refresh of a usable
// cache falls back to the cached catalog silently.
[[nodiscard]] std::expected<ir::Catalog, errors::Error> loadCatalogWithRefresh(const std::optional<cache::Store>& store,
                                                                             const BootstrapEnv& env,
                                                                             const CatalogBootstrapFunc& bootstrap);

// Rebuilds the catalog from the registry and writes it back to the store.
// "complete" only when every server was fetched over the network from a
// detail URL, else "partial"; fails with the registry's error unchanged, or
// with "load catalog failed" (discovery, exit 51) when no server succeeded.
[[nodiscard]] std::expected<ir::Catalog, errors::Error> bootstrapCatalog(const std::optional<cache::Store>& store,
                                                                       const BootstrapEnv& env);

// True when the cached catalog must be rebuilt before use: no store, no
// products, failed servers recorded, registry snapshot unreadable or stale,
// or a product without server key or with an unreadable or stale tools
// snapshot.
[[nodiscard]] bool shouldRefreshCachedCatalog(const std::optional<cache::Store>& store, const ir::Catalog& cached);

// A bootstrap under the background deadline whose outcome is dropped; only
// its cache writes remain. Blocks: the caller runs it on a thread.
void asyncRevalidateRegistry(const std::optional<cache::Store>& store, const BootstrapEnv& env);

// The first non-blank of domain name and key, untrimmed; empty when both are
// blank.
[[nodiscard]] std::string serverIdentity(const ServerConfig& server);

// The recorded failed servers first, then the others, each in registry
// order; unchanged without a store, with fewer than two servers, or when no
// failure is recorded.
[[nodiscard]] std::vector<ServerConfig> prioritizeFailedDomains(const std::optional<cache::Store>& store,
                                                                std::vector<ServerConfig> servers);

// Keys whose server is new, gone, or has another endpoint or detail URL than
// in the stored registry snapshot; every current key without a usable
// snapshot.
[[nodiscard]] std::set<std::string> detectChangedServers(const std::optional<cache::Store>& store,
                                                         const std::vector<ServerConfig>& servers);

// Up to three forced fetches of the server's tools, waiting the timings'
// retry waits in between: the first success, else the third error. Ends at
// once with the context's error when the context stops during a wait.
[[nodiscard]] std::expected<std::vector<ir::Tool>, errors::Error> fetchToolsWithRetry(
    const ctx::Context& context, const Service& service, const ServerConfig& server,
    const BootstrapTimings& timings = {});

}  // namespace sellbox::discovery
