// Preparing the catalog's compatibility metadata (legacy paths, parameter and enum aliases) for the command tree and
// schema, as the compat mode (off, shadow, suggest, safe) allows, and mapping aliased input keys to their canonical
// names. Legacy paths are kept only when they resolve to one tool; a key given in both forms is refused.
#include "cli/compat/compat_prepare.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "cli/shared/flag_plan.hpp"
#include "cli/shared/reasons.hpp"
#include "cli/shared/surface_names.hpp"
#include "ir/compatibility.hpp"
#include "mcp2cli/stable_surface.hpp"
#include "overlay/metadata.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::cli {

namespace {

// Both indexes refer to the input catalog. They fit the output catalog too for a product copied
// whole, but an outlined product may hold fewer tools, so tool must not be used there. Equality
// covers the path as well.
struct Target {
  std::size_t product = 0;
  std::size_t tool = 0;
  std::string path;
  bool operator==(const Target&) const = default;
};

// One legacy path that wants to lead to one tool. Claims are gathered under the identity of the
// legacy path, and a path with two or more of them is given up.
struct Claim {
  ir::LegacyPath declaration;
  Target target;
};

// Clears all three levels, because declarations may sit on the catalog, a product or a tool, and
// one left behind would still reach the command tree or schema.
void stripCompatibility(ir::Catalog* catalog) {
  catalog->Compatibility.reset();
  for (auto& product : catalog->Products) {
    product.Compatibility.reset();
    for (auto& tool : product.Tools) tool.Compatibility.reset();
  }
}

// Copies the catalog, works out each tool's aliases, gathers claims on legacy paths, then hands
// each undisputed path to its tool. An object serves one Run: names_ and claims_ are appended to
// and not emptied, so a second Run would count the declared claims twice and drop them.
class Preparation {
 public:
  Preparation(const ir::Catalog& input, std::string_view version, const ToolIndexSet* only, const ToolPath* path)
      : input_(input), version_(version), only_(only), path_(path) {}

