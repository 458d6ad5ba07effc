// Composes the gateway's raw tool listing into the catalog: toolkit allowlist, blocked and deprecated tools
// dropped (each drop counted in the stats), tools grouped by domain into products, then finalised. The passes
// run over pointers into the listing, so it is never copied.
#include "mcp2cli/compose.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "mcp2cli/action_version.hpp"
#include "mcp2cli/cli_name_conflicts.hpp"
#include "mcp2cli/naming/cli_name_freeze.hpp"
#include "mcp2cli/naming/naming.hpp"
#include "mcp2cli/overlays.hpp"
#include "mcp2cli/mapping/overrides.hpp"
#include "mcp2cli/mapping/schema.hpp"
#include "mcp2cli/stable_surface.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::mcp2cli {

namespace {

constexpr std::string_view kJungleScoutToolkit = "jungle_scout";
constexpr std::string_view kTrustedNameProjection = "trusted_name_projection_v1";

// The working record of one domain while the catalog is compiled.
struct DomainGroup {
  // Also the key of the group map, built by DomainName() from toolkit and domain service.
  std::string DomainName;
  std::string Toolkit;         // of the first descriptor, as read
  std::string ToolkitService;  // the domain service of the first descriptor
  // Empty when no descriptor named a service or when two named different ones; the flag below
  // tells these cases apart.
  std::string CompatibilityServiceName;
  bool compatibilityServiceConflict = false;
  std::string Command;  // default group name
  std::vector<const RawTool*> Tools;
};

// Gives the default group of a key, or the key itself when there is none, so the result is empty
// only for an empty key.
std::string groupOrSelf(std::string_view key) {
  std::string group = DefaultGroupName(key);
  return group.empty() ? std::string(key) : group;
}

// Sorts tools into one record per domain, counting those without a toolkit or any service as
// drops. Being a std::map, the result yields products in domain-name order, while the tools of a
// group keep listing order.
std::map<std::string, DomainGroup> groupByDomainWithStats(const std::vector<const RawTool*>& tools,
                                                          ComposeStats& stats) {
  std::map<std::string, DomainGroup> groups;
  for (const RawTool* toolp : tools) {
    const RawTool& tool = *toolp;
    std::string toolkit = tool.MetaString("toolkit");
    std::string toolkitService = tool.MetaString("toolkit_service");
    std::string serverName = tool.MetaString("aggregator_server_name");
    std::string serviceText = toolkitService.empty() ? tool.MetaString("aggregator_server") : toolkitService;
    if (toolkit.empty()) {
      stats.RecordDrop(tool, kDropMissingToolkit);
      continue;
    }
    // The service is the first non-empty of toolkit_service, aggregator_server and
    // aggregator_server_name.
    std::string domainService = serviceText.empty() ? serverName : serviceText;
    if (domainService.empty()) {
      stats.RecordDrop(tool, kDropMissingToolkitService);
      continue;
    }
    std::string key = DomainName(toolkit, domainService);
    // This skips aggregator_server, so it can differ from domainService: with no toolkit_service,
    // server "im" and server name "im-gw", the domain uses "im" and the candidate is "im-gw".
    std::string candidate = toolkitService.empty() ? serverName : toolkitService;
    std::string nsKebab = ToKebabCase(tool.MetaString("aggregator_namespace"));

    auto [it, created] = groups.try_emplace(key);
    DomainGroup& group = it->second;
    if (created) {
      group.DomainName = key;
      group.Toolkit = toolkit;
      group.ToolkitService = domainService;
      group.CompatibilityServiceName = candidate;
      std::string base = nsKebab;
      if (base.empty()) base = ToKebabCase(toolkit);
      if (base.empty()) base = "tools";
      group.Command = groupOrSelf(base);
    } else if (!candidate.empty() && !group.CompatibilityServiceName.empty() &&
               group.CompatibilityServiceName != candidate) {
      group.CompatibilityServiceName.clear();
      // Without this flag a later descriptor would refill the cleared name: candidates "a", "b",
      // "a" must end empty, not as "a".
      group.compatibilityServiceConflict = true;
    } else if (!group.compatibilityServiceConflict && group.CompatibilityServiceName.empty()) {
      group.CompatibilityServiceName = candidate;
    }
    // A domain whose first descriptors had no namespace takes the group of
    // the first namespace met; one already taken from a namespace stays.
    if (!nsKebab.empty()) {
      std::string toolkitGroup = groupOrSelf(ToKebabCase(toolkit));
      if (group.Command == toolkitGroup) group.Command = groupOrSelf(nsKebab);
    }
    group.Tools.push_back(&tool);
  }
  return groups;
}

// Length of the UTF-8 sequence at s[i]; an invalid byte counts as one.
std::size_t runeSize(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xE3, which starts "。" (E3 80 82), has the top four bits 0xE
  // and so means 3. A stray continuation byte matches no pattern and counts as 1.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
  // A sequence cut off by the end of the text must not be read past it.
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 1;
  }
  return n;
}

