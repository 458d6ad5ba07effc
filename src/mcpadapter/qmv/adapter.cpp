/*
 * Compiles the gateway listing into one isolated product that holds only the tools of one toolkit
 * and service. Compose narrows a list of pointers step by step, recording a reason for each
 * dropped tool, then builds and finalizes what is left. A blank or repeated identity, or a tool
 * that fails the safety contract, rejects the whole listing rather than one entry. Scope hands out
 * a cache namespace only for a confirmed profile and demands a live catalog.
 */
#include "mcpadapter/qmv/adapter.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <set>

#include "errors/sentinel.hpp"
#include "mcp2cli/compose.hpp"
#include "mcp2cli/filters.hpp"
#include "mcp2cli/naming/naming.hpp"
#include "mcpadapter/qmv/manifest.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::mcpadapter::qmv {

namespace {

const nlohmann::ordered_json* metadataObject(const mcp2cli::RawTool& tool) {
  // Meta hides UnderMeta completely once it is set, even when it is not an object or lacks the
  // key. RawTool::MetaString falls back for each key instead, so the two lookups can differ for
  // the same tool.
  const ir::JSONValue& chosen = tool.Meta ? tool.Meta : tool.UnderMeta;
  if (!chosen || !chosen->is_object()) return nullptr;
  return chosen.get();
}

// Matched only at the start of the trimmed description, so a text that mentions a deprecated tool
// further on does not count.
constexpr std::array<std::string_view, 6> kDeprecationPhrases{
    "该工具已废弃", "此工具已废弃", "工具已废弃", "已废弃", "废弃，请勿使用", "禁止使用",
};

// A frozen name wins. Otherwise one leading "qmv_" is cut: "qmv_shop_list" goes to ToKebabCase as
// "shop_list", and a bare "qmv_" goes there as an empty string. Compose refuses an empty result.
std::string cliNameFor(const std::string& rpc, const std::shared_ptr<const FrozenNameResolver>& names) {
  if (names) {
    if (auto frozen = names->Resolve(rpc)) return *frozen;
  }
  std::string_view base = rpc;
  if (base.size() > 3 && base.starts_with("qmv_")) base.remove_prefix(4);
  return mcp2cli::ToKebabCase(base);
}

ir::Product isolatedProduct(std::vector<ir::Tool> tools) {
  ir::Product product;
  product.ID = std::string(kDomainName);
  product.DomainName = std::string(kDomainName);
  product.ServerKey = std::string(kDomainName);
  product.Toolkit = std::string(kToolkit);
  product.ToolkitService = std::string(kToolkitService);
  product.ServiceName = std::string(kToolkitService);
  product.CallType = "api";
  product.DisplayName = std::string(kProductDisplayName);
  product.Description = std::string(kProductDescription);
  product.Command = std::string(kRootCommand);
  product.Group = std::string(kGroup);
  product.GroupDefs = {{std::string(kGroup), std::string(kProductDescription)}};
  product.Tools = std::move(tools);
  return product;
}

}  // namespace

const errors::Error& ErrEmptyRPCIdentity() { return errors::Sentinel<"empty QMV RPC identity">(); }

const errors::Error& ErrDuplicateRPCIdentity() { return errors::Sentinel<"duplicate QMV RPC identity">(); }

const errors::Error& ErrRequiresConfirmedProfile() {
  return errors::Sentinel<"QMV catalog adapter requires confirmed QMV profile">();
}

const errors::Error& ErrScopeUnavailable() { return errors::Sentinel<"QMV catalog scope is unavailable">(); }

std::string metadataString(const mcp2cli::RawTool& tool, std::string_view key) {
  const nlohmann::ordered_json* meta = metadataObject(tool);
  if (meta == nullptr) return {};
  auto it = meta->find(key);
  if (it == meta->end() || !it->is_string()) return {};
  return strutil::Trim(it->get_ref<const std::string&>());
}

bool IsAllowedTool(const mcp2cli::RawTool& tool) {
  return metadataString(tool, "toolkit") == kToolkit && metadataString(tool, "toolkit_service") == kToolkitService;
}

bool explicitlyDeprecated(const mcp2cli::RawTool& tool) {
  if (const nlohmann::ordered_json* meta = metadataObject(tool)) {
    for (std::string_view key : {"deprecated", "isDeprecated", "is_deprecated"}) {
      auto it = meta->find(key);
      // Only a JSON boolean true counts; the string "true" or the number 1 does not mark the tool
      // as deprecated.
      if (it != meta->end() && it->is_boolean() && it->get<bool>()) return true;
    }
  }
  const std::string_view description = strutil::TrimView(tool.Description);
  return std::any_of(kDeprecationPhrases.begin(), kDeprecationPhrases.end(),
                     [&](std::string_view phrase) { return description.starts_with(phrase); });
}

