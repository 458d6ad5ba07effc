/*
 * Answers two discovery questions over the catalog: which commands match some words, and which
 * tools belong with a given one. Both walk the products and their tools, drop retired ones, and
 * collect JSON entries beside the key they are sorted by, so sorting never reads the JSON. Search
 * also walks the local command tree, lets a local match replace the catalog tool of the same path,
 * ranks by the number of query words found, and cuts the list to a limit. The related lookup has
 * no limit and orders by path alone.
 */
#include "app/schema/schema_search.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <set>
#include <utility>
#include <vector>

#include "catalogrun/catalog_command.hpp"
#include "app/frame/command_surface.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/schema/schema_static.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/schema/schema_tool.hpp"
#include "cobracmd/command.hpp"
#include "ir/command.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app {

using T2Json = nlohmann::ordered_json;

namespace {

// Markers authors put in a tool's title or description to retire it; the
// non-English ones come from catalogs written in Chinese.
constexpr std::array<std::string_view, 6> kT2DeprecatedMarkers = {
    "deprecated", "do not use", "禁止使用", "废弃", "已废弃", "不要使用",
};

// The score is the number of query words found. The path repeats what is in the match because it
// breaks ties and identifies local commands that shadow tools.
struct T2SearchHit {
  int score = 0;
  std::string path;
  T2Json match;
};

struct T2RelatedHit {
  std::string path;
  T2Json entry;
};

// Product texts are included, so a word from a product's name or description finds all its tools.
// Fields are joined with spaces, and query words contain none, so a word cannot match across two
// fields.
std::string t2SearchHaystack(std::string_view path, const ir::Product& product, const ir::Tool& tool) {
  const std::vector<std::string> parts = {
      std::string(path), product.DisplayName, product.Description, product.DomainName, tool.CLIName,
      tool.RPCName,      tool.Title,          tool.Description,     tool.Group,
  };
  return strutil::Lower(strutil::Join(parts, " "));
}

// Names both listed as required and defined as properties; a required name
// without a property cannot be passed as a flag, so it is not advertised.
T2Json t2RequiredParams(const ir::Tool& tool) {
  T2Json out = T2Json::array();
  if (!tool.InputSchema) return out;
  std::vector<std::string> names;
  for (const std::string& name : tool.InputSchema->Required) {
    if (!tool.InputSchema->Properties.contains(name)) continue;
    // Drops repeats while keeping the declared order: required b, a, b gives b, a.
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(name);
  }
  for (std::string& name : names) out.push_back(std::move(name));
  return out;
}

// An explicit flag wins, even when it is false. Only when it is unset does a next-cursor property
// in the output schema decide.
bool t2SearchPaginated(const ir::Tool& tool) {
  if (tool.Paginated) return *tool.Paginated;
  if (!tool.OutputSchema) return false;
  return tool.OutputSchema->Properties.contains("nextCursor") || tool.OutputSchema->Properties.contains("next_cursor");
}

// An empty list becomes null, unlike required_params, which stays an empty array.
T2Json t2OptionalList(const ir::StringList& list) {
  if (list.empty()) return nullptr;
  return T2Json(list);
}

}  // namespace

// Looks for a marker anywhere in the lowercased title and description, so "[DEPRECATED] old list"
// counts as retired. Both search and the related lookup leave such tools out.
bool isDeprecatedSchemaTool(const ir::Tool& tool) {
  const std::string text = strutil::Lower(tool.Title + " " + tool.Description);
  return std::any_of(kT2DeprecatedMarkers.begin(), kT2DeprecatedMarkers.end(),
                     [&](std::string_view marker) { return text.find(marker) != std::string::npos; });
}

