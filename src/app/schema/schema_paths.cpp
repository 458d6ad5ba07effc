// Schema nodes of the dynamic catalog by path: the tools of each product word grouped as the command tree shows
// them, and a path resolved in order as a tool (legacy spellings matched exactly), a product, then a group, else a
// not-found error with the closest path suggested.
#include "app/schema/schema_paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "app/frame/contracts/static_errors.hpp"
#include "app/schema/schema_hints.hpp"
#include "app/schema/schema_tool.hpp"
#include "cli/buildinfo.hpp"
#include "cli/compat/compat_prepare.hpp"
#include "cli/containers.hpp"
#include "cli/examples.hpp"
#include "cli/shared/surface_names.hpp"
#include "ir/command.hpp"
#include "mcp2cli/call_args.hpp"
#include "overlay/metadata.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app {

using nlohmann::ordered_json;

namespace {

// An empty list is written as null, so readers must accept null as well as an array.
ordered_json s2AliasesJSON(const std::vector<std::string>& aliases) {
  if (aliases.empty()) return ordered_json(nullptr);
  return ordered_json(aliases);
}

// Flattens the tools of all services behind one product word, in catalog order; grouped and
// ungrouped tools are mixed.
std::vector<ir::Tool> s2AllTools(const SurfaceProductGroup& group) {
  std::vector<ir::Tool> tools;
  for (const auto& product : group.Products) tools.insert(tools.end(), product.Tools.begin(), product.Tools.end());
  return tools;
}

// `at` throws on an entry without a path, so entries have to be complete before they are sorted.
void s2SortByPath(std::vector<ordered_json>* entries) {
  std::stable_sort(entries->begin(), entries->end(), [](const ordered_json& a, const ordered_json& b) {
    return a.at("path").get<std::string>() < b.at("path").get<std::string>();
  });
}

}  // namespace

// The set both removes repeats and sorts: tools in "user", "dept", "user" give "dept", "user".
// Tools without a group contribute nothing, so callers handle them separately.
std::vector<std::string> productGroupNames(const std::vector<ir::Tool>& tools) {
  std::set<std::string> names;
  for (const auto& tool : tools)
    if (!tool.Group.empty()) names.insert(tool.Group);
  return {names.begin(), names.end()};
}

// Merges products that share a command word into one group, in the order the words first appear.
// The first product sets the ID, domain, call type, name and source kind; later ones add only
// their aliases and themselves.
std::vector<SurfaceProductGroup> groupedSurfaceProducts(const ir::Catalog& catalog) {
  std::vector<SurfaceProductGroup> groups;
  // Stores positions, not pointers, because `groups` may reallocate as it grows.
  std::map<std::string, std::size_t> index;
  for (const auto& original : catalog.Products) {
    ir::Product copy = cli::surfaceProductCopy(original);
    std::string word = cli::surfaceProductCommand(copy);
    auto it = index.find(word);
    if (it != index.end()) {
      // This reference stays valid because nothing is appended to `groups` before the `continue`.
      auto& group = groups[it->second];
      for (const auto& alias : copy.Aliases)
        if (std::find(group.Aliases.begin(), group.Aliases.end(), alias) == group.Aliases.end())
          group.Aliases.push_back(alias);
      group.Products.push_back(std::move(copy));
      continue;
    }
    SurfaceProductGroup group;
    group.ID = copy.ID;
    group.DomainName = copy.DomainName;
    group.CallType = copy.CallType;
    group.Name = strutil::FirstNonBlank({copy.DisplayName, word});
    // Several services share a product word: the catalog's description of
    // the word (the one help shows) speaks for all of them, where the first
    // service's own speaks only for itself.
    std::string described;
    // `described` stays empty when the catalog has no text for the word, and the next line then
    // falls back to the first product's own description and name.
    if (auto d = catalog.CommandDescriptions.find(word); d != catalog.CommandDescriptions.end()) described = d->second;
    group.Description = strutil::FirstNonBlank({described, copy.Description, copy.DisplayName, word});
    group.Path = word;
    group.Aliases = copy.Aliases;
    // An empty tool asks for the metadata of the product as a whole; services merged later do not
    // change the result.
    group.SourceKind = overlay::ResolveCommandMetadata(copy, ir::Tool{}).SourceKind;
    // Recorded before the group is appended, so the current size is the index it is about to get.
    index.emplace(word, groups.size());
    // Moves the product away, so the fields read from `copy` must be taken before this point.
    group.Products.push_back(std::move(copy));
    groups.push_back(std::move(group));
  }
  // Counting waits until all products are placed, since a later service can add groups or tools to
  // an earlier word.
  for (auto& group : groups) {
    auto tools = s2AllTools(group);
    int ungrouped = 0;
    for (const auto& tool : tools)
      if (tool.Group.empty()) ++ungrouped;
    // Counts direct children as `productGroupChildren` lists them: tools in "user", "user", "dept"
    // and one without a group give 2 + 1 = 3.
    group.ChildCount = static_cast<int>(productGroupNames(tools).size()) + ungrouped;
  }
  return groups;
}