std::expected<AdapterComposeResult, errors::Error> CatalogAdapter::Compose(
    const std::vector<mcp2cli::RawTool>& tools) {
  mcp2cli::ComposeStats stats = mcp2cli::NewComposeStats(tools);
  // Pointers into tools, which must therefore stay unchanged until BuildTool has run; erasing and
  // sorting move pointers, not descriptors.
  std::vector<const mcp2cli::RawTool*> kept;
  kept.reserve(tools.size());
  for (const auto& tool : tools) {
    const std::string toolkit = metadataString(tool, "toolkit");
    if (toolkit.empty()) {
      stats.RecordDrop(tool, mcp2cli::kDropMissingToolkit);
    } else if (toolkit != kToolkit) {
      stats.RecordDrop(tool, mcp2cli::kDropToolkitNotAllowed);
    } else {
      kept.push_back(&tool);
    }
  }
  stats.AfterToolkitAllowlist = static_cast<std::int64_t>(kept.size());
  // The predicate records drops as a side effect; it runs once per element, so each tool is
  // counted once.
  std::erase_if(kept, [&](const mcp2cli::RawTool* tool) {
    const std::string service = metadataString(*tool, "toolkit_service");
    if (service == kToolkitService) return false;
    stats.RecordDrop(*tool, service.empty() ? mcp2cli::kDropMissingToolkitService : "toolkit_service_not_allowed");
    return true;
  });
  // Identity is checked before the lifecycle filter, so a deprecated twin
  // still makes the listing ambiguous.
  std::set<std::string, std::less<>> seen;
  for (const mcp2cli::RawTool* tool : kept) {
    // Names are compared trimmed, so "a" and " a " are duplicates and the whole listing is
    // refused.
    std::string name = strutil::Trim(tool->Name);
    if (name.empty()) return std::unexpected(ErrEmptyRPCIdentity());
    if (!seen.insert(std::move(name)).second) return std::unexpected(ErrDuplicateRPCIdentity());
  }
  std::erase_if(kept, [&](const mcp2cli::RawTool* tool) {
    // Blocked is tested first, so a tool that is both blocked and deprecated is recorded once, as
    // blocked.
    if (mcp2cli::ToolBlocked(tool->Name)) {
      stats.RecordDrop(*tool, mcp2cli::kDropBlockedTool);
      return true;
    }
    if (explicitlyDeprecated(*tool)) {
      stats.RecordDrop(*tool, mcp2cli::kDropDeprecated);
      return true;
    }
    return false;
  });
  stats.AfterDeprecatedFilter = static_cast<std::int64_t>(kept.size());

  // Having nothing left is a success with an empty catalog; no product without tools is produced.
  if (kept.empty()) {
    ir::Catalog empty = mcp2cli::FinalizeCatalog({}, {});
    stats.Finalize(empty);
    return AdapterComposeResult{std::move(empty), std::move(stats)};
  }

  // Makes the tool order independent of the order in which the gateway lists them. Raw names
  // compare by bytes, so "B" comes before "a".
  std::stable_sort(kept.begin(), kept.end(),
                   [](const mcp2cli::RawTool* a, const mcp2cli::RawTool* b) { return a->Name < b->Name; });
  std::vector<ir::Tool> built;
  built.reserve(kept.size());
  for (const mcp2cli::RawTool* raw : kept) {
    const std::string cliName = cliNameFor(strutil::Trim(raw->Name), names_);
    if (cliName.empty()) return std::unexpected(ErrEmptyRPCIdentity());
    ir::Tool tool = mcp2cli::BuildTool(*raw, kGroup, cliName);
    // One tool that cannot meet the contract fails the compilation, so no partial catalog comes
    // out.
    if (!applySafetyContract(&tool)) return std::unexpected(ErrInvalidCatalogStructure());
    built.push_back(std::move(tool));
  }
  std::vector<ir::Product> products;
  products.push_back(isolatedProduct(std::move(built)));
  ir::Catalog catalog = mcp2cli::FinalizeCatalog(
      std::move(products), {{std::string(kRootCommand), std::string(kProductDescription)}});
  // Needs the finished catalog, and must run before both values are moved away on the next line.
  stats.Finalize(catalog);
  return AdapterComposeResult{std::move(catalog), std::move(stats)};
}

std::expected<ScopeSpec, errors::Error> CatalogAdapter::Scope(const ActiveProfileContext& active) {
  if (active.Profile != "qmv" || (active.Source != "connector_exact" && active.Source != "explicit_qmv_namespace")) {
    return std::unexpected(ErrRequiresConfirmedProfile());
  }
  // A blank key would leave the scoped catalog without a cache namespace of
  // its own.
  if (strutil::Blank(active.CatalogScopeKey)) return std::unexpected(ErrScopeUnavailable());
  ScopeSpec scope;
  scope.CacheNamespace = active.CatalogScopeKey;
  scope.RootCommand = std::string(kRootCommand);
  scope.Domain = DomainIdentity{std::string(kToolkit), std::string(kToolkitService)};
  scope.Fallback = fallback_;
  scope.AuthoritativeLiveCatalogRequired = true;
  scope.EffectiveEnvironment = active.EffectiveEnvironment;
  return scope;
}

std::expected<void, errors::Error> CatalogAdapter::ValidateCatalog(const ir::Catalog& catalog) {
  // Qualified because the member of the same name hides the free function; unqualified, the call
  // would recurse.
  return qmv::ValidateCatalog(catalog);
}

AdapterOption WithFrozenNameResolver(std::shared_ptr<const FrozenNameResolver> resolver) {
  // The resolver is copied into the settings, not moved, so one option can be applied to several
  // adapters.
  return [resolver = std::move(resolver)](AdapterSettings& settings) { settings.Names = resolver; };
}

std::shared_ptr<CatalogAdapter> NewCatalogAdapter(std::shared_ptr<FallbackProvider> fallback,
                                                  std::initializer_list<AdapterOption> options) {
  // Options apply in order, so a later one overwrites an earlier one, and empty ones are skipped.
  // With no resolver set, cliNameFor derives each name.
  AdapterSettings settings;
  for (const auto& option : options) {
    if (option) option(settings);
  }
  return std::make_shared<CatalogAdapter>(std::move(fallback), std::move(settings.Names));
}

}  // namespace sellbox::mcpadapter::qmv
