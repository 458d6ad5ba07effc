/*
 * Rewrites a catalog in place so that a few known tools keep their group, CLI name, old command
 * path and parameter alias. The contract and upload steps act only when exactly one tool matches
 * by domain and RPC name, and leave an ambiguous catalog alone. The order is fixed, because the
 * legacy path is declared only for a tool that already has its canonical path. The two entry
 * points share these steps and differ in whether the revision is recomputed.
 */
#include "mcp2cli/stable_surface.hpp"

#include "ir/command.hpp"
#include "ir/revision.hpp"
#include "mcp2cli/cli_name_conflicts.hpp"
#include "mcp2cli/naming/cli_name_freeze.hpp"
#include "mcp2cli/naming/naming.hpp"
#include "strutil/strutil.hpp"

#include <algorithm>

namespace sellbox::mcp2cli {

namespace {

constexpr std::string_view kStarRatingDomain = "veltrix__ulvo-supplier-starrating";
constexpr std::string_view kStarRatingTool = "ulvo-starrating-jexa-pc-page-data-open";
constexpr std::string_view kUploadDomain = "veltrix__veltrix-middleware";
constexpr std::string_view kUploadTool = "obx_upload_file";
constexpr std::string_view kRecentConversationPath = "ulvo.qk.query-recent-conversation";

ir::CompatibilityMetadata versionOne() {
  ir::CompatibilityMetadata metadata;
  metadata.Version = 1;
  return metadata;
}

ir::LegacyPath recentConversationLegacyPath() {
  ir::LegacyPath path;
  path.Path = "ulvo.qk.list-conversation";
  path.CanonicalPath = std::string(kRecentConversationPath);
  path.Equivalence = "exact";
  return path;
}

// The new group comes from the frozen name table, not from a constant here; a missing entry or one
// for another command leaves the tool where it is. A tool already grouped outside "other" keeps
// its group.
void regroupStarRating(std::vector<ir::Product>& products) {
  for (ir::Product& product : products) {
    if (product.Command != "ulvo" || ProductDomain(product) != kStarRatingDomain) continue;
    for (ir::Tool& tool : product.Tools) {
      if (tool.RPCName != kStarRatingTool || tool.Group != "other") continue;
      const FrozenCLINameMapping* entry = LookupFrozenCLIName(ProductDomain(product), tool.RPCName);
      if (entry == nullptr || entry->Command != product.Command) continue;
      // Copied because the next line overwrites tool.Group, while the comparisons below still need
      // the old name.
      std::string oldGroup = tool.Group;
      tool.Group = entry->Group;
      std::string description = GroupDescription(tool.Group);
      // A product that sat in the old group moves along and takes the new description; one with a
      // group of its own, such as "trade", keeps both.
      if (product.Group == oldGroup) {
        product.Group = tool.Group;
        product.Description = description;
      }
      product.GroupDefs[tool.Group] = description;
      // The tool already carries its new group here, so only other tools can keep the old
      // definition alive.
      bool oldGroupUsed = std::any_of(product.Tools.begin(), product.Tools.end(),
                                      [&](const ir::Tool& t) { return t.Group == oldGroup; });
      if (!oldGroupUsed) product.GroupDefs.erase(oldGroup);
    }
  }
}

void applyStableCanonicalToolNames(std::vector<ir::Product>& products) {
  for (const StableToolSurfaceContract& contract : StableToolSurfaceContracts()) {
    std::vector<ProjectedToolRef> refs = MatchingStableToolRefs(products, contract);
    // With two matches, even if one is hidden, neither is renamed, since both would get the same
    // CLI name.
    if (refs.size() == 1) products[refs[0].Product].Tools[refs[0].Tool].CLIName = contract.CLIName;
  }
}

bool declaresLegacyPath(const std::optional<ir::CompatibilityMetadata>& metadata, const ir::LegacyPath& path) {
  if (!metadata || metadata->Version != 1) return false;
  return std::any_of(metadata->LegacyPaths.begin(), metadata->LegacyPaths.end(), [&](const ir::LegacyPath& p) {
    return p.Path == path.Path && p.CanonicalPath == path.CanonicalPath && p.Equivalence == path.Equivalence;
  });
}

// A declaration at any level, catalog, product or tool, is enough to keep
// mergeStableToolLegacyPaths from adding another.
bool catalogContainsExactLegacyPath(const ir::Catalog& catalog, const ir::LegacyPath& path) {
  if (declaresLegacyPath(catalog.Compatibility, path)) return true;
  for (const ir::Product& product : catalog.Products) {
    if (declaresLegacyPath(product.Compatibility, path)) return true;
    for (const ir::Tool& tool : product.Tools) {
      if (declaresLegacyPath(tool.Compatibility, path)) return true;
    }
  }
  return false;
}

void mergeStableToolLegacyPaths(ir::Catalog& catalog) {
  for (const ir::LegacyPath& path : StableToolLegacyPaths(catalog)) {
    if (catalogContainsExactLegacyPath(catalog, path)) continue;
    // Fresh metadata gets version 1, so the push below goes through. Existing metadata of another
    // version is left untouched, and the path is then not added.
    if (!catalog.Compatibility) catalog.Compatibility = versionOne();
    if (catalog.Compatibility->Version == 1) catalog.Compatibility->LegacyPaths.push_back(path);
  }
}

std::vector<ProjectedToolRef> matchingOBXUploadFileRefs(const std::vector<ir::Product>& products) {
  std::vector<ProjectedToolRef> refs;
  for (std::size_t p = 0; p < products.size(); ++p) {
    if (ProductDomain(products[p]) != kUploadDomain) continue;
    for (std::size_t t = 0; t < products[p].Tools.size(); ++t) {
      // The RPC name is trimmed, so " obx_upload_file " matches too and can make the upload tool
      // ambiguous.
      if (strutil::TrimView(products[p].Tools[t].RPCName) == kUploadTool) refs.push_back({p, t});
    }
  }
  return refs;
}

// Declares `file_name` as another name for `filename`. The schema must have the second and lack
// the first, since an alias that equals a real property would be ambiguous.
void mergeStableToolParameterAliases(std::vector<ir::Product>& products) {
  std::vector<ProjectedToolRef> refs = matchingOBXUploadFileRefs(products);
  if (refs.size() != 1) return;
  ir::Tool& tool = products[refs[0].Product].Tools[refs[0].Tool];
  if (!tool.InputSchema || !tool.InputSchema->Properties.contains("filename") ||
      tool.InputSchema->Properties.contains("file_name")) {
    return;
  }
  if (!tool.Compatibility) tool.Compatibility = versionOne();
  if (tool.Compatibility->Version != 1) return;
  auto& aliases = tool.Compatibility->ParameterAliases;
  // An existing `file_name` alias wins whatever parameter it points to, which also keeps repeated
  // runs from adding duplicates.
  if (std::any_of(aliases.begin(), aliases.end(), [](const ir::ParameterAlias& a) { return a.Alias == "file_name"; })) {
    return;
  }
  aliases.push_back({"file_name", "filename", {}});
}

}  // namespace

std::string ProductDomain(const ir::Product& product) {
  std::string domain = strutil::Trim(product.DomainName);
  return domain.empty() ? strutil::Trim(product.ID) : domain;
}

// The order matters: StableToolLegacyPaths takes the front entry as the recent-conversation
// contract, so a new contract belongs after it.
const std::vector<StableToolSurfaceContract>& StableToolSurfaceContracts() {
  static const std::vector<StableToolSurfaceContract> contracts = {
      {"veltrix__ulvo-im-server", "query_recent_conversation", "query-recent-conversation"},
      {"veltrix__ulvo-im-server", "query_conversation_info", "query-conversation-info"},
  };
  return contracts;
}

std::optional<StableToolSurfaceContract> StableToolContractForProjectedTool(const ir::Product& product,
                                                                            const ir::Tool& tool) {
  // As ProductDomain gives it, without building the string.
  std::string_view domain = strutil::TrimView(product.DomainName);
  if (domain.empty()) domain = strutil::TrimView(product.ID);
  std::string_view rpc = strutil::TrimView(tool.RPCName);
  for (const StableToolSurfaceContract& contract : StableToolSurfaceContracts()) {
    if (contract.Domain == domain && contract.RPCName == rpc) return contract;
  }
  return std::nullopt;
}

std::vector<ProjectedToolRef> MatchingStableToolRefs(const std::vector<ir::Product>& products,
                                                     const StableToolSurfaceContract& contract) {
  std::vector<ProjectedToolRef> refs;
  for (std::size_t p = 0; p < products.size(); ++p) {
    for (std::size_t t = 0; t < products[p].Tools.size(); ++t) {
      auto found = StableToolContractForProjectedTool(products[p], products[p].Tools[t]);
      if (found && *found == contract) refs.push_back({p, t});
    }
  }
  return refs;
}

// Expects the canonical name to be applied already; otherwise the path check fails and the result
// is empty. Hidden tools and skipped products count towards ambiguity first, and only a single
// match is then rejected for being hidden or skipped.
std::vector<ir::LegacyPath> StableToolLegacyPaths(const ir::Catalog& catalog) {
  std::vector<ProjectedToolRef> refs = MatchingStableToolRefs(catalog.Products, StableToolSurfaceContracts().front());
  if (refs.size() != 1) return {};
  const ir::Product& product = catalog.Products[refs[0].Product];
  const ir::Tool& tool = product.Tools[refs[0].Tool];
  if (product.Skip || tool.Hidden) return {};
  if (ir::ToolPath(product, tool) != kRecentConversationPath) return {};
  return {recentConversationLegacyPath()};
}

void applyStableToolSurfaceCompatibilityKeepingRevision(ir::Catalog* catalog) {
  if (catalog == nullptr) return;
  // Regrouping and renaming come before the conflict check, so that it sees the stable names, and
  // before the legacy path, which depends on them.
  regroupStarRating(catalog->Products);
  applyStableCanonicalToolNames(catalog->Products);
  EnforceStableToolSurfaceConflicts(catalog->Products);
  mergeStableToolLegacyPaths(*catalog);
  mergeStableToolParameterAliases(catalog->Products);
}

// The recomputation comes last so that the revision covers the changes made above it.
void ApplyStableToolSurfaceCompatibility(ir::Catalog* catalog) {
  if (catalog == nullptr) return;
  applyStableToolSurfaceCompatibilityKeepingRevision(catalog);
  *catalog = ir::RecomputeCatalogRevision(std::move(*catalog));
}

}  // namespace sellbox::mcp2cli
