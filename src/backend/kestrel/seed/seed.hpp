// The seed: a listing of the desktop gateway's tools built into the program,
// the last fallback of discovery and the basis of the runner's seed route.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "ir/model.hpp"

namespace sellbox::backend::kestrel {

// The embedded listing composed into a catalog stamped "fallback"/"seed".
// Decoded and composed once per process; later calls return copies of the
// same result (the error too). Thread-safe.
[[nodiscard]] std::expected<ir::Catalog, errors::Error> EmbeddedSeedCatalog();
// Where the first reader may get the seed from instead of composing the
// embedded listing it is given; it must return what composing would.
using SeedSource = std::function<std::expected<ir::Catalog, errors::Error>(std::string_view listing)>;
// The same result itself, for readers that need no copy of their own.
[[nodiscard]] const std::expected<ir::Catalog, errors::Error>& sharedEmbeddedSeedCatalog(
    const SeedSource& source = {});
[[nodiscard]] std::expected<ir::Catalog, errors::Error> loadSeedCatalog();

// The composition behind EmbeddedSeedCatalog for any listing text ({"tools":
// [...]}): "seed: decode seed_tools.json: ..." or "seed: composed catalog is
// empty" on failure.
[[nodiscard]] std::expected<ir::Catalog, errors::Error> composeSeedCatalog(std::string_view listing);

struct SeedCommand {
  ir::Product Product;
  ir::Tool Tool;
  std::string Path;  // canonical, also when matched through an alias
};

// The one tool whose command path or alias equals the trimmed `path` and
// that is not sensitive and declared idempotent; nullopt when none or more
// than one qualifies.
[[nodiscard]] std::optional<SeedCommand> resolveSeedCommand(const ir::Catalog& catalog, std::string_view path);

}  // namespace sellbox::backend::kestrel
