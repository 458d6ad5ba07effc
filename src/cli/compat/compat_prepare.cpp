#include "cli/compat/compat_prepare.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "cli/flag_plan.hpp"
#include "cli/surface_names.hpp"
#include "ir/compatibility.hpp"
#include "mcp2cli/stable_surface.hpp"
#include "overlay/metadata.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::cli {

namespace {

struct Target {
  std::size_t product = 0;
  std::size_t tool = 0;
  std::string path;
  bool operator==(const Target&) const = default;
};

struct Claim {
  ir::LegacyPath declaration;
  Target target;
};

void stripCompatibility(ir::Catalog* catalog) {
  catalog->Compatibility.reset();
  for (auto& product : catalog->Products) {
    product.Compatibility.reset();
    for (auto& tool : product.Tools) tool.Compatibility.reset();
  }
}

class Preparation {
 public:
  Preparation(const ir::Catalog& input, std::string_view version, const ToolIndexSet* only)
      : input_(input), version_(version), only_(only) {}

  ir::Catalog Run() {
    // Products and tools are value copies; the candidate catalogs stay
    // behind, since commands are built from this catalog alone. With `only`,
    // a product none of whose tools is wanted is copied as an outline: no
    // command of it reads more.
    ir::Catalog out;
    out.Products.reserve(input_.Products.size());
    for (std::size_t p = 0; p < input_.Products.size(); ++p) {
      const ir::Product& product = input_.Products[p];
      const bool wanted = !only_ || only_->lower_bound({p, 0}) != only_->lower_bound({p + 1, 0});
      out.Products.push_back(wanted ? product : productOutline(product));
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
    bool apply_aliases = source == "seed" || ((source == "live" || source == "last_good") && has_revision);
    if (source == "live" && status != "complete" && status != "partial") apply_aliases = false;
    const bool collect_declared = source == "seed" || (source == "live" && status == "complete" && has_revision);

    for (std::size_t p = 0; p < out.Products.size(); ++p) {
      const ir::Product& product = input_.Products[p];
      // The product's names are the same for each of its tools.
      const SurfaceProductNames names = surfaceProductNames(product);
      for (std::size_t t = 0; t < product.Tools.size(); ++t) {
        const ir::Tool& tool = product.Tools[t];
        const std::string path = normalizeCommandPath(surfaceCommandPath(names.command, tool));
        if (validCompatibilityCommandPath(path)) current_paths_[path].push_back(Target{p, t, path});
        for (const auto& current : compatibilityCurrentToolPaths(names, tool)) {
          current_identities_.insert(compatibilityPathIdentity(current));
          current_normalized_.insert(normalizeCommandPath(current));
        }
        const bool wanted = !only_ || only_->contains({p, t});
        out.Products[p].Tools[t].Compatibility =
            apply_aliases && wanted ? activeAliases(product, tool) : std::nullopt;
      }
    }

    if (collect_declared) {
      collect(input_.Compatibility, "");
      for (std::size_t p = 0; p < input_.Products.size(); ++p) {
        const ir::Product& product = input_.Products[p];
        collect(product.Compatibility, "");
        for (const auto& tool : product.Tools) {
          if (tool.Compatibility) collect(tool.Compatibility, normalizeCommandPath(surfaceCommandPath(product, tool)));
        }
      }
    }
    for (const auto& stable : mcp2cli::StableToolLegacyPaths(input_)) addStableClaim(stable);

    for (const auto& [identity, claims] : claims_) {
      if (claims.size() != 1 || current_identities_.contains(identity) ||
          current_normalized_.contains(normalizeCommandPath(claims[0].declaration.Path))) {
        continue;
      }
      ir::Tool& tool = out.Products[claims[0].target.product].Tools[claims[0].target.tool];
      if (!tool.Compatibility) {
        tool.Compatibility = ir::CompatibilityMetadata{};
        tool.Compatibility->Version = 1;
      }
      tool.Compatibility->LegacyPaths.push_back(claims[0].declaration);
    }
    return out;
  }

 private:
  std::optional<ir::CompatibilityMetadata> activeAliases(const ir::Product& product, const ir::Tool& tool) const {
    const ir::CompatibilityMetadata active = ir::ActiveToolCompatibility(version_, tool);
    // Nothing to keep: skip working out the names already taken, the costly
    // part, which most tools of a large catalog would pay for nothing.
    if (active.Version != 1 || (active.ParameterAliases.empty() && active.EnumAliases.empty())) return std::nullopt;
    const overlay::ResolvedCommandMetadata metadata = overlay::ResolveCommandMetadata(product, tool);
    const ReservedFlagNames reserved = dynamicReservedParameterFlagNames(product, tool, metadata);
    std::set<std::string, std::less<>> taken{"token", "backend", "async", "wait", "poll-interval", "wait-timeout",
                                             "help", "h"};
    std::map<std::string, ir::FlagHint> hints;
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
      if (!reserved.contains(alias.Alias) && !taken.contains(alias.Alias)) kept.ParameterAliases.push_back(alias);
    }
    kept.EnumAliases = active.EnumAliases;
    if (active.Version != 1 || (kept.ParameterAliases.empty() && kept.EnumAliases.empty())) return std::nullopt;
    return kept;
  }

