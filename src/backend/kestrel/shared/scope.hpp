// The contract between the kestrel backend and the catalog adapters of the
// account profiles: how an adapter composes a listing, which scope a profile
// narrows discovery to, and the guards bound to the returned catalog. The
// catalog session implements these and hands them in; the backend only
// calls them.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "executor/invocation.hpp"
#include "ir/model.hpp"
#include "mcp2cli/filters.hpp"
#include "mcp2cli/shared/raw_tool.hpp"

namespace sellbox::backend::kestrel {

// The account profile context of the session (all texts).
struct ActiveProfileContext {
  std::string Profile;
  std::string Source;
  std::string ConnectIDHash;
  std::string Provider;
  std::string ConnectorAccountHash;
  std::string EffectiveEnvironment;
  std::string CatalogScopeKey;
};

class FallbackProvider {
 public:
  virtual ~FallbackProvider() = default;
  [[nodiscard]] virtual std::expected<ir::Catalog, errors::Error> LoadSeed() = 0;
};

struct DomainIdentity {
  std::string Toolkit;
  std::string ToolkitService;
};

struct ScopeSpec {
  std::string CacheNamespace;
  std::string RootCommand;
  DomainIdentity Domain;
  std::shared_ptr<FallbackProvider> Fallback;
  bool AuthoritativeLiveCatalogRequired = false;
  std::string EffectiveEnvironment;
};

struct AdapterComposeResult {
  ir::Catalog Catalog;
  mcp2cli::ComposeStats Stats;
};

class CatalogAdapter {
 public:
  virtual ~CatalogAdapter() = default;
  [[nodiscard]] virtual std::expected<AdapterComposeResult, errors::Error> Compose(
      const std::vector<mcp2cli::RawTool>& tools) = 0;
  [[nodiscard]] virtual std::string ID() const = 0;
  [[nodiscard]] virtual std::expected<ScopeSpec, errors::Error> Scope(const ActiveProfileContext& active) = 0;
};

// Optional ability of an adapter (found with dynamic_cast).
class CatalogValidator {
 public:
  virtual ~CatalogValidator() = default;
  [[nodiscard]] virtual std::expected<void, errors::Error> ValidateCatalog(const ir::Catalog& catalog) = 0;
};

class InvocationGuard {
 public:
  virtual ~InvocationGuard() = default;
  [[nodiscard]] virtual std::expected<void, errors::Error> Validate(const ctx::Context& context,
                                                                    const executor::Invocation& invocation) = 0;
};

// Optional ability of an invocation guard (found with dynamic_cast).
class CatalogBindingGuard {
 public:
  virtual ~CatalogBindingGuard() = default;
  [[nodiscard]] virtual std::expected<void, errors::Error> BindCatalog(const ir::Catalog& catalog) = 0;
};

// The sentinel every scope failure wraps; compare with SameValue.
[[nodiscard]] const errors::Error& ErrScopedCatalogInvalid();

// An authoritative scope found no live tools. The error's text is "authoritative
// live catalog does not contain the target service"; it carries this record
// (errors::As) and wraps the sentinel of its environment.
struct AuthoritativeCatalogEmptyError {
  std::string Environment;
};
[[nodiscard]] errors::Error NewAuthoritativeCatalogEmptyError(std::string environment);
// The sentinels behind it: "pre", "prod" and any other environment.
[[nodiscard]] const errors::Error& ErrPreTargetServiceMissing();
[[nodiscard]] const errors::Error& ErrProdTargetServiceMissing();
[[nodiscard]] const errors::Error& ErrTargetServiceMissing();

}  // namespace sellbox::backend::kestrel