namespace {

// The static commands below `cmd`, leaves only (a group's commands are what
// an agent runs), scored like the tools. Groups that carry no contract of
// their own (the catalog's `ulvo storefront`) are walked too, for the local
// commands placed in them.
void t2StaticSearchHits(cobracmd::Command* cmd, const std::vector<std::string>& tokens, bool emptyQuery,
                        std::vector<T2SearchHit>& hits) {
  for (cobracmd::Command* child : cmd->Commands()) {
    // Skipping here prunes the whole subtree, so nothing below a hidden group is found.
    if (child->Hidden || isHiddenFromAgentDiscovery(child)) continue;
    const bool contract = staticCommandContractFor(child).found;
    // A command with subcommands is descended into and gives no hit itself. The exception is one
    // that has a contract but no static schema children: it is treated as a leaf and scored.
    if (!child->Commands().empty() && (!contract || !staticSchemaChildren(child).empty())) {
      t2StaticSearchHits(child, tokens, emptyQuery, hits);
      continue;
    }
    if (!contract) continue;
    std::string path = staticCommandPath(child);
    const std::string haystack = strutil::Lower(path + " " + child->Name() + " " + child->Short);
    int score = 0;
    for (const std::string& token : tokens) {
      if (haystack.find(token) != std::string::npos) ++score;
    }
    if (score == 0 && !emptyQuery) continue;
    const StaticCommandContract effective = staticEffectiveContract(child);
    // Required flags come first, then required positionals; flags whose entry is off are left out.
    std::vector<std::string> required;
    for (const auto& [name, on] : effective.RequiredFlags)
      if (on) required.push_back(name);
    for (const StaticPositionalArg& p : effective.Positionals)
      if (p.Required) required.push_back(p.Name);
    T2Json match = T2Json::object();
    match["command"] = ir::CommandStringFromPath(path);
    match["path"] = path;
    match["description"] = child->Short;
    match["required_params"] = T2Json(required);
    match["mutating"] = effective.Mutating;
    match["paginated"] = effective.Paginated;
    hits.push_back({score, std::move(path), std::move(match)});
  }
}

}  // namespace

// A blank query matches everything, which then comes back in path order up to the limit. A null
// root means catalog tools only. The query is echoed as it was given, untrimmed.
T2Json searchPayload(const ir::Catalog& catalog, int limit, std::string_view query, cobracmd::Command* root) {
  const std::vector<std::string> tokens = strutil::Fields(strutil::Lower(strutil::TrimSpace(query)));
  const bool emptyQuery = strutil::TrimSpace(query).empty();

  std::vector<T2SearchHit> hits;
  // A local command shadows the catalog tool of its path: one match, the local one.
  std::vector<T2SearchHit> local;
  if (root != nullptr) t2StaticSearchHits(root, tokens, emptyQuery, local);
  // Filled before the catalog loop, which checks each tool against it. It holds copies, so the
  // local hits can be moved from later.
  std::set<std::string, std::less<>> localPaths;
  for (const T2SearchHit& hit : local) localPaths.insert(hit.path);
  for (const ir::Product& product : catalog.Products) {
    for (const ir::Tool& tool : product.Tools) {
      if (isDeprecatedSchemaTool(tool)) continue;
      std::string path = ir::ToolPath(product, tool);
      if (localPaths.contains(path)) continue;
      const std::string haystack = t2SearchHaystack(path, product, tool);
      // One matching word is enough to be listed; more words only raise the rank. For "ulvo order
      // list", a tool containing all three words scores 3 and one containing just "ulvo" scores 1.
      int score = 0;
      for (const std::string& token : tokens) {
        if (haystack.find(token) != std::string::npos) ++score;
      }
      if (score == 0 && !emptyQuery) continue;
      T2Json match = T2Json::object();
      match["command"] = ir::CommandString(product, tool);
      // The path is copied here because it is moved into the hit below.
      match["path"] = path;
      match["description"] = tool.Description;
      match["required_params"] = t2RequiredParams(tool);
      // There are no call arguments at search time, so a default value stands for them.
      match["mutating"] = ir::IsMutatingCall(tool, ir::JSONValue());
      match["paginated"] = t2SearchPaginated(tool);
      hits.push_back({score, std::move(path), std::move(match)});
    }
  }
  for (T2SearchHit& hit : local) hits.push_back(std::move(hit));
  // Best score first, then path. Local hits are already appended, so they are ranked together with
  // the tools.
  std::stable_sort(hits.begin(), hits.end(), [](const T2SearchHit& a, const T2SearchHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.path < b.path;
  });
  // Zero and negative limits are replaced before the cast, so a negative one cannot turn into a
  // huge size.
  const std::size_t keep = static_cast<std::size_t>(limit <= 0 ? kSearchDefaultLimit : limit);
  // Must be read before the resize. With 12 hits and a limit of 5, count is 5, total is 12 and
  // truncated is true.
  const std::size_t total = hits.size();
  if (hits.size() > keep) hits.resize(keep);

  T2Json matches = T2Json::array();
  for (T2SearchHit& hit : hits) matches.push_back(std::move(hit.match));
  const std::size_t count = matches.size();
  T2Json payload = T2Json::object();
  payload["query"] = std::string(query);
  payload["matches"] = std::move(matches);
  payload["count"] = count;
  // What the limit left out is said, not only what is shown.
  payload["total"] = total;
  payload["truncated"] = count < total;
  return payload;
}