// Searches all services of the word, because one group can be spread over several of them. The
// match on the group name is exact.
std::vector<SurfaceToolMatch> toolsForSurfaceGroup(const std::vector<ir::Product>& products, std::string_view group) {
  // The path is computed once per tool and kept as the sort key, then dropped when the matches are
  // copied out.
  std::vector<std::pair<std::string, SurfaceToolMatch>> found;
  for (const auto& product : products)
    for (const auto& tool : product.Tools)
      if (tool.Group == group) found.push_back({cli::surfaceCommandPath(product, tool), {product, tool}});
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SurfaceToolMatch> out;
  out.reserve(found.size());
  for (auto& entry : found) out.push_back(std::move(entry.second));
  return out;
}

// Builds the entry that stands for one tool in any listing. Keys such as `deprecated`,
// `mutating_operations` or `cursor_param` appear only when they carry something, so readers must
// treat a missing key as "not set".
ordered_json commandSchemaChild(std::string_view path, const ir::Product& product, const ir::Tool& tool) {
  const auto metadata = overlay::ResolveCommandMetadata(product, tool);
  ordered_json entry = ordered_json::object();
  entry["name"] = cli::surfaceToolName(tool);
  entry["path"] = std::string(path);
  entry["node_type"] = "command";
  entry["source_kind"] = metadata.SourceKind;
  std::string domain = strutil::Trim(product.DomainName);
  // A blank domain falls back to the product ID so that a route is still shown.
  entry["route_domain"] = domain.empty() ? strutil::Trim(product.ID) : domain;
  entry["command"] = ir::CommandStringFromPath(path);
  entry["aliases"] = s2AliasesJSON(metadata.Aliases);
  entry["summary"] = tool.Description;
  if (mcp2cli::DeprecatedToolPolicy(product, tool).Deprecated) entry["deprecated"] = true;
  entry["mutating"] = ir::IsMutatingCall(tool, ir::JSONValue());
  // A null result means there are no separate write operations to name, and the key is left out.
  if (ordered_json writes = dynamicMutatingOperations(tool); !writes.is_null()) {
    entry["mutating_operations"] = std::move(writes);
  }
  entry["sensitive"] = tool.Sensitive;
  entry["requires_yes"] = metadata.RequiresYes;
  entry["supports_stdin"] = metadata.SupportsStdin;
  entry["paginated"] = metadata.Paginated;
  entry["idempotent"] = metadata.Idempotent;
  // Only a non-blank phase and a non-empty action list are passed on; the rest of the workflow
  // stays out of the child entry.
  if (auto workflow = workflowPayload(tool.Workflow)) {
    if (auto it = workflow->find("phase"); it != workflow->end() && it->is_string() &&
                                           !strutil::Blank(it->get<std::string>()))
      entry["workflow_phase"] = *it;
    if (auto it = workflow->find("next_actions"); it != workflow->end() && it->is_array() && !it->empty())
      entry["next_actions"] = *it;
  }
  // Holds pointers into `metadata`, which outlives the loop, so the names are not copied just to
  // be checked.
  const std::pair<const char*, const std::string*> params[] = {{"cursor_param", &metadata.CursorParam},
                                                               {"limit_param", &metadata.LimitParam},
                                                               {"idempotency_key_param", &metadata.IdempotencyKeyParam}};
  for (const auto& [key, name] : params) {
    // The name is resolved against the tool itself; an empty answer drops the key, so no entry
    // shows a blank parameter name.
    std::string value = executableProtocolParam(*name, tool);
    if (!value.empty()) entry[key] = value;
  }
  if (!metadata.PrimaryContentFlag.empty()) entry["primary_content_flag"] = metadata.PrimaryContentFlag;
  return entry;
}

