// Tools that keep fixed names, groups and declarations whatever the upstream
// catalog says, pinned after every compilation and cache load.
#pragma once

#include "ir/model.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace sellbox::mcp2cli {

struct StableToolSurfaceContract {
  std::string Domain;
  std::string RPCName;
  std::string CLIName;
  bool operator==(const StableToolSurfaceContract&) const = default;
};

// Position of a tool: index into Catalog::Products, then into Tools.
struct ProjectedToolRef {
  std::size_t Product = 0;
  std::size_t Tool = 0;
  bool operator==(const ProjectedToolRef&) const = default;
};

// The product's trimmed DomainName, or its trimmed ID when that is empty.
[[nodiscard]] std::string ProductDomain(const ir::Product& product);

[[nodiscard]] const std::vector<StableToolSurfaceContract>& StableToolSurfaceContracts();
// The first contract with the tool's domain and trimmed RPC name (the CLI
// name is not compared).
[[nodiscard]] std::optional<StableToolSurfaceContract> StableToolContractForProjectedTool(
    const ir::Product& product, const ir::Tool& tool);
// Every tool (hidden and skipped included) whose contract equals `contract`.
[[nodiscard]] std::vector<ProjectedToolRef> MatchingStableToolRefs(const std::vector<ir::Product>& products,
                                                                  const StableToolSurfaceContract& contract);

// Star-rating regroup, canonical stable names, stable-name conflicts,
// the legacy path and the upload alias, then the revision recomputed.
void ApplyStableToolSurfaceCompatibility(ir::Catalog* catalog);
// The same changes without recomputing the revision, for a caller that
// changes the catalog further and recomputes it once at the end.
void applyStableToolSurfaceCompatibilityKeepingRevision(ir::Catalog* catalog);
[[nodiscard]] std::vector<ir::LegacyPath> StableToolLegacyPaths(const ir::Catalog& catalog);

}  // namespace sellbox::mcp2cli
