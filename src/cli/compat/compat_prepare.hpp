// Compatibility declarations of a catalog reduced to what the running
// version honours (legacy command paths, parameter and enum aliases), per
// the mode in SELLBOX_COMPAT_MODE, and the rewrite of aliased parameters.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <set>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "cli/shared/surface_names.hpp"
#include "ir/model.hpp"

namespace sellbox::cli {

enum class CompatMode { Off, Safe, Shadow, Suggest };

// Trimmed and lower-cased; empty is Safe, an unknown word Off.
[[nodiscard]] CompatMode ParseMode(std::string_view text);
[[nodiscard]] CompatMode compatModeFromEnv();

// (product index, tool index) pairs of a catalog's tools.
using ToolIndexSet = std::set<std::pair<std::size_t, std::size_t>>;

// The part of the command tree a run of some tools walks: the products
// merged into the top-level command that holds them (indexes into
// catalog.Products) and the tokens of the groups holding them there.
struct ToolPath {
  std::set<std::size_t> products;
  std::set<std::string, std::less<>> groups;
};

// With `only`, the aliases the running version honours are worked out for
// those tools alone (the others are not built into commands). With `path`
// as well, a product off it is left a placeholder marked Skip, and one on
// it without a wanted tool keeps only its tools in the path's groups.
[[nodiscard]] ir::Catalog compatibilityCatalogForRuntime(const ir::Catalog& catalog, std::string_view cli_version,
                                                         const ToolIndexSet* only = nullptr,
                                                         const ToolPath* path = nullptr);
[[nodiscard]] ir::Catalog compatibilityCatalogForSchema(const ir::Catalog& catalog, std::string_view cli_version);
[[nodiscard]] ir::Catalog prepareCompatibilityCatalog(const ir::Catalog& catalog, std::string_view cli_version,
                                                      const ToolIndexSet* only = nullptr,
                                                      const ToolPath* path = nullptr);

[[nodiscard]] std::string compatibilityPathIdentity(std::string_view path);
[[nodiscard]] bool validCompatibilityCommandPath(std::string_view path);
[[nodiscard]] std::vector<std::string> compatibilityCurrentToolPaths(const ir::Product& product, const ir::Tool& tool);
// The same with the product's surface names worked out beforehand.
[[nodiscard]] std::vector<std::string> compatibilityCurrentToolPaths(const SurfaceProductNames& product,
                                                                     const ir::Tool& tool);

// Moves aliased keys to their canonical names and rewrites aliased enum
// values, using the tool's prepared metadata. Validation errors:
// "conflicting_parameter_aliases", "invalid_parameter_value".
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> normalizeCompatibilityInput(
    const nlohmann::ordered_json& params, const ir::Tool& tool);
// The same, taking over `params`.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> normalizeCompatibilityInput(
    nlohmann::ordered_json&& params, const ir::Tool& tool);

}  // namespace sellbox::cli