// Lists one level only: each group as a summary with a count, and tools without a group as full
// command entries beside them.
std::vector<ordered_json> productGroupChildren(const SurfaceProductGroup& group) {
  std::vector<ordered_json> entries;
  for (const auto& word : productGroupNames(s2AllTools(group))) {
    std::string summary;
    // Services are asked in order and the first non-blank description wins; if none has one, the
    // summary stays an empty string.
    for (const auto& product : group.Products) {
      std::string description = cli::productGroupDescription(word, product);
      if (!strutil::Blank(description)) {
        summary = description;
        break;
      }
    }
    ordered_json entry = ordered_json::object();
    entry["name"] = word;
    entry["path"] = group.Path + "." + word;
    entry["node_type"] = "group";
    entry["source_kind"] = group.SourceKind;
    entry["summary"] = summary;
    entry["child_count"] = toolsForSurfaceGroup(group.Products, word).size();
    entries.push_back(std::move(entry));
  }
  for (const auto& product : group.Products)
    for (const auto& tool : product.Tools)
      if (tool.Group.empty()) entries.push_back(commandSchemaChild(cli::surfaceCommandPath(product, tool), product, tool));
  // Groups and ungrouped commands were appended separately; sorting interleaves them into one path
  // order.
  s2SortByPath(&entries);
  return entries;
}

ordered_json productSchemaNodePayload(const SurfaceProductGroup& group) {
  ordered_json node = ordered_json::object();
  node["path"] = group.Path;
  node["node_type"] = "product";
  node["source_kind"] = group.SourceKind;
  node["aliases"] = s2AliasesJSON(group.Aliases);
  node["command"] = ir::CommandStringFromPath(group.Path);
  // The one-level form uses the key `children` and the recursive form uses `commands`. The hybrid
  // merge picks its key by the same rule, so renaming either would break it.
  node["children"] = productGroupChildren(group);
  return node;
}

ordered_json productSchemaChildSummary(const SurfaceProductGroup& group) {
  ordered_json entry = ordered_json::object();
  entry["name"] = group.Name;
  entry["path"] = group.Path;
  entry["node_type"] = "product";
  entry["source_kind"] = group.SourceKind;
  entry["command"] = ir::CommandStringFromPath(group.Path);
  entry["aliases"] = s2AliasesJSON(group.Aliases);
  entry["summary"] = group.Description;
  // These are constants, not a summary of the tools below: a product whose tools write still shows
  // `mutating` as false.
  for (const char* key : {"mutating", "requires_yes", "supports_stdin", "paginated", "idempotent"}) entry[key] = false;
  entry["child_count"] = group.ChildCount;
  return entry;
}

// Flattens the whole product: groups get no entry of their own and show only as part of each
// tool's path.
ordered_json recursiveProductSchemaNodePayload(const SurfaceProductGroup& group) {
  std::vector<ordered_json> commands;
  for (const auto& product : group.Products)
    for (const auto& tool : product.Tools)
      commands.push_back(commandSchemaChild(cli::surfaceCommandPath(product, tool), product, tool));
  s2SortByPath(&commands);
  ordered_json node = ordered_json::object();
  node["path"] = group.Path;
  node["node_type"] = "product";
  node["recursive"] = true;
  node["commands"] = commands;
  return node;
}

