/*
 * Makes the CLI names of visible tools unique within a bucket, that is, one product command plus
 * one tool group, by renaming tools in place. Both entry points collect the buckets first and pass
 * them to resolveCLINameBucket, which ranks the tools and lets the first claimant keep a name.
 * Tools are referred to by index into `products`, so neither the products nor their tool lists may
 * be resized during a pass.
 */
#include "mcp2cli/naming/cli_name_conflicts.hpp"

#include "mcp2cli/naming/cli_name_freeze.hpp"
#include "mcp2cli/naming/naming.hpp"
#include "mcp2cli/stable_surface.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace sellbox::mcp2cli {

namespace {

using BucketKey = std::pair<std::string, std::string>;  // product Command, tool Group
using Buckets = std::map<BucketKey, std::vector<ProjectedToolRef>>;

// The legacy path of the recent-conversation tool keeps this name out of
// reach of every other tool in its bucket.
constexpr std::string_view kReservedLegacyName = "list-conversation";

// Skipped products and hidden tools take no part: they reserve no name and are not renamed.
Buckets visibleBuckets(const std::vector<ir::Product>& products) {
  Buckets buckets;
  for (std::size_t p = 0; p < products.size(); ++p) {
    if (products[p].Skip) continue;
    for (std::size_t t = 0; t < products[p].Tools.size(); ++t) {
      const ir::Tool& tool = products[p].Tools[t];
      if (tool.Hidden) continue;
      buckets[{products[p].Command, tool.Group}].push_back({p, t});
    }
  }
  return buckets;
}

bool bucketContainsVisibleRecentConversationContract(const std::vector<ir::Product>& products, const BucketKey& key) {
  const StableToolSurfaceContract recent{"veltrix__ulvo-im-server", "query_recent_conversation",
                                         "query-recent-conversation"};
  for (const ProjectedToolRef& ref : MatchingStableToolRefs(products, recent)) {
    const ir::Product& product = products[ref.Product];
    const ir::Tool& tool = product.Tools[ref.Tool];
    // The match must itself be visible and sit in this very bucket, otherwise the legacy name
    // stays free here.
    if (!product.Skip && !tool.Hidden && product.Command == key.first && tool.Group == key.second) return true;
  }
  return false;
}

void resolveCLINameBucket(std::vector<ir::Product>& products, const BucketKey& key, std::vector<ProjectedToolRef> refs) {
  auto rank = [&](const ProjectedToolRef& ref) {
    const ir::Product& product = products[ref.Product];
    const ir::Tool& tool = product.Tools[ref.Tool];
    bool stable = StableToolContractForProjectedTool(product, tool).has_value();
    bool frozen = LookupFrozenCLIName(product.DomainName, tool.RPCName) != nullptr;
    // false sorts before true, so stable tools come first, then frozen ones, then the rest by RPC
    // name and domain. std::cref makes the tuple hold references, so comparing copies no strings.
    return std::make_tuple(!stable, !frozen, std::cref(tool.RPCName), std::cref(product.DomainName));
  };
  std::stable_sort(refs.begin(), refs.end(),
                   [&](const ProjectedToolRef& a, const ProjectedToolRef& b) { return rank(a) < rank(b); });

  std::set<std::string, std::less<>> taken;
  if (bucketContainsVisibleRecentConversationContract(products, key)) taken.emplace(kReservedLegacyName);
  for (const ProjectedToolRef& ref : refs) {
    ir::Tool& tool = products[ref.Product].Tools[ref.Tool];
    if (!taken.contains(tool.CLIName)) {
      taken.insert(tool.CLIName);
      continue;
    }
    // The loser of a clash is renamed from its RPC name, not its old CLI name. If `get-info` is
    // taken as well, `get-info-2` is tried, then `get-info-3`.
    std::string base = ToKebabCase(tool.RPCName);
    if (base.empty()) base = tool.RPCName;
    std::string name = base;
    for (int n = 2; taken.contains(name); ++n) name = base + "-" + std::to_string(n);
    taken.insert(name);
    tool.CLIName = std::move(name);
  }
}

}  // namespace

void EnforceUniqueCLINames(std::vector<ir::Product>& products) {
  for (auto& [key, refs] : visibleBuckets(products)) resolveCLINameBucket(products, key, std::move(refs));
}

// Leaves clashes alone in buckets that hold no tool with a stable contract.
void EnforceStableToolSurfaceConflicts(std::vector<ir::Product>& products) {
  for (auto& [key, refs] : visibleBuckets(products)) {
    bool holdsStable = std::any_of(refs.begin(), refs.end(), [&](const ProjectedToolRef& ref) {
      return StableToolContractForProjectedTool(products[ref.Product], products[ref.Product].Tools[ref.Tool])
          .has_value();
    });
    if (holdsStable) resolveCLINameBucket(products, key, std::move(refs));
  }
}

}  // namespace sellbox::mcp2cli
