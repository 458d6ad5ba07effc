/*
 * Trims the kind of one configuration record, moves the fields that kind needs into the matching
 * constructor and returns the backend it built. The gateway branch can fail, and its error is
 * passed on unchanged; the remote branch returns directly what its constructor gives.
 */
#include <fmt/format.h>

#include "backend/factory/factory.hpp"
#include "backend/remote/remote.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::backend::factory {

std::expected<std::unique_ptr<Backend>, errors::Error> New(Config config) {
  std::string kind = strutil::Trim(config.Kind);
  if (kind.empty()) kind = std::string(kRemoteRegistry);
  if (kind == kKestrelGateway) {
    kestrel::KestrelConfig kc;
    kc.URL = std::move(config.GatewayURL);
    // The null test comes before the move, so a caller's source wins and the environment one is
    // built just when there is none.
    kc.Auth = config.GatewayAuth ? std::move(config.GatewayAuth) : auth::NewBasicEnvAuth();
    kc.Timeout = config.Timeout;
    kc.Cache = std::move(config.Cache);
    kc.Compiled = std::move(config.CompiledCache);
    kc.Derive = std::move(config.Derive);
    kc.Version = std::move(config.Version);
    kc.Commit = std::move(config.Commit);
    kc.Adapter = std::move(config.CatalogAdapter);
    kc.Scope = std::move(config.Scope);
    kc.ActiveProfile = std::move(config.ActiveProfile);
    kc.Guard = std::move(config.Guard);
    auto built = kestrel::New(std::move(kc));
    if (!built) return std::unexpected(built.error());
    return std::move(*built);
  }
  if (kind == kRemoteRegistry) {
    return remote::New(std::move(config.Auth), std::move(config.DiscoverFn), std::move(config.Runner),
                       std::move(config.HealthFn));
  }
  // Matching is case-sensitive after trimming, so "Kestrel-gateway" ends here, quoted in its
  // trimmed form.
  return std::unexpected(errors::New(fmt::format("unknown backend kind: {} (valid: {}, {})", strutil::Quote(kind),
                                                 kRemoteRegistry, kKestrelGateway)));
}

}  // namespace sellbox::backend::factory