// Counts code points but cuts at a byte offset, so a valid multi-byte character is never split.
std::string firstRunes(std::string_view s, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < limit; ++count) i += runeSize(s, i);
  return std::string(s.substr(0, i));
}

// Takes the first non-blank description and cuts it at each separator in turn: "Lists files. Sorts
// them.\nMore" first loses the second line, then everything from the first period, leaving "Lists
// files".
std::string firstToolSummary(const std::vector<const RawTool*>& sorted) {
  for (const RawTool* tool : sorted) {
    std::string text = strutil::Trim(tool->Description);
    if (text.empty()) continue;
    for (std::string_view sep : {"\n", "。", "."}) {
      // A separator at position 0 is ignored, since cutting there would leave nothing; ".env
      // reader" stays whole.
      auto at = text.find(sep);
      if (at != std::string::npos && at > 0) text.resize(at);
    }
    return strutil::Trim(firstRunes(text, 60));
  }
  return {};
}

// What the gateway lists as the description of the tools' domain (or their
// group): it speaks for the group as a whole, where a tool's own speaks for
// that tool. A text that only repeats the group's name says nothing.
std::string listedDomainDescription(const std::vector<const RawTool*>& sorted, std::string_view groupName) {
  // The key loop is the outer one, so a domainDescription on any tool beats a groupDescription on
  // an earlier one.
  for (const char* key : {"domainDescription", "groupDescription"}) {
    for (const RawTool* tool : sorted) {
      std::string text = strutil::Trim(tool->MetaString(key));
      if (!text.empty() && !strutil::EqualFold(text, groupName)) return text;
    }
  }
  return {};
}

// How a product presents itself, settled before its tools are built. An empty FixedDescription
// lets buildProduct search for a text.
struct ProductIdentity {
  std::string Command;
  std::string Group;
  std::string DisplayName;
  std::string FixedDescription;
  bool JungleScout = false;
};

// Turns one domain record into a product: fixes its identity, settles each tool's name and group,
// builds the tools and then picks descriptions. Names may still change in FinalizeCatalog, since
// uniqueness spans products that share a command.
ir::Product buildProduct(const DomainGroup& group) {
  std::vector<const RawTool*> sorted = group.Tools;
  // Name order decides which tool supplies the description; tools with equal names keep their
  // listing order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const RawTool* a, const RawTool* b) { return a->Name < b->Name; });
  std::vector<std::string> names;
  names.reserve(sorted.size());
  for (const RawTool* t : sorted) names.push_back(t->Name);
  auto nameMap = CLINameMap(names, ToKebabCase(group.ToolkitService));

  ProductIdentity id;
  if (strutil::Trim(group.Toolkit) == kJungleScoutToolkit) {
    id = {"tool", "jungle-scout", "Jungle Scout", "Jungle Scout market intelligence tools", true};
  } else {
    std::string serviceGroup = ServiceGroupName(group.ToolkitService);
    // Other toolkits share the command "ulvo" and are told apart by group, taken from the service
    // if it has one and otherwise from the record.
    id = {"ulvo", serviceGroup.empty() ? group.Command : serviceGroup, group.ToolkitService, "", false};
  }
  const bool veltrix = strutil::EqualFold(strutil::TrimView(group.Toolkit), "veltrix");

  ir::Product product;
  product.Tools.reserve(sorted.size());
  for (const RawTool* rawp : sorted) {
    const RawTool& raw = *rawp;
    std::string cliName;
    // The name is settled in rising order of precedence, each step overwriting the last: the name
    // map or plain kebab form, then the frozen name or the veltrix form, then the external Jungle
    // Scout name, and finally a stable contract.
    if (auto it = nameMap.find(strutil::Trim(raw.Name)); it != nameMap.end()) {
      cliName = it->second;
    } else {
      cliName = ToKebabCase(raw.Name);
      if (cliName.empty()) cliName = raw.Name;
    }
    std::string toolGroup = id.Group;
    if (const FrozenCLINameMapping* frozen = LookupFrozenCLIName(group.DomainName, raw.Name)) {
      cliName = frozen->CLIName;
      // The frozen name applies regardless, but the frozen group only when it was recorded under
      // this product's command.
      if (frozen->Command == id.Command) toolGroup = frozen->Group.empty() ? id.Group : frozen->Group;
    } else if (veltrix) {
      // Published veltrix names follow the raw name; the verb-noun form is
      // only for other toolkits.
      if (std::string kebab = ToKebabCase(raw.Name); !kebab.empty()) cliName = std::move(kebab);
    }
    if (id.JungleScout) {
      if (std::string external = ExternalToolkitToolName(group.Toolkit, raw.Name); !external.empty()) {
        cliName = std::move(external);
      }
    }
    // Runs last so that a contract's name wins over a frozen one; the group chosen above is left
    // alone.
    for (const auto& contract : StableToolSurfaceContracts()) {
      if (contract.Domain == group.DomainName && contract.RPCName == raw.Name) {
        cliName = contract.CLIName;
        break;
      }
    }
    product.Tools.push_back(BuildTool(raw, toolGroup, cliName));
  }

  // Each source is tried only while the text is still empty. The last one always yields something,
  // such as "calendar tools" for the group "calendar".
  std::string description = id.FixedDescription;
  if (description.empty()) description = GroupDescription(id.Group);
  if (description.empty()) description = ServiceDescription(group.Toolkit, group.ToolkitService);
  if (description.empty()) description = listedDomainDescription(sorted, id.Group);
  if (description.empty()) description = firstToolSummary(sorted);
  if (description.empty()) description = id.Group + " tools";

  // The product's own group is entered first, so the loop skips it and handles only groups that
  // came from frozen mappings.
  product.GroupDefs[id.Group] = description;
  for (const auto& tool : product.Tools) {
    if (product.GroupDefs.contains(tool.Group)) continue;
    std::string text = GroupDescription(tool.Group);
    product.GroupDefs[tool.Group] = text.empty() ? description : text;
  }

  product.ID = group.DomainName;
  product.DomainName = group.DomainName;
  product.ServiceName = group.CompatibilityServiceName;
  product.CallType = "api";
  product.DisplayName = id.DisplayName;
  // The text is moved away here, so the group definitions above must be filled before this.
  product.Description = std::move(description);
  product.ServerKey = group.DomainName;
  product.Command = id.Command;
  product.Group = id.Group;
  return product;
}

}  // namespace

