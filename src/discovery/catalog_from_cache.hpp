// The remote registry catalog rebuilt from the catalog cache alone, with no
// network request: the stored registry and each server's stored tools.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/store.hpp"
#include "errors/error.hpp"
#include "ir/model.hpp"

namespace sellbox::discovery {

using ToolsByServerKey = std::map<std::string, std::vector<ir::Tool>>;

// A decoded JSON array of stored server configurations: their keys in
// stored order, and the build of the catalog's products from them with the
// tools found for each key (a key without an entry gets no tools).
struct StoredServers {
  std::vector<std::string> keys;
  std::function<ir::Catalog(const ToolsByServerKey& tools)> build;
};
// Decodes the stored registry text; an error when it is no such array.
using StoredRegistryDecoder = std::function<std::expected<StoredServers, errors::Error>(std::string_view json)>;

class CacheLoader {
 public:
  CacheLoader(cache::Store store, StoredRegistryDecoder decoder);

  // The catalog stamped "fallback" / "last_good". Fresh only when it came
  // from the typed snapshots and the registry and every server's tools were
  // fresh and usable. Falls back to the plain `registry` and `tools_<key>`
  // entries when the typed registry cannot be used; fails with
  // "load registry from cache: ..." or "parse registry: ..." when those
  // cannot be either. Reads only.
  [[nodiscard]] std::expected<ir::Catalog, errors::Error> Load() const;

 private:
  [[nodiscard]] std::expected<ir::Catalog, errors::Error> loadTypedSnapshots() const;

  cache::Store store_;
  StoredRegistryDecoder decoder_;
};

// The decoder of the stored server configurations that the registry
// discovery writes, building the products with its catalog build.
[[nodiscard]] StoredRegistryDecoder storedServerConfigDecoder();

// The tools of a stored payload: a JSON array (after trimming) of catalog
// tools; nothing for any other text, null included.
[[nodiscard]] std::optional<std::vector<ir::Tool>> decodeTypedToolsSnapshotPayload(std::string_view payload);

}  // namespace sellbox::discovery
