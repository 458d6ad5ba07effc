// Builds the backend of an invocation from one configuration record.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "backend/auth/auth.hpp"
#include "backend/backend.hpp"
#include "backend/kestrel/discovery.hpp"

namespace sellbox::backend::factory {

struct Config {
  std::string Kind;
  // Remote registry.
  std::shared_ptr<auth::AuthSource> Auth;
  DiscoverFunc DiscoverFn;
  std::shared_ptr<executor::Runner> Runner;
  HealthFunc HealthFn;
  // Kestrel gateway.
  std::string GatewayURL;
  std::chrono::milliseconds Timeout{0};
  std::shared_ptr<auth::AuthSource> GatewayAuth;  // absent: Basic credentials from the desktop environment
  std::shared_ptr<kestrel::CatalogCache> Cache;
  std::shared_ptr<kestrel::CatalogCache> CompiledCache;  // absent: every listing is composed
  std::function<std::string(const ir::Catalog&)> Derive;  // see kestrel::KestrelConfig
  std::string Version;
  std::string Commit;
  std::shared_ptr<kestrel::CatalogAdapter> CatalogAdapter;
  kestrel::ScopeSpec Scope;
  kestrel::ActiveProfileContext ActiveProfile;
  std::shared_ptr<kestrel::InvocationGuard> Guard;
};

// The kind, trimmed ("" counts as "remote-registry"), picks the backend;
// an unknown kind is an error, and so is a refused gateway address (as
// kestrel::New reports it). The constructors' checks of their callers'
// preconditions panic as they always do.
[[nodiscard]] std::expected<std::unique_ptr<Backend>, errors::Error> New(Config config);

}  // namespace sellbox::backend::factory