// An unknown path is not an error: the result then has just the path as given and an empty related
// list, without command, workflow or count.
T2Json relatedPayload(const ir::Catalog& catalog, std::string_view related) {
  auto target = catalogrun::findCatalogCommand(catalog, related);
  if (!target) {
    T2Json missing = T2Json::object();
    missing["path"] = std::string(related);
    missing["related"] = T2Json::array();
    return missing;
  }
  // These references and the resource view below rely on `target` living to the end of the
  // function.
  const ir::Product& targetProduct = target->Product;
  const ir::Tool& targetTool = target->Tool;
  const std::string_view resource = strutil::TrimSpace(targetTool.Workflow.Resource);

  std::vector<T2RelatedHit> hits;
  for (const ir::Product& product : catalog.Products) {
    for (const ir::Tool& tool : product.Tools) {
      std::string path = ir::ToolPath(product, tool);
      if (path == target->Path || isDeprecatedSchemaTool(tool)) continue;
      std::string_view reason;
      // The resource is tried first and may link tools of different products, ignoring case and
      // outer spaces. The group must match exactly and within the same product ID. Empty values
      // are excluded on both sides of the choice; otherwise all tools lacking a resource or group
      // would count as related.
      if (!resource.empty() && strutil::EqualFold(strutil::TrimSpace(tool.Workflow.Resource), resource)) {
        reason = "same_workflow_resource";
      } else if (!tool.Group.empty() && tool.Group == targetTool.Group && product.ID == targetProduct.ID) {
        reason = "same_group";
      } else {
        continue;
      }
      T2Json entry = T2Json::object();
      entry["command"] = ir::CommandString(product, tool);
      entry["path"] = path;
      entry["description"] = tool.Description;
      entry["phase"] = tool.Workflow.Phase;
      entry["requires"] = t2OptionalList(tool.Workflow.Requires);
      entry["produces"] = t2OptionalList(tool.Workflow.Produces);
      entry["reason"] = std::string(reason);
      hits.push_back({std::move(path), std::move(entry)});
    }
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const T2RelatedHit& a, const T2RelatedHit& b) { return a.path < b.path; });

  T2Json list = T2Json::array();
  for (T2RelatedHit& hit : hits) list.push_back(std::move(hit.entry));
  const std::size_t count = list.size();
  T2Json payload = T2Json::object();
  payload["path"] = target->Path;
  payload["command"] = ir::CommandString(targetProduct, targetTool);
  // Falls back to an empty object, so the key is present even when the tool yields no workflow
  // payload.
  payload["workflow"] = workflowPayload(targetTool.Workflow).value_or(T2Json::object());
  payload["related"] = std::move(list);
  payload["count"] = count;
  return payload;
}

}  // namespace sellbox::app
