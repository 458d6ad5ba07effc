// The two manifests built into the program that pin the isolated toolkit:
// the frozen CLI names of its RPCs and the reviewed seed descriptors. Both
// carry digests of a canonical form and are checked strictly before use.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "ir/model.hpp"
#include "mcp2cli/shared/raw_tool.hpp"
#include "mcpadapter/adapter.hpp"
#include "mcpadapter/qmv/adapter.hpp"

namespace sellbox::mcpadapter::qmv {

// "invalid QMV release asset": every manifest failure is this sentinel or
// wraps it ("<sentinel text>: <stage>"); find it with HasSentinel.
[[nodiscard]] const errors::Error& ErrInvalidReleaseAsset();

inline constexpr std::size_t kMaxManifestBytes = 16 * 1024 * 1024;

// Trimmed RPC name -> frozen CLI name. Immutable.
class FrozenNameResolver {
 public:
  explicit FrozenNameResolver(std::map<std::string, std::string> byRPC) : byRPC_(std::move(byRPC)) {}
  // Looks up the trimmed name.
  [[nodiscard]] std::optional<std::string> Resolve(std::string_view rpcName) const;

 private:
  std::map<std::string, std::string> byRPC_;
};

[[nodiscard]] std::expected<std::shared_ptr<const FrozenNameResolver>, errors::Error> ParseFrozenNameManifest(
    std::string_view bytes);

// 64 lower-case hex digits of SHA-256 over the canonical encoding of the list.
[[nodiscard]] std::expected<std::string, errors::Error> SeedSourceSHA256(const std::vector<mcp2cli::RawTool>& tools);

// The reviewed descriptors as the isolated profile's fallback catalog.
class SeedProvider final : public backend::kestrel::FallbackProvider {
 public:
  SeedProvider(std::vector<mcp2cli::RawTool> tools, std::shared_ptr<const FrozenNameResolver> names)
      : tools_(std::move(tools)), names_(std::move(names)) {}

  // A freshly composed, validated catalog stamped "fallback"/"seed" on
  // every call.
  [[nodiscard]] std::expected<ir::Catalog, errors::Error> LoadSeed() override;

  [[nodiscard]] const std::vector<mcp2cli::RawTool>& tools() const { return tools_; }
  [[nodiscard]] const std::shared_ptr<const FrozenNameResolver>& names() const { return names_; }

 private:
  std::vector<mcp2cli::RawTool> tools_;
  std::shared_ptr<const FrozenNameResolver> names_;
};

[[nodiscard]] std::expected<std::shared_ptr<SeedProvider>, errors::Error> ParseSeedManifest(
    std::string_view bytes, std::shared_ptr<const FrozenNameResolver> resolver);

// The embedded manifests are parsed once per process on the first call; a
// failure is kept and returned by every call. Each call returns a new
// adapter over the shared resolver and seed.
[[nodiscard]] std::expected<std::shared_ptr<CatalogAdapter>, errors::Error> NewProductionCatalogAdapter();

// The embedded bytes.
[[nodiscard]] std::string_view EmbeddedFrozenNameManifest();
[[nodiscard]] std::string_view EmbeddedSeedManifest();

// 64 hex digits (either case) once trimmed.
[[nodiscard]] bool validSHA256(std::string_view text);

}  // namespace sellbox::mcpadapter::qmv