  ir::Catalog Run() {
    // Products and tools are value copies; the candidate catalogs stay
    // behind, since commands are built from this catalog alone. With `only`,
    // a product none of whose tools is wanted is copied as an outline: no
    // command of it reads more. With `path`, one off the path is not copied.
    ir::Catalog out;
    out.Products.reserve(input_.Products.size());
    std::vector<bool> whole(input_.Products.size(), false);
    for (std::size_t p = 0; p < input_.Products.size(); ++p) {
      const ir::Product& product = input_.Products[p];
      // The set is ordered by product first, so the two bounds differ exactly when some pair of
      // product p lies between them. With only = {{1, 2}}, product 1 gives {1, 2} and the end,
      // hence wanted; product 0 gives {1, 2} twice, hence not.
      const bool wanted = !only_ || only_->lower_bound({p, 0}) != only_->lower_bound({p + 1, 0});
      if (path_ && !path_->products.contains(p)) {
        // The placeholder holds the product's position, so index p means the same product in
        // input_ and in out. Leaving the product out would shift the targets of all later claims.
        ir::Product& placeholder = out.Products.emplace_back();
        placeholder.ID = product.ID;
        placeholder.Skip = true;
      } else if (wanted) {
        out.Products.push_back(product);
        whole[p] = true;
      } else {
        out.Products.push_back(productOutline(product, path_ ? &path_->groups : nullptr));
      }
    }
    out.CommandDescriptions = input_.CommandDescriptions;
    out.CatalogRevision = input_.CatalogRevision;
    out.CatalogStatus = input_.CatalogStatus;
    out.CatalogSource = input_.CatalogSource;
    out.CatalogFresh = input_.CatalogFresh;
    out.Compatibility = input_.Compatibility;
    const std::string source = strutil::Lower(input_.CatalogSource);
    const std::string status = strutil::Lower(input_.CatalogStatus);
    const bool has_revision = !strutil::TrimView(input_.CatalogRevision).empty();
    // Aliases and declared legacy paths have separate gates. A "live" catalog with a revision and
    // status "partial" gets its aliases but no declared paths; "last_good" with a revision also
    // gets aliases alone; "seed" gets both without a revision.
    bool apply_aliases = source == "seed" || ((source == "live" || source == "last_good") && has_revision);
    if (source == "live" && status != "complete" && status != "partial") apply_aliases = false;
    const bool collect_declared = source == "seed" || (source == "live" && status == "complete" && has_revision);

    // Names are worked out for every product of the input, outlined ones too, because the searches
    // for targets and for collisions run over the whole input.
    names_.reserve(input_.Products.size());
    for (const ir::Product& product : input_.Products) names_.push_back(surfaceProductNames(product));
    paths_.assign(input_.Products.size(), ProductPaths{});
    name_buckets_.assign(input_.Products.size(), std::nullopt);
    for (std::size_t p = 0; p < out.Products.size(); ++p) {
      if (!whole[p]) continue;  // an outline's tools carry no compatibility
      const ir::Product& product = input_.Products[p];
      for (std::size_t t = 0; t < product.Tools.size(); ++t) {
        const bool wanted = !only_ || only_->contains({p, t});
        // This overwrites the raw metadata that came with the copy. Its undecided legacy paths go
        // away here, and those that win their claim are added back further down.
        out.Products[p].Tools[t].Compatibility =
            apply_aliases && wanted ? activeAliases(product, product.Tools[t]) : std::nullopt;
      }
    }

    if (collect_declared) {
      // An empty owner lets catalog and product declarations lead to any tool. A tool's own
      // declarations are passed with that tool's path and may lead to nothing else.
      collect(input_.Compatibility, "");
      for (std::size_t p = 0; p < input_.Products.size(); ++p) {
        const ir::Product& product = input_.Products[p];
        collect(product.Compatibility, "");
        for (std::size_t t = 0; t < product.Tools.size(); ++t) {
          if (product.Tools[t].Compatibility) collect(product.Tools[t].Compatibility, toolPath(p, t));
        }
      }
    }
    // Stable paths are added whatever the catalog's source or status. They come after the declared
    // ones so that addStableClaim can recognise a claim already made.
    for (const auto& stable : mcp2cli::StableToolLegacyPaths(input_)) addStableClaim(stable);

    // The map's order decides the order of LegacyPaths within a tool, so the result does not
    // depend on where a path was declared.
    for (const auto& [identity, claims] : claims_) {
      // Two claims cancel the path, even when both lead to the same tool: collect adds a claim for
      // each declaration and merges none.
      if (claims.size() != 1) continue;
      const Target& target = claims[0].target;
      // An outline's tools get no command, so no use for the path.
      if (!whole[target.product]) continue;
      // A path that some tool answers to today must keep leading there. In a catalog with
      // ulvo.orders.get, a legacy path of that spelling for ulvo.orders.list is dropped.
      if (isCurrentPath(identity, normalizeCommandPath(claims[0].declaration.Path))) continue;
      ir::Tool& tool = out.Products[target.product].Tools[target.tool];
      // A tool without usable aliases has no metadata at this point. Version has to be 1, since
      // normalizeCompatibilityInput ignores metadata of another version.
      if (!tool.Compatibility) {
        tool.Compatibility = ir::CompatibilityMetadata{};
        tool.Compatibility->Version = 1;
      }
      tool.Compatibility->LegacyPaths.push_back(claims[0].declaration);
    }
    return out;
  }

 private:
  // A tool's path starts with the normal form of its product's command and
  // group followed by a dot, so a path is looked for among the tools of the
  // groups whose prefix it has, and among the tools without a name, whose
  // path ends at their group. The buckets of a product are made on first
  // need, each tool's path once.
  struct Bucket {
    // Ends with a dot, so "ulvo.orders." does not take in a path such as "ulvo.ordersold.list".
    std::string prefix;
    std::vector<std::size_t> tools;
  };
  struct ProductPaths {
    // Tells a product not yet looked at from one that has no tools, whose lists stay empty as
    // well.
    bool made = false;
    std::vector<Bucket> buckets;
    std::vector<std::size_t> unnamed;
  };

