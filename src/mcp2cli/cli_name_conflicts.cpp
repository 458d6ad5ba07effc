/*
 * Makes CLI names unique among the visible tools that share a product command and a tool group.
 * visibleBuckets collects those tools as index pairs, and resolveCLINameBucket ranks one bucket
 * and hands out names in that order, writing straight into the caller's products.
 * EnforceUniqueCLINames does this for every bucket, while EnforceStableToolSurfaceConflicts first
 * passes over buckets whose names already fit or that hold no stable tool. Only CLIName is
 * modified, so commands, groups and indices stay valid throughout.
 */
#include "mcp2cli/cli_name_conflicts.hpp"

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

// Decides whether kReservedLegacyName is withheld: the contract's tool must be visible and sit
// under this very command and group, so one in another bucket reserves nothing here.
bool bucketContainsVisibleRecentConversationContract(const std::vector<ir::Product>& products, const BucketKey& key) {
  const StableToolSurfaceContract recent{"veltrix__ulvo-im-server", "query_recent_conversation",
                                         "query-recent-conversation"};
  for (const ProjectedToolRef& ref : MatchingStableToolRefs(products, recent)) {
    const ir::Product& product = products[ref.Product];
    const ir::Tool& tool = product.Tools[ref.Tool];
    if (!product.Skip && !tool.Hidden && product.Command == key.first && tool.Group == key.second) return true;
  }
  return false;
}

void resolveCLINameBucket(std::vector<ir::Product>& products, const BucketKey& key, std::vector<ProjectedToolRef> refs) {
  // Ranked once per tool, not once per comparison.
  struct Ranked {
    // Both flags are negated because false sorts before true, which puts stable tools first and
    // frozen ones next.
    bool notStable;
    bool notFrozen;
    // Points into products; this holds because no vector is resized and only CLIName is written.
    const std::string* rpc;
    const std::string* domain;
    ProjectedToolRef ref;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(refs.size());
  for (const ProjectedToolRef& ref : refs) {
    const ir::Product& product = products[ref.Product];
    const ir::Tool& tool = product.Tools[ref.Tool];
    ranked.push_back({!StableToolContractForProjectedTool(product, tool).has_value(),
                      LookupFrozenCLIName(product.DomainName, tool.RPCName) == nullptr, &tool.RPCName,
                      &product.DomainName, ref});
  }
  // Tools with equal flags are ordered by RPC name and then domain, so the winner does not depend
  // on listing order unless both are equal too.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return std::tie(a.notStable, a.notFrozen, *a.rpc, *a.domain) < std::tie(b.notStable, b.notFrozen, *b.rpc, *b.domain);
  });
  for (std::size_t i = 0; i < ranked.size(); ++i) refs[i] = ranked[i].ref;

  std::set<std::string, std::less<>> taken;
  if (bucketContainsVisibleRecentConversationContract(products, key)) taken.emplace(kReservedLegacyName);
  for (const ProjectedToolRef& ref : refs) {
    ir::Tool& tool = products[ref.Product].Tools[ref.Tool];
    // Only names already handed out count. A fallback may therefore take a name that a
    // lower-ranked tool still carries; that tool then finds it taken and falls back in turn.
    if (!taken.contains(tool.CLIName)) {
      taken.insert(tool.CLIName);
      continue;
    }
    std::string base = ToKebabCase(tool.RPCName);
    if (base.empty()) base = tool.RPCName;
    std::string name = base;
    // With "b-tool" and "b-tool-2" both taken, the loop stops at "b-tool-3".
    for (int n = 2; taken.contains(name); ++n) name = base + "-" + std::to_string(n);
    taken.insert(name);
    tool.CLIName = std::move(name);
  }
}

}  // namespace

void EnforceUniqueCLINames(std::vector<ir::Product>& products) {
  for (auto& [key, refs] : visibleBuckets(products)) resolveCLINameBucket(products, key, std::move(refs));
}

void EnforceStableToolSurfaceConflicts(std::vector<ir::Product>& products) {
  for (auto& [key, refs] : visibleBuckets(products)) {
    // Distinct names, none of them the reserved one: every tool keeps its
    // name whatever the order, so the ranking (and the frozen-name table it
    // loads) is not needed.
    std::set<std::string_view> names;
    const bool untouched = std::all_of(refs.begin(), refs.end(), [&](const ProjectedToolRef& ref) {
      const std::string& name = products[ref.Product].Tools[ref.Tool].CLIName;
      return name != kReservedLegacyName && names.insert(name).second;
    });
    if (untouched) continue;
    bool holdsStable = std::any_of(refs.begin(), refs.end(), [&](const ProjectedToolRef& ref) {
      return StableToolContractForProjectedTool(products[ref.Product], products[ref.Product].Tools[ref.Tool])
          .has_value();
    });
    if (holdsStable) resolveCLINameBucket(products, key, std::move(refs));
  }
}

}  // namespace sellbox::mcp2cli