// Returns empty for other toolkits, which tells buildProduct to keep the name it has. One leading
// "js_" is dropped, so "js_keyword_search" gives "keyword-search".
std::string ExternalToolkitToolName(std::string_view toolkit, std::string_view rawName) {
  if (strutil::TrimView(toolkit) != kJungleScoutToolkit) return {};
  std::string_view name = strutil::TrimView(rawName);
  if (name.starts_with("js_")) name.remove_prefix(3);
  return ToKebabCase(name);
}

// Expects its input already sorted; the first non-blank description in the given order wins.
std::string FirstToolSummary(const std::vector<RawTool>& sorted) {
  std::vector<const RawTool*> refs;
  refs.reserve(sorted.size());
  for (const auto& t : sorted) refs.push_back(&t);
  return firstToolSummary(refs);
}

// Builds the tool from two forms of its request schema: the normalised upstream one and the CLI
// one derived from it. The CLI form feeds the pagination and the input schema, while the action
// version covers both.
ir::Tool BuildTool(const RawTool& raw, std::string_view group, std::string_view cliName) {
  // Declared outside the branch because input points at it until normalisation is done.
  Json stripped;
  const Json* input = nullptr;
  if (raw.InputSchema) {
    // Fields are stripped from a clone, as raw belongs to the caller's listing. Without an input
    // schema, input stays null.
    stripped = CloneSchema(raw.InputSchema.get());
    StripInjectedFields(&stripped);
    input = &stripped;
  }
  Json upstream = NormalizeRequestSchema(input);
  CLIRequestSchema cli = CLIRequestSchemaFromNormalized(raw.Name, upstream);
  Json response = ResponseSchemaForTool(raw.Name, raw.OutputSchema.get());
  ProtocolOverlay protocol = DeriveProtocolOverlay(raw.Name, cliName);
  PaginationOverlay pagination = DerivePaginationOverlay(*cli.Schema);
  std::string description = strutil::Trim(raw.Description);

  ir::Tool tool;
  tool.RPCName = raw.Name;
  tool.CLIName = std::string(cliName);
  tool.Group = std::string(group);
  tool.Title = HumanizeName(raw.Name);
  tool.Description = description.empty() ? raw.Name : description;
  tool.Sensitive = protocol.IsSensitive;
  tool.SupportsDryRun = protocol.SupportsDryRun;
  // An encoding failure leaves the version empty; the tool still compiles.
  if (auto version = ComputeActionVersion(raw.Name, description, &upstream, cli.Schema.get(), cli.Wrapper, cliName, group)) {
    tool.ActionVersion = std::move(*version);
  }
  tool.InputSchema = MapToSchema(cli.Schema.get());
  // A tool without a mapped schema still gets an empty object, so InputSchema is always set.
  if (!tool.InputSchema) tool.InputSchema = ir::Schema{"object", {}, {}};
  tool.OutputSchema = MapToSchema(&response);
  tool.Compatibility = CompatibilityMetadataFromRawTool(raw);
  tool.ArtifactInput = ArtifactInputFromRawTool(raw);
  tool.ArtifactOutput = ArtifactOutputFromRawTool(raw);
  tool.Selectors = SelectorsFromRawTool(raw);
  if (pagination.Paginated) {
    tool.Paginated = true;
    tool.PaginationType = pagination.Type;
    tool.PageParam = pagination.PageParam;
    tool.CursorParam = pagination.CursorParam;
    tool.LimitParam = pagination.LimitParam;
  }
  tool.Idempotent = protocol.Idempotent;
  tool.IdempotentSource = std::string(kTrustedNameProjection);
  // Must come before the hint below is appended, as this assignment replaces the whole list.
  tool.ProtocolHints = std::move(protocol.ProtocolHints);
  if (RequestOverrideLostRequiredParams(raw.Name, upstream, *cli.Schema)) {
    tool.ProtocolHints.emplace_back(kRequestParamsLostHint);
  }
  // Moved only now because the action version reads the wrapper too.
  tool.FlattenedWrapper = std::move(cli.Wrapper);
  return tool;
}