  // Returns a reference into paths_, which Run sizes once before the first search, so making the
  // buckets of another product leaves it valid.
  const ProductPaths& productPaths(std::size_t p) {
    ProductPaths& paths = paths_[p];
    if (paths.made) return paths;
    paths.made = true;
    // Maps a group token to a position in buckets rather than to a pointer, because the vector may
    // move its elements as it grows. Group spellings that normalise to one token share a bucket.
    std::map<std::string, std::size_t, std::less<>> bucketOf;
    const ir::Product& product = input_.Products[p];
    for (std::size_t t = 0; t < product.Tools.size(); ++t) {
      const ir::Tool& tool = product.Tools[t];
      // A blank CLIName falls back to RPCName. If that is blank too, the path has nothing after
      // its group, and the prefix with its closing dot could not match it.
      if (strutil::TrimView(strutil::TrimView(tool.CLIName).empty() ? tool.RPCName : tool.CLIName).empty()) {
        paths.unnamed.push_back(t);
        continue;
      }
      std::string token = normalizeCommandToken(tool.Group);
      auto [it, fresh] = bucketOf.emplace(token, paths.buckets.size());
      if (fresh) {
        std::string base = names_[p].command;
        if (!token.empty()) base += "." + token;
        paths.buckets.push_back(Bucket{normalizeCommandPath(base) + ".", {}});
      }
      paths.buckets[it->second].tools.push_back(t);
    }
    return paths;
  }

  // Each path is computed on first request and then kept. References to the values of a std::map
  // survive later insertions, so callers may hold the result while other paths are added.
  const std::string& toolPath(std::size_t p, std::size_t t) {
    auto [it, fresh] = tool_paths_.try_emplace({p, t});
    if (fresh) it->second = normalizeCommandPath(surfaceCommandPath(names_[p].command, input_.Products[p].Tools[t]));
    return it->second;
  }

  // The same for the current paths of the tools, under every name of their
  // product and group: each starts with the identity and the normal form of
  // "<product name>[.<group name>]" followed by a dot.
  struct NameBucket {
    // Both forms of the prefix are kept because isCurrentPath compares a path both as spelled and
    // in normal form, and a hit in either form is enough.
    std::string identity;
    std::string normal;
    std::vector<std::size_t> tools;
  };

  const std::vector<NameBucket>& nameBuckets(std::size_t p) {
    std::optional<std::vector<NameBucket>>& slot = name_buckets_[p];
    if (slot) return *slot;
    slot.emplace();
    std::map<std::string, std::vector<std::size_t>, std::less<>> byGroup;
    const ir::Product& product = input_.Products[p];
    // Grouped by the raw spelling, not the token, because surfaceGroupAliases is given the raw
    // group and may depend on it.
    for (std::size_t t = 0; t < product.Tools.size(); ++t) byGroup[product.Tools[t].Group].push_back(t);
    std::vector<std::string> names{names_[p].command};
    names.insert(names.end(), names_[p].aliases.begin(), names_[p].aliases.end());
    for (const auto& [raw, tools] : byGroup) {
      // The group spellings compatibilityCurrentToolPaths puts in paths.
      std::vector<std::string> groups;
      if (std::string group = normalizeCommandToken(raw); !group.empty()) {
        groups.push_back(std::move(group));
        for (auto& alias : surfaceGroupAliases(raw)) groups.push_back(std::move(alias));
      } else {
        // A tool without a group still needs one entry, otherwise the loops below would make no
        // bucket for it. Its base is then the product name alone.
        groups.emplace_back();
      }
      for (const std::string& name : names) {
        for (const std::string& group : groups) {
          const std::string base = group.empty() ? name : name + "." + group;
          // The same tools appear once for each product name and group spelling: two names and one
          // spelling give two buckets. current_indexed_ keeps isCurrentPath from working out a
          // tool twice.
          slot->push_back(NameBucket{compatibilityPathIdentity(base) + ".", normalizeCommandPath(base) + ".", tools});
        }
      }
    }
    return *slot;
  }

  // Whether a tool's current path, under any name of its product, has this
  // identity or normal form.
  bool isCurrentPath(const std::string& identity, const std::string& normalized) {
    for (std::size_t p = 0; p < input_.Products.size(); ++p) {
      for (const NameBucket& bucket : nameBuckets(p)) {
        if (!identity.starts_with(bucket.identity) && !normalized.starts_with(bucket.normal)) continue;
        for (std::size_t t : bucket.tools) {
          if (!current_indexed_.insert({p, t}).second) continue;
          for (const auto& current : compatibilityCurrentToolPaths(names_[p], input_.Products[p].Tools[t])) {
            current_identities_.insert(compatibilityPathIdentity(current));
            current_normalized_.insert(normalizeCommandPath(current));
          }
        }
      }
    }
    return current_identities_.contains(identity) || current_normalized_.contains(normalized);
  }