namespace {

// Shared by the plain and the recursive group node, since a group's children are all commands and
// there is no deeper level to expand.
std::vector<ordered_json> s2GroupCommands(const std::vector<SurfaceToolMatch>& tools) {
  std::vector<ordered_json> commands;
  for (const auto& match : tools)
    commands.push_back(commandSchemaChild(cli::surfaceCommandPath(match.product, match.tool), match.product, match.tool));
  s2SortByPath(&commands);
  return commands;
}

}  // namespace

ordered_json groupSchemaNodePayload(std::string_view groupPath, const std::vector<SurfaceToolMatch>& tools,
                                    const SurfaceProductGroup& group) {
  ordered_json node = ordered_json::object();
  node["path"] = std::string(groupPath);
  node["node_type"] = "group";
  node["source_kind"] = group.SourceKind;
  node["children"] = s2GroupCommands(tools);
  return node;
}

ordered_json recursiveGroupSchemaNodePayload(std::string_view groupPath, const std::vector<SurfaceToolMatch>& tools) {
  ordered_json node = ordered_json::object();
  node["path"] = std::string(groupPath);
  node["node_type"] = "group";
  node["recursive"] = true;
  node["commands"] = s2GroupCommands(tools);
  return node;
}

// Two tiers: a current path returns at once, while legacy spellings are only collected. A current
// path therefore wins even over a legacy match found earlier in the catalog.
std::expected<ToolResolution, errors::Error> findSchemaTool(const ir::Catalog& catalog, std::string_view path) {
  if (strutil::Blank(path)) return std::unexpected(newInvalidSchemaPathError("schema path must be command.path, e.g. contact.user.search"));
  // Current paths are compared with this normalised form, legacy ones with `path` as given, so
  // both have to be kept.
  const std::string wanted = cli::normalizeCommandPath(path);
  std::vector<Candidate> candidates;
  for (const auto& original : catalog.Products) {
    ir::Product product = cli::surfaceProductCopy(original);
    for (const auto& tool : product.Tools) {
      std::string p = cli::surfaceCommandPath(product, tool);
      if (p == wanted) return ToolResolution{{product, tool}, p};
      if (!tool.Compatibility) continue;
      // Legacy paths are matched exactly as typed: they name old spellings.
      for (const auto& legacy : tool.Compatibility->LegacyPaths)
        if (legacy.Path == path && cli::normalizeCommandPath(legacy.CanonicalPath) == p)
          candidates.push_back({{product, tool}, p});
    }
  }
  // A legacy spelling must lead to exactly one candidate. The result carries the current path, so
  // later steps no longer see the old spelling.
  if (candidates.size() == 1) return ToolResolution{std::move(candidates[0].match), candidates[0].resolvedPath};
  if (candidates.empty())
    return std::unexpected(newSchemaPathNotFoundError(fmt::format("tool not found for command.path {}", strutil::Quote(path))));
  // Several candidates are an invalid path, not a missing one, because choosing between them would
  // be a guess.
  return std::unexpected(newInvalidSchemaPathError(
      fmt::format("ambiguous legacy schema path {}", strutil::Quote(path))));
}

// Compares `wanted` as it stands, so the caller must normalise it first. Without a match, the
// default result has `found` false.
GroupLookup findSchemaGroup(const ir::Catalog& catalog, std::string_view wanted) {
  // The loop variable is not const so that the matching group can be moved into the result instead
  // of copied.
  for (auto& group : groupedSurfaceProducts(catalog)) {
    for (const auto& word : productGroupNames(s2AllTools(group))) {
      std::string groupPath = group.Path + "." + word;
      if (groupPath == wanted) return {std::move(groupPath), word, std::move(group), true};
    }
  }
  return {};
}

