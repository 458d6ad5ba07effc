#pragma once

// Schema view of the isolated toolkit: its `ulvo-qmv` command combines the
// dynamic catalog product with the static `publishflow` commands, and agents
// should see them as one tree.

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <string_view>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "executor/fwd.hpp"
#include "ir/model.hpp"

namespace sellbox::app {

inline constexpr std::string_view kQMVHybridRootName = "ulvo-qmv";
inline constexpr std::string_view kQMVHybridKind = "hybrid";

// True for "ulvo-qmv" and every path beginning with "ulvo-qmv.".
[[nodiscard]] bool isQMVHybridSchemaPath(std::string_view path);

// Overview merge, run after the hybrid root was ensured. `overview` is the
// overview being built (its `static_commands` loses the "ulvo-qmv" entry);
// `dynamicSummary` is the dynamic catalog summary (its "ulvo-qmv" product
// entry becomes the hybrid node). No-op unless the root carries a visible
// ulvo-qmv publishflow and the catalog is a valid toolkit catalog.
void mergeQMVHybridCatalogSummary(cobracmd::Command* root, const ir::Catalog& catalog,
                                  nlohmann::ordered_json& overview, nlohmann::ordered_json& dynamicSummary);

// Union of the dynamic and static children (`commands` when recursive),
// sorted by path; every other key comes from the dynamic payload.
[[nodiscard]] nlohmann::ordered_json mergeHybridSchemaPayload(const nlohmann::ordered_json& dynamicPayload,
                                                              const nlohmann::ordered_json& staticPayload,
                                                              bool recursive);

// Keyword search over the catalog's tools and the visible publishflow
// commands; limit <= 0 means 20.
[[nodiscard]] nlohmann::ordered_json qmvHybridSearchPayload(cobracmd::Command* root,
                                                                  const ir::Catalog& catalog,
                                                                  std::string_view query, int limit);

// Copies the toolkit safety fields of a full command node under "ulvo-qmv."
// into its compact form. Null pointers are tolerated.
void preserveCompactQMVSafetyFields(const nlohmann::ordered_json* full, nlohmann::ordered_json* compact);

// The ulvo-qmv branch of schema path resolution. The caller has already
// loaded the catalog and passes the effective catalog for the path; this
// ensures the hybrid root and answers the path. Errors come straight from the
// dynamic path lookup: the caller normalises them as path errors and applies
// the recursive listing limit.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> qmvHybridPathPayload(
    cobracmd::Command* root, const ir::Catalog& effectiveCatalog, const std::shared_ptr<executor::Runner>& runner,
    std::string_view scopeHash, std::string_view environment, std::string_view path, bool recursive);

}  // namespace sellbox::app
