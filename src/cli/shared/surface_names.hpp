// The names under which products, groups and tools appear on the command
// line ("surface" names): kebab-case tokens, with the catalog's own
// spellings kept as aliases.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "ir/model.hpp"

namespace sellbox::cli {

[[nodiscard]] std::string normalizeCommandToken(std::string_view text);
[[nodiscard]] std::string normalizeCommandPath(std::string_view path);
// A path typed by a user: dash look-alikes folded, empty segments dropped.
[[nodiscard]] std::string normalizeCommandPathLiteral(std::string_view text);
[[nodiscard]] std::string rootCommandSegment(std::string_view path);

void addUniqueString(std::vector<std::string>* list, std::string_view text);
void appendSurfaceAlias(std::vector<std::string>* list, std::string_view value, std::string_view primary);

[[nodiscard]] std::string surfaceProductCommand(const ir::Product& product);
[[nodiscard]] std::vector<std::string> surfaceProductAliases(const ir::Product& product);
[[nodiscard]] std::vector<std::string> surfaceGroupAliases(std::string_view group);
[[nodiscard]] std::string surfaceToolName(const ir::Tool& tool);
[[nodiscard]] std::vector<std::string> surfaceToolAliases(const ir::Tool& tool);
[[nodiscard]] ir::Product surfaceProductCopy(const ir::Product& product);
// A product none of whose tools gets a command, as its command reads it: its
// tools reduced to what places them (names, aliases, group, hidden). With
// `groups`, only the tools of those groups (tokens) are kept.
[[nodiscard]] ir::Product productOutline(const ir::Product& product,
                                         const std::set<std::string, std::less<>>* groups = nullptr);
[[nodiscard]] std::string surfaceCommandPath(const ir::Product& product, const ir::Tool& tool);
// A product's command and aliases, for walks over its tools.
struct SurfaceProductNames {
  std::string command;
  std::vector<std::string> aliases;
};
[[nodiscard]] SurfaceProductNames surfaceProductNames(const ir::Product& product);
// The path under a product command already worked out.
[[nodiscard]] std::string surfaceCommandPath(std::string_view productCommand, const ir::Tool& tool);
[[nodiscard]] std::string surfaceCommandString(const ir::Product& product, const ir::Tool& tool);
[[nodiscard]] std::string productGroupDescription(std::string_view group, const ir::Product& product);
[[nodiscard]] std::string routeDomainForProduct(const ir::Product& product);

// The first repeated surface path of visible tools fails with reason
// "catalog_surface_conflict".
[[nodiscard]] errors::Error validateSurfaceCatalog(const ir::Catalog& catalog);
[[nodiscard]] std::string describeToolSurface(const ir::Product& product, const ir::Tool& tool);
[[nodiscard]] errors::Error newSurfaceConflictError(std::string_view path, std::string_view first,
                                                    std::string_view second);

template <class V>
[[nodiscard]] std::vector<std::string> sortedMapKeys(const std::map<std::string, V>& map) {
  std::vector<std::string> keys;
  keys.reserve(map.size());
  for (const auto& [key, _] : map) keys.push_back(key);
  return keys;  // std::map already iterates in byte order
}

}  // namespace sellbox::cli
