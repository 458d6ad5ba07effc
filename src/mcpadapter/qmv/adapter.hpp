// The catalog adapter of the isolated profile: only the tools of the
// isolated toolkit and its one service are admitted, named from the frozen
// names, stamped with their reviewed contracts and placed in one product
// under `ulvo-qmv`.
#pragma once

#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "mcpadapter/adapter.hpp"
#include "mcpadapter/qmv/contract.hpp"

namespace sellbox::mcpadapter::qmv {

class FrozenNameResolver;

inline constexpr std::string_view kProductDisplayName = "QMV Product";
inline constexpr std::string_view kProductDescription = "QMV 商品发布、编辑、优化与素材处理工具";

// Sentinels, compared with SameValue.
[[nodiscard]] const errors::Error& ErrEmptyRPCIdentity();          // "empty QMV RPC identity"
[[nodiscard]] const errors::Error& ErrDuplicateRPCIdentity();      // "duplicate QMV RPC identity"
[[nodiscard]] const errors::Error& ErrRequiresConfirmedProfile();  // "QMV catalog adapter requires confirmed QMV profile"
[[nodiscard]] const errors::Error& ErrScopeUnavailable();          // "QMV catalog scope is unavailable"

class CatalogAdapter final : public backend::kestrel::CatalogAdapter, public backend::kestrel::CatalogValidator {
 public:
  CatalogAdapter(std::shared_ptr<FallbackProvider> fallback, std::shared_ptr<const FrozenNameResolver> names)
      : fallback_(std::move(fallback)), names_(std::move(names)) {}

  // Tools outside the toolkit and service, blocked or deprecated are dropped
  // and counted; a blank or repeated admitted name fails the composition.
  [[nodiscard]] std::expected<AdapterComposeResult, errors::Error> Compose(
      const std::vector<mcp2cli::RawTool>& tools) override;
  [[nodiscard]] std::string ID() const override { return std::string(kAdapterID); }
  [[nodiscard]] std::expected<ScopeSpec, errors::Error> Scope(const ActiveProfileContext& active) override;
  [[nodiscard]] std::expected<void, errors::Error> ValidateCatalog(const ir::Catalog& catalog) override;

  [[nodiscard]] const std::shared_ptr<FallbackProvider>& fallback() const { return fallback_; }
  [[nodiscard]] const std::shared_ptr<const FrozenNameResolver>& names() const { return names_; }

 private:
  std::shared_ptr<FallbackProvider> fallback_;
  std::shared_ptr<const FrozenNameResolver> names_;
};

// Construction options.
struct AdapterSettings {
  std::shared_ptr<const FrozenNameResolver> Names;
};
using AdapterOption = std::function<void(AdapterSettings&)>;
[[nodiscard]] AdapterOption WithFrozenNameResolver(std::shared_ptr<const FrozenNameResolver> resolver);

[[nodiscard]] std::shared_ptr<CatalogAdapter> NewCatalogAdapter(std::shared_ptr<FallbackProvider> fallback,
                                                                std::initializer_list<AdapterOption> options = {});

// Admission helpers over one raw descriptor. The metadata object is `meta`
// when the descriptor has one (even empty), else `_meta`.
[[nodiscard]] std::string metadataString(const mcp2cli::RawTool& tool, std::string_view key);
[[nodiscard]] bool IsAllowedTool(const mcp2cli::RawTool& tool);
[[nodiscard]] bool explicitlyDeprecated(const mcp2cli::RawTool& tool);

}  // namespace sellbox::mcpadapter::qmv
