// Walking the dynamic command tree one level at a time for the `schema`
// command: dotted paths resolve against the surface form of the catalog
// (product word, group word, tool word) and give product, group or tool
// nodes. Everything here is a pure function of its arguments.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "ir/model.hpp"

namespace sellbox::app {

// All catalog products that share one surface product command word.
struct SurfaceProductGroup {
  std::string ID;
  std::string DomainName;
  std::string CallType;
  std::string Name;
  std::string Description;
  std::string Path;  // the product command word
  std::vector<std::string> Aliases;
  std::string SourceKind;
  std::vector<ir::Product> Products;  // surface copies, catalog order
  int ChildCount = 0;
};

struct ToolMatch {
  ir::Product product;  // surface copy
  ir::Tool tool;        // surface form
};

// A match reached through a declared legacy path.
struct Candidate {
  ToolMatch match;
  std::string resolvedPath;
};

struct SurfaceToolMatch {
  ir::Product product;
  ir::Tool tool;
};

struct ToolResolution {
  ToolMatch match;
  std::string resolvedPath;  // the tool's surface path
};

struct GroupLookup {
  std::string path;  // product word "." group word
  std::string word;
  SurfaceProductGroup productGroup;
  bool found = false;
};

// The tool payload for an already resolved path; the caller passes the
// full tool schema builder so this file does not depend on it.
using ToolPayloadFn =
    std::function<std::expected<nlohmann::ordered_json, errors::Error>(const ir::Catalog&, std::string_view)>;

// Product, group or tool payload for any schema path; `recursive` gives the
// flat listings of products and groups and is ignored for tool paths.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> PathPayload(
    const ir::Catalog& catalog, bool recursive, std::string_view path, const ToolPayloadFn& toolPayload);
// The same with the full tool payload (ToolPayload) for tool paths.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> PathPayload(const ir::Catalog& catalog,
                                                                                    bool recursive,
                                                                                    std::string_view path);

// The root product list, over the schema compatibility view of the catalog.
[[nodiscard]] nlohmann::ordered_json CatalogSummaryPayload(const ir::Catalog& catalog);
// The same list over a catalog taken as it is (no compatibility view).
[[nodiscard]] nlohmann::ordered_json catalogSummaryForView(const ir::Catalog& view);

[[nodiscard]] std::expected<ToolResolution, errors::Error> findSchemaTool(const ir::Catalog& catalog,
                                                                                std::string_view path);
[[nodiscard]] GroupLookup findSchemaGroup(const ir::Catalog& catalog, std::string_view wanted);

[[nodiscard]] std::vector<SurfaceProductGroup> groupedSurfaceProducts(const ir::Catalog& catalog);
[[nodiscard]] std::vector<std::string> productGroupNames(const std::vector<ir::Tool>& tools);
[[nodiscard]] std::vector<SurfaceToolMatch> toolsForSurfaceGroup(const std::vector<ir::Product>& products,
                                                                 std::string_view group);
[[nodiscard]] std::vector<nlohmann::ordered_json> productGroupChildren(const SurfaceProductGroup& group);
[[nodiscard]] std::vector<std::string> allSchemaPaths(const ir::Catalog& catalog);

[[nodiscard]] nlohmann::ordered_json productSchemaNodePayload(const SurfaceProductGroup& group);
[[nodiscard]] nlohmann::ordered_json productSchemaChildSummary(const SurfaceProductGroup& group);
[[nodiscard]] nlohmann::ordered_json recursiveProductSchemaNodePayload(const SurfaceProductGroup& group);
[[nodiscard]] nlohmann::ordered_json groupSchemaNodePayload(std::string_view groupPath,
                                                            const std::vector<SurfaceToolMatch>& tools,
                                                            const SurfaceProductGroup& group);
[[nodiscard]] nlohmann::ordered_json recursiveGroupSchemaNodePayload(std::string_view groupPath,
                                                                     const std::vector<SurfaceToolMatch>& tools);
[[nodiscard]] nlohmann::ordered_json commandSchemaChild(std::string_view path, const ir::Product& product,
                                                        const ir::Tool& tool);

}  // namespace sellbox::app
