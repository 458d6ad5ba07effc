// The `cache` command: reports whether the cached catalog of the backend in
// use is fresh, invalidates it so that the next command loads it again, or
// removes cached catalog data.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/frame/catalog/catalog_partitions.hpp"
#include "app/frame/fwd.hpp"
#include "cache/store.hpp"
#include "cobracmd/fwd.hpp"
#include "ctx/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app {

// What the business session resolved for the invocation, as far as the
// cache command needs it.
struct CacheAccountScope {
  std::string profile;         // "qmv" for a confirmed isolated-toolkit account
  std::string cacheNamespace;  // the account's exact catalog snapshot key
  std::string environment;     // the effective environment
};
using CacheAccountResolver = std::function<std::expected<CacheAccountScope, errors::Error>(const ctx::Context&)>;

struct CacheCommandDeps {
  DynamicCatalogAuthSources auth = defaultDynamicCatalogAuthSources();
  CacheAccountResolver account;  // empty: the invocation's business session
};

struct CacheCommandTarget {
  std::optional<cache::Store> store;  // none without a cache root
  std::string exactKey;               // the one snapshot to act on; empty: the partition's
                                      // registry snapshots
  std::string environment;
  bool scopedAccount = false;  // a confirmed qmv account
};

// The cache the backend in use reads: for a confirmed qmv account its exact
// kestrel snapshot (kestrel backend only); else, with the kestrel backend,
// its snapshot in the partition of the gateway address; with the remote
// registry, the partition of the current login. Fails with the backend
// choice's, the account's or the login's error, or with a discovery error
// (exit 51) when a qmv account has no usable kestrel context.
[[nodiscard]] std::expected<CacheCommandTarget, errors::Error> resolveCacheCommandTarget(const ctx::Context& context,
                                                                                         const cache::Store* root,
                                                                                         const GlobalFlags& flags,
                                                                                         const CacheCommandDeps& deps);

// The `cache` group with `status`, `refresh` and `clean`. `root` is the
// cache root (may be null); `flags` must outlive the command.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newCacheCommand(std::shared_ptr<cache::Store> root,
                                                                 const GlobalFlags& flags, CacheCommandDeps deps = {});

}  // namespace sellbox::app