// Collects the three kinds of path that `PathPayload` resolves, so a suggestion taken from here
// can be looked up in turn.
std::vector<std::string> allSchemaPaths(const ir::Catalog& catalog) {
  std::vector<std::string> paths;
  for (const auto& group : groupedSurfaceProducts(catalog)) {
    paths.push_back(group.Path);
    for (const auto& word : productGroupNames(s2AllTools(group))) paths.push_back(group.Path + "." + word);
    for (const auto& product : group.Products)
      for (const auto& tool : product.Tools) paths.push_back(cli::surfaceCommandPath(product, tool));
  }
  return cli::uniqueExamples(paths);
}

std::expected<ordered_json, errors::Error> PathPayload(const ir::Catalog& catalog, bool recursive,
                                                             std::string_view path,
                                                             const ToolPayloadFn& toolPayload) {
  const std::string wanted = cli::normalizeCommandPath(path);
  // Gets the raw path, not `wanted`, because legacy spellings are matched before any
  // normalisation.
  auto tool = findSchemaTool(catalog, path);
  if (tool) {
    // The builder is needed only for tools, so products and groups still resolve when none is
    // given.
    if (!toolPayload) return std::unexpected(errors::New("schema tool payload builder is not configured"));
    // Passing the resolved path means an old spelling yields the node of the current command.
    return toolPayload(catalog, tool->resolvedPath);
  }
  // Nothing is left to compare with products or groups, so the tool lookup's own error is the
  // answer.
  if (strutil::Blank(wanted)) return std::unexpected(tool.error());
  for (const auto& group : groupedSurfaceProducts(catalog))
    if (group.Path == wanted) return recursive ? recursiveProductSchemaNodePayload(group) : productSchemaNodePayload(group);
  if (auto found = findSchemaGroup(catalog, wanted); found.found) {
    // The group may span several services, so its tools are gathered from the whole product group,
    // not from one product.
    auto tools = toolsForSurfaceGroup(found.productGroup.Products, found.word);
    if (recursive) return recursiveGroupSchemaNodePayload(found.path, tools);
    return groupSchemaNodePayload(found.path, tools, found.productGroup);
  }
  std::string suggestion = cli::closestSuggestion(wanted, allSchemaPaths(catalog));
  // The suggestion is also passed separately, so the error does not hold it only inside its
  // message. When nothing is close enough, the generic hint below is used.
  if (!suggestion.empty())
    return std::unexpected(newSchemaPathNotFoundError(
        fmt::format("schema path {} not found; did you mean {}?", strutil::Quote(wanted), strutil::Quote(suggestion)),
        suggestion));
  return std::unexpected(newSchemaPathNotFoundError(
      fmt::format("schema path {} not found; use a product, group, or command.path", strutil::Quote(wanted))));
}

// Supplies the standard tool builder; the hybrid path lookup comes in through this overload.
std::expected<ordered_json, errors::Error> PathPayload(const ir::Catalog& catalog, bool recursive,
                                                             std::string_view path) {
  return PathPayload(catalog, recursive, path, ToolPayloadFn(&ToolPayload));
}

// Expects a catalog already prepared for display and lists products in the order their words first
// appear, unsorted. The overview merge finds the toolkit by `path` inside this `products` array.
ordered_json catalogSummaryForView(const ir::Catalog& view) {
  ordered_json products = ordered_json::array();
  for (const auto& group : groupedSurfaceProducts(view)) products.push_back(productSchemaChildSummary(group));
  ordered_json payload = ordered_json::object();
  payload["products"] = std::move(products);
  return payload;
}

ordered_json CatalogSummaryPayload(const ir::Catalog& catalog) {
  // Compatibility is applied for the running build before grouping, so the counts and aliases
  // describe the prepared catalog, not the raw one.
  return catalogSummaryForView(cli::compatibilityCatalogForSchema(catalog, cli::BuildVersion()));
}

}  // namespace sellbox::app
