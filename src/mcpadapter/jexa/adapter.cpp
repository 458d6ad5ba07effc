/*
 * Hands the whole listing to the general compiler unfiltered and returns its catalog and
 * statistics, and gives the two default profiles a scope built from fixed constants plus the
 * shared fallback. Other scope fields keep their defaults, so the key and environment of the
 * active profile have no effect.
 */
#include "mcpadapter/jexa/adapter.hpp"

#include "errors/sentinel.hpp"
#include "mcp2cli/compose.hpp"

namespace sellbox::mcpadapter::jexa {

const errors::Error& ErrRequiresJEXAProfile() {
  return errors::Sentinel<"JEXA catalog adapter requires default-JEXA or JEXA profile">();
}

std::expected<AdapterComposeResult, errors::Error> CatalogAdapter::Compose(const std::vector<mcp2cli::RawTool>& tools) {
  mcp2cli::ComposeResult composed = mcp2cli::ComposeWithStats(tools);
  return AdapterComposeResult{std::move(composed.Catalog), std::move(composed.Stats)};
}

std::expected<ScopeSpec, errors::Error> CatalogAdapter::Scope(const ActiveProfileContext& active) {
  // The comparison is exact, so "JEXA" and " jexa" are refused.
  if (active.Profile != "default_jexa" && active.Profile != "jexa") return std::unexpected(ErrRequiresJEXAProfile());
  ScopeSpec scope;
  scope.CacheNamespace = std::string(kCacheNamespace);
  scope.RootCommand = std::string(kRootCommand);
  scope.Fallback = fallback_;
  return scope;
}

std::shared_ptr<CatalogAdapter> NewCatalogAdapter(std::shared_ptr<FallbackProvider> fallback) {
  return std::make_shared<CatalogAdapter>(std::move(fallback));
}

}  // namespace sellbox::mcpadapter::jexa