// Names are made unique first, so the compatibility pass works on the settled names.
ir::Catalog FinalizeCatalog(std::vector<ir::Product> products, ir::StringMap commandDescriptions) {
  EnforceUniqueCLINames(products);
  ir::Catalog catalog;
  catalog.Products = std::move(products);
  catalog.CommandDescriptions = std::move(commandDescriptions);
  ApplyStableToolSurfaceCompatibility(&catalog);
  return catalog;
}

// Runs the filters, the grouping, the product building and the finalising in turn, recording each
// drop at the step that makes it.
ComposeResult ComposeWithStats(const std::vector<RawTool>& tools) {
  ComposeResult out;
  out.Stats = NewComposeStats(tools);
  // The same passes as the Filter*WithStats functions, over pointers so the
  // listing is not copied.
  std::vector<const RawTool*> kept;
  kept.reserve(tools.size());
  for (const auto& tool : tools) {
    std::string_view reason;
    if (ToolkitAllowed(tool, &reason)) {
      kept.push_back(&tool);
    } else {
      out.Stats.RecordDrop(tool, reason);
    }
  }
  out.Stats.AfterToolkitAllowlist = static_cast<std::int64_t>(kept.size());
  // A tool that is both blocked and deprecated is counted as blocked only, since it is gone before
  // the next pass. erase_if calls its predicate once per element, so no drop is counted twice.
  std::erase_if(kept, [&](const RawTool* t) {
    if (!ToolBlocked(t->Name)) return false;
    out.Stats.RecordDrop(*t, kDropBlockedTool);
    return true;
  });
  std::erase_if(kept, [&](const RawTool* t) {
    if (!ToolDeprecated(*t)) return false;
    out.Stats.RecordDrop(*t, kDropDeprecated);
    return true;
  });
  // Taken before grouping, so tools dropped there for a missing toolkit or service are still
  // included. Of 10 tools with 2 not allowed, 1 blocked and 1 deprecated, the two counters read 8
  // and 6.
  out.Stats.AfterDeprecatedFilter = static_cast<std::int64_t>(kept.size());

  auto groups = groupByDomainWithStats(kept, out.Stats);
  std::vector<ir::Product> products;
  products.reserve(groups.size());
  for (const auto& [key, group] : groups) products.push_back(buildProduct(group));

  // Gathered before the products are moved into the catalog. A command without a description gets
  // no entry.
  ir::StringMap commandDescriptions;
  for (const auto& product : products) {
    if (std::string text = GroupDescription(product.Command); !text.empty()) {
      commandDescriptions[product.Command] = std::move(text);
    }
  }
  out.Catalog = FinalizeCatalog(std::move(products), std::move(commandDescriptions));
  // Needs the finished catalog, so it follows FinalizeCatalog.
  out.Stats.Finalize(out.Catalog);
  return out;
}

}  // namespace sellbox::mcp2cli
