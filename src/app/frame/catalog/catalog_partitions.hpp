// The backend choice of an invocation and the partitions of the catalog
// cache. Dynamic catalogs differ per login and per backend, so each backend
// kind and login reads and writes its own partition of the cache root; the
// kestrel gateway keeps its catalog in a partition named after the gateway
// address.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/frame/fwd.hpp"
#include "cache/store.hpp"
#include "config/config.hpp"
#include "errors/error.hpp"

namespace sellbox::app {

inline constexpr std::string_view kDefaultAuthProvider = "veltrix";
inline constexpr std::string_view kAnonymousPartitionKey = "anonymous";
inline constexpr std::string_view kKestrelGatewayPartitionPrefix = "kestrel-gateway_";
inline constexpr std::string_view kDefaultKestrelGatewayAddress = "http://127.0.0.1:4097";

// Who the dynamic catalog is loaded for.
struct DynamicCatalogAuthContext {
  std::string provider;
  std::string tarvoID;  // trimmed
  std::string token;    // bearer token, possibly empty
  bool authenticated = false;
  std::string partition;

  // "anonymous" when not authenticated; else provider ("veltrix" when blank),
  // "/", and the Tarvo id or "authenticated" when it is blank.
  [[nodiscard]] std::string partitionKey() const;
};

// Where the context learns who is logged in; the saved-login side (token
// cache in the keychain, the default Tarvo id) plugs in here.
struct DynamicCatalogAuthSources {
  // The invocation's Tarvo id; empty when none is known.
  std::function<std::string()> tarvoID;
  // The bearer token preferred over a saved login, given the --token value.
  std::function<std::string(std::string_view flagToken)> preferredToken;
  // The saved access token of (provider, Tarvo id): empty when there is no
  // saved login, an error when the secret store fails.
  std::function<std::expected<std::string, errors::Error>(const std::string& provider, const std::string& tarvoID)>
      savedToken;
};

// The real sources: the current Tarvo id, the --token value or the local
// debug token, and the saved login in the system keychain.
[[nodiscard]] DynamicCatalogAuthSources defaultDynamicCatalogAuthSources();

// The --backend flag (none without flags), SELLBOX_BACKEND, preferences.json
// of the configuration directory, else "kestrel-gateway" from "default". An
// invalid kind fails with the resolver's error, unchanged.
[[nodiscard]] std::expected<config::BackendChoice, errors::Error> resolveBackendChoice(const GlobalFlags* flags);

// The trimmed value, else the trimmed SELLBOX_AUTH_PROVIDER, else "veltrix".
[[nodiscard]] std::string resolveAuthProvider(std::string_view value);

// The context of the invocation. A failure to read the saved login fails
// with "resolve auth token for dynamic catalog: <cause>".
[[nodiscard]] std::expected<DynamicCatalogAuthContext, errors::Error> resolveDynamicCatalogAuthContext(
    const GlobalFlags* flags, const DynamicCatalogAuthSources& sources = defaultDynamicCatalogAuthSources());

// An authenticated context without token, as a login leaves it.
[[nodiscard]] DynamicCatalogAuthContext authenticatedDynamicCatalogContext(std::string_view provider,
                                                                           std::string_view tarvoID);

// The backend kind ("default" when the choice fails), "/" and the trimmed
// partition key; empty (the cache root) when the key is blank.
[[nodiscard]] std::string dynamicCatalogPartition(const GlobalFlags* flags, const DynamicCatalogAuthContext& context);

struct DynamicCatalogStore {
  std::optional<cache::Store> store;  // none without a root store
  DynamicCatalogAuthContext context;
};

// The partition the remote registry load reads and writes. Fails with the
// context's error, or with the authentication-required error when nobody
// is logged in.
[[nodiscard]] std::expected<DynamicCatalogStore, errors::Error> dynamicCatalogStore(
    const cache::Store* root, const GlobalFlags* flags,
    const DynamicCatalogAuthSources& sources = defaultDynamicCatalogAuthSources());

// Removes the partitions of the context's key (the bare key, then the
// kestrel-gateway and remote-registry ones); nothing without a store or
// with a blank key. The first removal failure ends it.
[[nodiscard]] std::expected<void, errors::Error> clearDynamicCatalogPartition(const cache::Store* root,
                                                                              const DynamicCatalogAuthContext& context);

// The cache root: "cache" in the configuration directory `configDir`, system clock.
[[nodiscard]] cache::Store dynamicCatalogCacheStore(const std::string& configDir);

// The partition of the current login for the cache command: the root when
// the key is blank, none without a root store. Needs no login ("anonymous").
[[nodiscard]] std::expected<std::optional<cache::Store>, errors::Error> cachePartitionStore(
    const cache::Store* root, const GlobalFlags* flags,
    const DynamicCatalogAuthSources& sources = defaultDynamicCatalogAuthSources());

// The address that names the kestrel partition: the first gateway candidate
// of the environment, else plain HTTP on 127.0.0.1 port 4097.
[[nodiscard]] std::string kestrelGatewayPartitionAddress();
// "kestrel-gateway_" followed by the address.
[[nodiscard]] std::string kestrelGatewayCatalogPartition(std::string_view address);
// The partition of the root that the kestrel backend keeps its catalog in.
[[nodiscard]] std::expected<cache::Store, errors::Error> kestrelGatewayCatalogStore(const cache::Store& root);

}  // namespace sellbox::app