  // Returns the aliases active for this version whose names are still free on the tool's command.
  // Legacy paths are left out on purpose of the result, because they must first pass through the
  // claims. Nothing left to keep gives nullopt.
  std::optional<ir::CompatibilityMetadata> activeAliases(const ir::Product& product, const ir::Tool& tool) const {
    const ir::CompatibilityMetadata active = ir::ActiveToolCompatibility(version_, tool);
    // Nothing to keep: skip working out the names already taken, the costly
    // part, which most tools of a large catalog would pay for nothing.
    if (active.Version != 1 || (active.ParameterAliases.empty() && active.EnumAliases.empty())) return std::nullopt;
    const overlay::ResolvedCommandMetadata metadata = overlay::ResolveCommandMetadata(product, tool);
    const ReservedFlagNames reserved = dynamicReservedParameterFlagNames(product, tool, metadata);
    // Names that are taken on every tool's command, whatever its properties. An alias "help" is
    // therefore dropped even if the schema has no such property.
    std::set<std::string, std::less<>> taken{"token", "backend", "async", "wait", "poll-interval", "wait-timeout",
                                             "help", "h"};
    std::map<std::string, ir::FlagHint> hints;
    // When several hints name the same property, the last one wins.
    for (const auto& hint : tool.FlagHints) hints[hint.PropertyName] = hint;
    for (const auto& name : sortedToolPropertyNames(tool)) {
      const ir::FlagHint hint = hints.contains(name) ? hints[name] : ir::FlagHint{};
      for (auto& alias : parameterAliases(name, hint, metadata)) taken.insert(std::move(alias));
      for (auto& alias : losslessCommandParameterAliases(tool.RPCName, name)) taken.insert(std::move(alias));
    }
    for (auto& flag : commandNoopCompatibilityFlags(tool.RPCName)) taken.insert(std::move(flag));

    ir::CompatibilityMetadata kept;
    kept.Version = 1;
    for (const auto& alias : active.ParameterAliases) {
      // An alias is dropped quietly when its name is in use. With a property pageSize, whose flag
      // already takes the spelling "page-size", an alias "page-size" for another parameter would
      // be ambiguous.
      if (!reserved.contains(alias.Alias) && !taken.contains(alias.Alias)) kept.ParameterAliases.push_back(alias);
    }
    // Enum aliases replace values, not flag names, so they cannot clash with the names gathered
    // above.
    kept.EnumAliases = active.EnumAliases;
    if (active.Version != 1 || (kept.ParameterAliases.empty() && kept.EnumAliases.empty())) return std::nullopt;
    return kept;
  }

  // The one tool whose path is `canonical`; none when no tool or several have it.
  std::optional<Target> singleTarget(const std::string& canonical) {
    std::optional<Target> found;
    std::size_t count = 0;
    for (std::size_t p = 0; p < input_.Products.size(); ++p) {
      const ProductPaths& paths = productPaths(p);
      auto consider = [&](std::size_t t) {
        const std::string& path = toolPath(p, t);
        // The bucket's prefix only narrows the search; the full path decides. "ulvo.orders.list"
        // also begins with "ulvo.", the prefix of that product's tools without a group, so those
        // are compared here as well.
        if (path != canonical || !validCompatibilityCommandPath(path)) return;
        ++count;
        found = Target{p, t, path};
      };
      for (const Bucket& bucket : paths.buckets) {
        if (!canonical.starts_with(bucket.prefix)) continue;
        for (std::size_t t : bucket.tools) consider(t);
      }
      for (std::size_t t : paths.unnamed) consider(t);
    }
    // found holds the last match, so it means something only when the count is one. Two products
    // may share a command name and offer the same path, and then neither tool is chosen.
    return count == 1 ? found : std::nullopt;
  }

