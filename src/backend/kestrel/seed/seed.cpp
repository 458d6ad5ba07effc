/*
 * Turns the embedded tool listing into a catalog once per process and picks single commands out of
 * such a catalog. The text is decoded, read into raw tools, composed and stamped, and a failure on
 * the way ends the chain with an error. The accessors share one stored result, success or failure.
 */
#include "backend/kestrel/seed/seed.hpp"

#include <cstddef>
#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>

#include "ir/command.hpp"
#include "ir/revision.hpp"
#include "jsonstrict/json.hpp"
#include "mcp2cli/compose.hpp"
#include "mcp2cli/raw_tool_json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::backend::kestrel {
namespace seed_internal {
extern const char kSeedToolsJSON[];
extern const std::size_t kSeedToolsJSONSize;
}  // namespace seed_internal

std::expected<ir::Catalog, errors::Error> composeSeedCatalog(std::string_view listing) {
  auto doc = jsonstrict::Decode(listing);
  if (!doc) return std::unexpected(errors::New("seed: decode seed_tools.json: " + doc.error().message));
  if (!doc->is_object() || !doc->contains("tools")) {
    return std::unexpected(errors::New("seed: decode seed_tools.json: missing tools array"));
  }
  auto tools = mcp2cli::RawToolsFromJSON(*doc);
  if (!tools) return std::unexpected(errors::Wrapf("seed: decode seed_tools.json", tools.error()));
  ir::Catalog catalog = mcp2cli::ComposeWithStats(*tools).Catalog;
  if (catalog.Products.empty()) return std::unexpected(errors::New("seed: composed catalog is empty"));
  return ir::WithCatalogEvidence(std::move(catalog), "fallback", "seed");
}

const std::expected<ir::Catalog, errors::Error>& sharedEmbeddedSeedCatalog(const SeedSource& source) {
  // Composing 200-odd tools costs milliseconds; every fallback and the seed
  // route share one result, composed when one of them first needs it.
  static std::once_flag once;
  static std::expected<ir::Catalog, errors::Error>* seed = nullptr;
  // The first caller's source decides for the whole process; a source passed later is ignored. A
  // returned error is kept too and not retried, whereas an exception leaves the flag unset, so the
  // next call tries again.
  std::call_once(once, [&] {
    const std::string_view listing(seed_internal::kSeedToolsJSON, seed_internal::kSeedToolsJSONSize);
    // Never deleted, so references handed out stay valid during static destruction as well.
    seed = new std::expected<ir::Catalog, errors::Error>(source ? source(listing) : composeSeedCatalog(listing));
  });
  return *seed;
}

std::expected<ir::Catalog, errors::Error> EmbeddedSeedCatalog() { return sharedEmbeddedSeedCatalog(); }

std::expected<ir::Catalog, errors::Error> loadSeedCatalog() { return EmbeddedSeedCatalog(); }

std::optional<SeedCommand> resolveSeedCommand(const ir::Catalog& catalog, std::string_view path) {
  const std::string wanted = strutil::Trim(path);
  std::optional<SeedCommand> found;
  int count = 0;
  for (const auto& product : catalog.Products) {
    for (const auto& tool : product.Tools) {
      const std::string toolPath = ir::ToolPath(product, tool);
      bool match = toolPath == wanted;
      if (!match) {
        for (const auto& alias : ir::CommandAliases(product, tool)) {
          if (alias == wanted) {
            match = true;
            break;
          }
        }
      }
      // Filtering comes before counting, so a sensitive or non-idempotent match neither wins nor
      // makes the path ambiguous. A tool with no idempotent setting is treated as not idempotent.
      if (!match || tool.Sensitive || !tool.Idempotent.value_or(false)) continue;
      if (++count > 1) return std::nullopt;
      found = SeedCommand{product, tool, toolPath};
    }
  }
  return found;
}

}  // namespace sellbox::backend::kestrel
