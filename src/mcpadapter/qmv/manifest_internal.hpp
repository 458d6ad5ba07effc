// Internal to the package: the run-once load behind
// NewProductionCatalogAdapter over any pair of manifests, so the stored
// outcome can be exercised without the embedded blobs.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string_view>

#include "errors/error.hpp"
#include "mcpadapter/qmv/manifest.hpp"

namespace sellbox::mcpadapter::qmv::internal {

struct ProductionState {
  std::once_flag once;
  std::shared_ptr<const FrozenNameResolver> names;
  std::shared_ptr<SeedProvider> seed;
  errors::Error err;
};

[[nodiscard]] std::expected<std::shared_ptr<CatalogAdapter>, errors::Error> productionAdapter(
    ProductionState& state, std::string_view freezeBytes, std::string_view seedBytes);

}  // namespace sellbox::mcpadapter::qmv::internal