  void collect(const std::optional<ir::CompatibilityMetadata>& metadata, const std::string& owner) {
    if (!metadata || metadata->Version != 1) return;
    for (const auto& legacy : metadata->LegacyPaths) {
      // Blanks at either end make the declaration invalid; they are not trimmed away. Blanks
      // around an inner dot are caught by the check of the segments below.
      if (legacy.Path != strutil::TrimView(legacy.Path) || legacy.CanonicalPath != strutil::TrimView(legacy.CanonicalPath)) {
        continue;
      }
      const std::string canonical = normalizeCommandPath(legacy.CanonicalPath);
      const std::optional<Target> target = singleTarget(canonical);
      // A declaration needs a single target, two valid paths, a legacy path that differs from its
      // canonical one, and "exact" equivalence. With an owner it must also lead to that owner:
      // ulvo.orders.get cannot declare a path to ulvo.orders.list.
      if (!target || !validCompatibilityCommandPath(legacy.Path) || !validCompatibilityCommandPath(legacy.CanonicalPath) ||
          compatibilityPathIdentity(legacy.Path) == compatibilityPathIdentity(canonical) ||
          legacy.Equivalence != "exact" || (!owner.empty() && owner != canonical)) {
        continue;
      }
      // The input's tool: an outlined copy no longer carries its version.
      const ir::Tool& tool = input_.Products[target->product].Tools[target->tool];
      if (!ir::CompatibilityWindowActive(legacy.Window, version_, tool.ActionVersion)) continue;
      ir::LegacyPath declaration = legacy;
      // The normal form is stored, so a canonical path written "ULVO.Orders.List" ends up as
      // "ulvo.orders.list", the form toolPath gives.
      declaration.CanonicalPath = canonical;
      declaration.Equivalence = "exact";
      claims_[compatibilityPathIdentity(legacy.Path)].push_back(Claim{std::move(declaration), *target});
    }
  }

  // Adds a built-in legacy path under the same claim rules, but without a version window or an
  // owner to check.
  void addStableClaim(const ir::LegacyPath& stable) {
    const std::string canonical = normalizeCommandPath(stable.CanonicalPath);
    const std::optional<Target> target = singleTarget(canonical);
    if (!target || !validCompatibilityCommandPath(stable.Path) || !validCompatibilityCommandPath(stable.CanonicalPath) ||
        stable.Equivalence != "exact") {
      return;
    }
    auto& claims = claims_[compatibilityPathIdentity(stable.Path)];
    // A stable path that repeats a declared claim exactly is not counted again, as the second
    // claim would drop the path. One leading to another tool is added and so cancels both.
    for (const auto& claim : claims) {
      if (claim.declaration.Path == stable.Path && claim.declaration.CanonicalPath == canonical &&
          claim.declaration.Equivalence == "exact" && claim.target == *target) {
        return;
      }
    }
    ir::LegacyPath declaration = stable;
    declaration.CanonicalPath = canonical;
    claims.push_back(Claim{std::move(declaration), *target});
  }

  // Held by reference, so the catalog must outlive the object. The version arrives as a view and
  // is copied.
  const ir::Catalog& input_;
  std::string version_;
  const ToolIndexSet* only_ = nullptr;
  const ToolPath* path_ = nullptr;
  std::vector<SurfaceProductNames> names_;
  std::vector<ProductPaths> paths_;
  std::map<std::pair<std::size_t, std::size_t>, std::string> tool_paths_;
  std::vector<std::optional<std::vector<NameBucket>>> name_buckets_;
  std::set<std::pair<std::size_t, std::size_t>> current_indexed_;
  std::set<std::string> current_identities_;
  std::set<std::string> current_normalized_;
  // Keyed by compatibilityPathIdentity, which keeps letter case: "Ulvo.x" and "ulvo.x" are claimed
  // separately.
  std::map<std::string, std::vector<Claim>> claims_;  // ordered: resolved in byte order of identity
};

}  // namespace

CompatMode ParseMode(std::string_view text) {
  const std::string mode = strutil::Lower(strutil::TrimView(text));
  if (mode.empty() || mode == "safe") return CompatMode::Safe;
  if (mode == "shadow") return CompatMode::Shadow;
  if (mode == "suggest") return CompatMode::Suggest;
  return CompatMode::Off;
}

