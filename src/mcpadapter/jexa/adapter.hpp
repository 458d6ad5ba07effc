// The catalog adapter of the default account profile: the whole gateway
// listing goes through the general compiler and lands under `ulvo`.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "mcpadapter/adapter.hpp"

namespace sellbox::mcpadapter::jexa {

inline constexpr std::string_view kAdapterID = "jexa";
inline constexpr std::string_view kCacheNamespace = "kestrel_tools_snapshot";
inline constexpr std::string_view kRootCommand = "ulvo";

// Sentinel of Scope for any other profile, compared with SameValue.
[[nodiscard]] const errors::Error& ErrRequiresJEXAProfile();

class CatalogAdapter final : public backend::kestrel::CatalogAdapter {
 public:
  explicit CatalogAdapter(std::shared_ptr<FallbackProvider> fallback) : fallback_(std::move(fallback)) {}

  // Never fails.
  [[nodiscard]] std::expected<AdapterComposeResult, errors::Error> Compose(
      const std::vector<mcp2cli::RawTool>& tools) override;
  [[nodiscard]] std::string ID() const override { return std::string(kAdapterID); }
  // Only for profile "default_jexa" or "jexa" (exact).
  [[nodiscard]] std::expected<ScopeSpec, errors::Error> Scope(const ActiveProfileContext& active) override;

 private:
  std::shared_ptr<FallbackProvider> fallback_;
};

// The business session builds it without a fallback.
[[nodiscard]] std::shared_ptr<CatalogAdapter> NewCatalogAdapter(std::shared_ptr<FallbackProvider> fallback = nullptr);

}  // namespace sellbox::mcpadapter::jexa