  const Target* singleTarget(const std::string& canonical) const {
    auto it = current_paths_.find(canonical);
    return it != current_paths_.end() && it->second.size() == 1 ? &it->second[0] : nullptr;
  }

  void collect(const std::optional<ir::CompatibilityMetadata>& metadata, const std::string& owner) {
    if (!metadata || metadata->Version != 1) return;
    for (const auto& legacy : metadata->LegacyPaths) {
      if (legacy.Path != strutil::TrimView(legacy.Path) || legacy.CanonicalPath != strutil::TrimView(legacy.CanonicalPath)) {
        continue;
      }
      const std::string canonical = normalizeCommandPath(legacy.CanonicalPath);
      const Target* target = singleTarget(canonical);
      if (!target || !validCompatibilityCommandPath(legacy.Path) || !validCompatibilityCommandPath(legacy.CanonicalPath) ||
          compatibilityPathIdentity(legacy.Path) == compatibilityPathIdentity(canonical) ||
          legacy.Equivalence != "exact" || (!owner.empty() && owner != canonical)) {
        continue;
      }
      // The input's tool: an outlined copy no longer carries its version.
      const ir::Tool& tool = input_.Products[target->product].Tools[target->tool];
      if (!ir::CompatibilityWindowActive(legacy.Window, version_, tool.ActionVersion)) continue;
      ir::LegacyPath declaration = legacy;
      declaration.CanonicalPath = canonical;
      declaration.Equivalence = "exact";
      claims_[compatibilityPathIdentity(legacy.Path)].push_back(Claim{std::move(declaration), *target});
    }
  }

  void addStableClaim(const ir::LegacyPath& stable) {
    const std::string canonical = normalizeCommandPath(stable.CanonicalPath);
    const Target* target = singleTarget(canonical);
    if (!target || !validCompatibilityCommandPath(stable.Path) || !validCompatibilityCommandPath(stable.CanonicalPath) ||
        stable.Equivalence != "exact") {
      return;
    }
    auto& claims = claims_[compatibilityPathIdentity(stable.Path)];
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

  const ir::Catalog& input_;
  std::string version_;
  const ToolIndexSet* only_ = nullptr;
  std::map<std::string, std::vector<Target>> current_paths_;
  std::set<std::string> current_identities_;
  std::set<std::string> current_normalized_;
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

std::string compatibilityPathIdentity(std::string_view path) {
  if (plainPath(path)) return std::string(path);
  std::vector<std::string> segments = strutil::Split(strutil::TrimView(path), ".");
  for (auto& segment : segments) segment = strutil::Trim(segment);
  return strutil::Join(segments, ".");
}

bool validCompatibilityCommandPath(std::string_view path) {
  const std::string_view trimmed = strutil::TrimView(path);
  std::size_t segments = 0;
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
                                        const ToolIndexSet* only) {
  return Preparation(catalog, cli_version, only).Run();
}

ir::Catalog compatibilityCatalogForRuntime(const ir::Catalog& catalog, std::string_view cli_version,
                                           const ToolIndexSet* only) {
  const CompatMode mode = compatModeFromEnv();
  if (mode == CompatMode::Off) {
    ir::Catalog copy = catalog;
    stripCompatibility(&copy);
    return copy;
  }
  ir::Catalog prepared = prepareCompatibilityCatalog(catalog, cli_version, only);
  if (mode == CompatMode::Shadow || mode == CompatMode::Suggest) {
    for (auto& product : prepared.Products) {
      for (auto& tool : product.Tools) {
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
  for (const auto& alias : tool.Compatibility->ParameterAliases) {
    if (!out.contains(alias.Alias)) continue;
    if (out.contains(alias.Parameter)) {
      return std::unexpected(errors::NewValidation(
          fmt::format("parameter {} was provided by both canonical and compatibility alias keys",
                      strutil::Quote(alias.Parameter)),
          {errors::WithReason("conflicting_parameter_aliases"),
           errors::WithHint("Pass exactly one key form for each business parameter.")}));
    }
    out[alias.Parameter] = out[alias.Alias];
    out.erase(alias.Alias);
  }
  for (const auto& alias : tool.Compatibility->EnumAliases) {
    auto it = out.find(alias.Parameter);
    if (it != out.end() && it->is_string() && it->get<std::string>() == alias.Alias) *it = alias.Canonical;
  }
  if (!tool.InputSchema) return out;
  for (const auto& alias : tool.Compatibility->EnumAliases) {
    auto it = out.find(alias.Parameter);
    if (it == out.end()) continue;
    std::vector<std::string> allowed;
    if (auto prop = tool.InputSchema->Properties.find(alias.Parameter); prop != tool.InputSchema->Properties.end()) {
      allowed = prop->second.Enum;
    }
    const bool ok = it->is_string() && std::find(allowed.begin(), allowed.end(), it->get<std::string>()) != allowed.end();
    if (ok) continue;
    const std::string value = it->is_string() ? it->get<std::string>() : it->dump();
    const std::string list = strutil::Join(allowed, ", ");
    return std::unexpected(errors::NewValidation(
        fmt::format("parameter {} has invalid value {} (allowed: {})", alias.Parameter, strutil::Quote(value), list),
        {errors::WithReason("invalid_parameter_value"), errors::WithSubreason("enum_value_not_allowed"),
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