CompatMode compatModeFromEnv() {
  const char* value = std::getenv("SELLBOX_COMPAT_MODE");
  // An unset variable counts as empty and thus gives Safe. The null check is needed because a
  // string_view must not be built from a null pointer.
  return ParseMode(value ? value : "");
}

namespace {

// Letters, digits, hyphens, underscores and dots only: nothing in it trims.
bool plainPath(std::string_view path) {
  return std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

}  // namespace

// Drops blanks around the path and around each segment and leaves the rest, including case: " ulvo
// . old " becomes "ulvo.old". A plain path would come out unchanged, so it skips the splitting.
std::string compatibilityPathIdentity(std::string_view path) {
  if (plainPath(path)) return std::string(path);
  std::vector<std::string> segments = strutil::Split(strutil::TrimView(path), ".");
  for (auto& segment : segments) segment = strutil::Trim(segment);
  return strutil::Join(segments, ".");
}

bool validCompatibilityCommandPath(std::string_view path) {
  const std::string_view trimmed = strutil::TrimView(path);
  std::size_t segments = 0;
  // segments goes up only when another segment follows, so at the end it equals the number of
  // dots. "ulvo.orders.list" ends with 2 and passes as three segments; "ulvo" ends with 0 and
  // fails, as a path needs at least two.
  for (std::size_t start = 0;; ++segments) {
    const std::size_t dot = trimmed.find('.', start);
    const std::string_view segment =
        trimmed.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!ir::ValidCompatibilityFlagName(segment)) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return segments + 1 >= 2;
}

std::vector<std::string> compatibilityCurrentToolPaths(const ir::Product& product, const ir::Tool& tool) {
  return compatibilityCurrentToolPaths(surfaceProductNames(product), tool);
}

// Joins every product name with every group spelling and every tool name. The primary names come
// first in each list, so the path made of them leads the result if it is valid. Repeats and
// invalid paths are left out.
std::vector<std::string> compatibilityCurrentToolPaths(const SurfaceProductNames& product, const ir::Tool& tool) {
  std::vector<std::string> products{product.command};
  for (const auto& alias : product.aliases) products.push_back(alias);
  std::vector<std::string> groups;
  if (const std::string group = normalizeCommandToken(tool.Group); !group.empty()) {
    groups.push_back(group);
    for (const auto& alias : surfaceGroupAliases(tool.Group)) groups.push_back(alias);
  } else {
    groups.emplace_back();
  }
  std::vector<std::string> tools{surfaceToolName(tool)};
  for (const auto& alias : surfaceToolAliases(tool)) tools.push_back(alias);

  std::vector<std::string> out;
  for (const auto& p : products) {
    for (const auto& g : groups) {
      for (const auto& t : tools) {
        std::string path = p;
        if (!g.empty()) path += "." + g;
        path += "." + t;
        if (validCompatibilityCommandPath(path) && std::find(out.begin(), out.end(), path) == out.end()) {
          out.push_back(std::move(path));
        }
      }
    }
  }
  return out;
}

ir::Catalog prepareCompatibilityCatalog(const ir::Catalog& catalog, std::string_view cli_version,
                                        const ToolIndexSet* only, const ToolPath* path) {
  return Preparation(catalog, cli_version, only, path).Run();
}

ir::Catalog compatibilityCatalogForRuntime(const ir::Catalog& catalog, std::string_view cli_version,
                                           const ToolIndexSet* only, const ToolPath* path) {
  const CompatMode mode = compatModeFromEnv();
  // Off copies the whole catalog and does not look at only or path, so no product is outlined or
  // marked as a placeholder by this branch.
  if (mode == CompatMode::Off) {
    ir::Catalog copy = catalog;
    stripCompatibility(&copy);
    return copy;
  }
  ir::Catalog prepared = prepareCompatibilityCatalog(catalog, cli_version, only, path);
  if (mode == CompatMode::Shadow || mode == CompatMode::Suggest) {
    for (auto& product : prepared.Products) {
      for (auto& tool : product.Tools) {
        // Shadow and Suggest keep the legacy paths and drop the aliases. Every tool gets metadata
        // here, even with no path to keep, so its presence alone says nothing in these modes.
        ir::CompatibilityMetadata paths_only;
        paths_only.Version = 1;
        if (tool.Compatibility) paths_only.LegacyPaths = tool.Compatibility->LegacyPaths;
        tool.Compatibility = std::move(paths_only);
      }
    }
  }
  return prepared;
}

ir::Catalog compatibilityCatalogForSchema(const ir::Catalog& catalog, std::string_view cli_version) {
  // The schema carries compatibility data in Safe mode alone. Shadow and Suggest keep legacy paths
  // for the runtime catalog but show none here.
  if (compatModeFromEnv() == CompatMode::Safe) return prepareCompatibilityCatalog(catalog, cli_version);
  ir::Catalog copy = catalog;
  stripCompatibility(&copy);
  return copy;
}

namespace {

// Works on its own copy, so a caller that hands its object over pays no copy.
std::expected<nlohmann::ordered_json, errors::Error> compatibilityInputFrom(nlohmann::ordered_json out,
                                                                           const ir::Tool& tool) {
  if (out.is_null() || !out.is_object() || !tool.Compatibility || tool.Compatibility->Version != 1) {
    return out;
  }
  // Aliases are handled in turn on the same object. If two aliases of one parameter are given, the
  // first is moved to the canonical key and the second then finds that key present, which is
  // refused like any other conflict.
  for (const auto& alias : tool.Compatibility->ParameterAliases) {
    if (!out.contains(alias.Alias)) continue;
    if (out.contains(alias.Parameter)) {
      return std::unexpected(errors::NewValidation(
          fmt::format("parameter {} was provided by both canonical and compatibility alias keys",
                      strutil::Quote(alias.Parameter)),
          {errors::WithReason(reasons::kConflictingParameterAliases),
           errors::WithHint("Pass exactly one key form for each business parameter.")}));
    }
    out[alias.Parameter] = out[alias.Alias];
    out.erase(alias.Alias);
  }
  // Runs after the keys are renamed, so a value given under an aliased key is found too:
  // {"oldStatus": "open"} becomes {"status": "open"} and then {"status": "OPEN"}. The comparison
  // is exact, including case.
  for (const auto& alias : tool.Compatibility->EnumAliases) {
    auto it = out.find(alias.Parameter);
    if (it != out.end() && it->is_string() && it->get<std::string>() == alias.Alias) *it = alias.Canonical;
  }
  if (!tool.InputSchema) return out;
  // Checks the final values, but just for parameters that have an enum alias. Other parameters are
  // not compared with the schema here.
  for (const auto& alias : tool.Compatibility->EnumAliases) {
    auto it = out.find(alias.Parameter);
    if (it == out.end()) continue;
    std::vector<std::string> allowed;
    if (auto prop = tool.InputSchema->Properties.find(alias.Parameter); prop != tool.InputSchema->Properties.end()) {
      allowed = prop->second.Enum;
    }
    // A value that is not a string fails whatever the list holds. The number 3 is dumped as text
    // for the message and appears there as "3" in quotes.
    const bool ok = it->is_string() && std::find(allowed.begin(), allowed.end(), it->get<std::string>()) != allowed.end();
    if (ok) continue;
    const std::string value = it->is_string() ? it->get<std::string>() : it->dump();
    const std::string list = strutil::Join(allowed, ", ");
    return std::unexpected(errors::NewValidation(
        fmt::format("parameter {} has invalid value {} (allowed: {})", alias.Parameter, strutil::Quote(value), list),
        {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("enum_value_not_allowed"),
         errors::WithHint(fmt::format("Use one of the exact schema values for {}: {}.", alias.Parameter, list))}));
  }
  return out;
}

}  // namespace

std::expected<nlohmann::ordered_json, errors::Error> normalizeCompatibilityInput(const nlohmann::ordered_json& params,
                                                                                const ir::Tool& tool) {
  return compatibilityInputFrom(params, tool);
}

std::expected<nlohmann::ordered_json, errors::Error> normalizeCompatibilityInput(nlohmann::ordered_json&& params,
                                                                                const ir::Tool& tool) {
  return compatibilityInputFrom(std::move(params), tool);
}

}  // namespace sellbox::cli
