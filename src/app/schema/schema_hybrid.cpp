/*
 * Presents `ulvo-qmv` as one schema node although its halves live in different places: product
 * tools in the catalog, `publishflow` commands in the command tree. Path lookup ensures the tree
 * itself, then queries both halves and joins their child lists. The overview merge and the search
 * only read the tree, so the root has to be ensured before they run. Overview and search use a
 * visible `publishflow` as the sign that the static half is usable; a hidden one leaves only
 * catalog content from that toolkit. Nodes are compared, sorted and deduplicated by their `path`
 * text throughout.
 */
#include "app/schema/schema_hybrid.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/schema/schema_paths.hpp"
#include "app/schema/schema_search.hpp"
#include "app/schema/schema_static.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/ulvo_qmv_hybrid.hpp"
#include "cobracmd/command.hpp"
#include "ir/command.hpp"
#include "mcpadapter/qmv/contract.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app {

namespace {

using HybridJSON = nlohmann::ordered_json;
using cobracmd::Command;

constexpr int kT3DefaultSearchLimit = 20;

// `get<std::string>()` throws on a non-string, so other values are dumped instead: a path of 7
// compares as the text "7".
std::string t3PathText(const HybridJSON& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// Gives a comparable key even for malformed nodes: a non-object or a missing path becomes the text
// "null", which never equals the root name and sorts among the real paths as that word.
std::string t3PathOf(const HybridJSON& node) {
  if (!node.is_object()) return "null";
  auto it = node.find("path");
  return it == node.end() ? std::string("null") : t3PathText(*it);
}

// Accepting a null parent lets lookups be chained: when `ulvo-qmv` is missing, the search below it
// simply yields null too. Hidden children are returned as well, so visibility is the caller's
// check.
Command* t3DirectChild(const Command* parent, std::string_view name) {
  if (parent == nullptr) return nullptr;
  for (Command* c : parent->Commands())
    if (c->Name() == name) return c;
  return nullptr;
}

// The visible publishflow group under ulvo-qmv, or null when the tree has
// none (or only the hidden stub of an incomplete catalog).
Command* t3VisiblePublishflow(Command* root) {
  Command* qmv = t3DirectChild(root, kQMVHybridRootName);
  Command* flow = t3DirectChild(qmv, kULVOQMVPublishflowName);
  if (flow == nullptr || flow->Hidden) return nullptr;
  return flow;
}

// Validity is weaker than completeness: a toolkit catalog lacking one required tool can still
// validate, which is why callers also look for a visible publishflow.
bool t3ValidCatalog(const ir::Catalog& catalog) { return mcpadapter::qmv::ValidateCatalog(catalog).has_value(); }

// Markers are searched as substrings of the lowercased title and description, so a new marker has
// to be written in lower case to match.
bool t3DeprecatedTool(const ir::Tool& tool) {
  static constexpr std::array<std::string_view, 6> kMarkers = {"deprecated", "do not use", "禁止使用",
                                                               "废弃",       "已废弃",     "不要使用"};
  std::string text = strutil::Lower(tool.Title + " " + tool.Description);
  return std::ranges::any_of(kMarkers, [&](std::string_view m) { return text.find(m) != std::string::npos; });
}

// Splits on whitespace after lowercasing: "  Publish " gives one token, "publish", and a blank
// query gives none. Repeated words stay repeated and each adds to the score.
std::vector<std::string> t3QueryTokens(std::string_view query) {
  std::istringstream in(strutil::Lower(strutil::Trim(query)));
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Counts tokens found, not occurrences, so "template info" scores at most 2 however often a text
// repeats the words. The haystack must already be lowercase because the tokens are.
int t3Score(const std::vector<std::string>& tokens, const std::string& haystack) {
  int score = 0;
  for (const std::string& t : tokens)
    if (haystack.find(t) != std::string::npos) ++score;
  return score;
}

HybridJSON t3NamesOrNull(const std::vector<std::string>& names) {
  if (names.empty()) return nullptr;
  return HybridJSON(names);
}

// An explicit flag wins, even when it is false; only without one does a cursor property in the
// output schema decide.
bool t3ToolPaginated(const ir::Tool& tool) {
  if (tool.Paginated.has_value()) return *tool.Paginated;
  if (!tool.OutputSchema.has_value()) return false;
  const auto& props = tool.OutputSchema->Properties;
  return props.contains("nextCursor") || props.contains("next_cursor");
}

// A required name with no matching property is left out, and sorting makes the list independent of
// the schema's order.
std::vector<std::string> t3ToolRequiredParams(const ir::Tool& tool) {
  std::vector<std::string> out;
  if (!tool.InputSchema.has_value()) return out;
  for (const std::string& name : tool.InputSchema->Required)
    if (tool.InputSchema->Properties.contains(name)) out.push_back(name);
  std::ranges::sort(out);
  return out;
}

// Score and path sit beside the JSON so that ranking and duplicate checks need not read them back
// out of `match`.
struct T3ScoredMatch {
  int score = 0;
  std::string path;
  HybridJSON match;
};

}  // namespace

bool isQMVHybridSchemaPath(std::string_view path) {
  // The prefix is 8 characters, so index 8 must be a dot: "ulvo-qmv.product" passes and
  // "ulvo-qmv2.product" does not. The size test comes first so that this index exists.
  return path == kQMVHybridRootName ||
         (path.size() > kQMVHybridRootName.size() && path.starts_with(kQMVHybridRootName) &&
          path[kQMVHybridRootName.size()] == '.');
}

void mergeQMVHybridCatalogSummary(Command* root, const ir::Catalog& catalog, HybridJSON& overview,
                                  HybridJSON& dynamicSummary) {
  if (root == nullptr || !t3ValidCatalog(catalog)) return;
  Command* flow = t3VisiblePublishflow(root);
  if (flow == nullptr) return;

  if (overview.is_object()) {
    auto it = overview.find("static_commands");
    if (it != overview.end() && it->is_array()) {
      // Survivors are moved into a new array in their old order. Each path is read before its
      // entry is moved, and entries without a path survive because "null" is not the root name.
      HybridJSON kept = HybridJSON::array();
      for (HybridJSON& entry : *it)
        if (t3PathOf(entry) != kQMVHybridRootName) kept.push_back(std::move(entry));
      *it = std::move(kept);
    }
  }

  if (!dynamicSummary.is_object()) return;
  auto products = dynamicSummary.find("products");
  if (products == dynamicSummary.end() || !products->is_array()) return;
  for (HybridJSON& entry : *products) {
    if (!entry.is_object() || t3PathOf(entry) != kQMVHybridRootName) continue;
    // The count describes the single toolkit product; with no product or several it is reported as
    // 0.
    std::size_t toolCount = catalog.Products.size() == 1 ? catalog.Products.front().Tools.size() : 0;
    HybridJSON productChild = HybridJSON::object();
    productChild["name"] = "product";
    productChild["path"] = std::string(kQMVHybridRootName) + ".product";
    productChild["node_type"] = "group";
    productChild["source_kind"] = "dynamic";
    productChild["child_count"] = toolCount;
    entry["node_type"] = kQMVHybridKind;
    entry["source_kind"] = kQMVHybridKind;
    // Must agree with the two children built on the next line, which are also in path order:
    // "product" sorts before "publishflow".
    entry["child_count"] = 2;
    entry["children"] = HybridJSON::array({std::move(productChild), staticSchemaChildSummary(flow)});
    return;
  }
}

HybridJSON mergeHybridSchemaPayload(const HybridJSON& dynamicPayload, const HybridJSON& staticPayload,
                                    bool recursive) {
  // Starting from a copy of the dynamic payload is what preserves its other keys; keys found only
  // in the static payload are lost.
  HybridJSON out = dynamicPayload.is_object() ? dynamicPayload : HybridJSON::object();
  const char* key = recursive ? "commands" : "children";
  std::vector<HybridJSON> items;
  // Dynamic items go in first, and the stable sort keeps them ahead of static ones with the same
  // path. Duplicates are not removed. Dynamic [b, 7] with static [a] gives [a, b], since
  // non-objects are skipped.
  for (const HybridJSON* source : {&dynamicPayload, &staticPayload}) {
    if (!source->is_object()) continue;
    auto it = source->find(key);
    if (it == source->end() || !it->is_array()) continue;
    for (const HybridJSON& item : *it)
      if (item.is_object()) items.push_back(item);
  }
  std::ranges::stable_sort(items, [](const HybridJSON& a, const HybridJSON& b) { return t3PathOf(a) < t3PathOf(b); });
  out[key] = HybridJSON(std::move(items));
  out["node_type"] = kQMVHybridKind;
  out["source_kind"] = kQMVHybridKind;
  return out;
}

// Gathers matches from three sources into one list (catalog tools, publishflow commands, other
// static commands), then ranks and cuts them together so that no source is favoured.
HybridJSON qmvHybridSearchPayload(Command* root, const ir::Catalog& catalog, std::string_view query, int limit) {
  std::vector<std::string> tokens = t3QueryTokens(query);
  // A blank query has no tokens, so everything scores 0; this flag lets those entries through, and
  // the listing comes out in path order.
  bool emptyQuery = strutil::Blank(query);
  std::vector<T3ScoredMatch> scored;

  for (const ir::Product& product : catalog.Products) {
    for (const ir::Tool& tool : product.Tools) {
      if (t3DeprecatedTool(tool)) continue;
      std::string path = ir::ToolPath(product, tool);
      // Fields are joined with spaces, and tokens contain none, so a match cannot span two
      // neighbouring fields.
      std::string haystack = strutil::Lower(path + " " + product.DisplayName + " " + product.Description + " " +
                                     product.DomainName + " " + tool.CLIName + " " + tool.RPCName + " " +
                                     tool.Title + " " + tool.Description + " " + tool.Group);
      int score = t3Score(tokens, haystack);
      if (score == 0 && !emptyQuery) continue;
      HybridJSON match = HybridJSON::object();
      match["command"] = ir::CommandString(product, tool);
      match["path"] = path;
      match["description"] = tool.Description;
      match["required_params"] = t3NamesOrNull(t3ToolRequiredParams(tool));
      // A listing has no actual call, hence the default argument value.
      match["mutating"] = ir::IsMutatingCall(tool, ir::JSONValue());
      match["paginated"] = t3ToolPaginated(tool);
      scored.push_back({score, path, std::move(match)});
    }
  }

  if (Command* flow = t3VisiblePublishflow(root)) {
    for (Command* child : staticSchemaChildren(flow)) {
      std::string path = t3PathOf(staticSchemaChildSummary(child));
      int score = t3Score(tokens, strutil::Lower(path + " " + child->Name() + " " + child->Short));
      if (score == 0 && !emptyQuery) continue;
      // The contract is looked up only after the score filter, so commands that do not match cost
      // nothing here.
      StaticCommandContract contract = staticCommandContractFor(child).contract;
      std::vector<std::string> required;
      for (const auto& [name, on] : contract.RequiredFlags)
        if (on) required.push_back(name);  // std::map keeps them sorted
      HybridJSON match = HybridJSON::object();
      match["command"] = ir::CommandStringFromPath(path);
      match["path"] = path;
      match["description"] = child->Short;
      match["required_params"] = t3NamesOrNull(required);
      match["mutating"] = contract.Mutating;
      match["paginated"] = contract.Paginated;
      scored.push_back({score, path, std::move(match)});
    }
  }

  // The other static commands, scored on the same text (path, name, short help).
  const HybridJSON statics = searchPayload(ir::Catalog{}, std::numeric_limits<int>::max(), query, root);
  // The empty catalog keeps tools out of this source, and the maximal limit leaves all cutting to
  // the joint ranking below.
  for (const HybridJSON& m : statics.at("matches")) {
    const std::string path = m.at("path").get<std::string>();
    // Publishflow commands can turn up here again; the entry already scored wins, because it was
    // built from the command's contract.
    if (std::ranges::any_of(scored, [&](const T3ScoredMatch& s) { return s.path == path; })) continue;
    // Without a dot, `rfind` returns npos and adding 1 wraps to 0, so "version" is its own name,
    // while "auth.login" gives "login".
    const std::string name = path.substr(path.rfind('.') + 1);
    const int score = t3Score(tokens, strutil::Lower(path + " " + name + " " + m.at("description").get<std::string>()));
    // No score filter here: the search call has already chosen these matches, and the score only
    // places them.
    scored.push_back({score, path, m});
  }

  // Higher scores first, then path order, which makes the result repeatable whatever the order of
  // the sources.
  std::ranges::stable_sort(scored, [](const T3ScoredMatch& a, const T3ScoredMatch& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.path < b.path;
  });
  std::size_t keep = static_cast<std::size_t>(limit > 0 ? limit : kT3DefaultSearchLimit);
  // Taken before the cut so that truncation can be reported: 35 matches with limit 0 give count
  // 20, total 35 and truncated true.
  const std::size_t total = scored.size();
  if (scored.size() > keep) scored.resize(keep);

  HybridJSON matches = HybridJSON::array();
  for (T3ScoredMatch& m : scored) matches.push_back(std::move(m.match));
  HybridJSON out = HybridJSON::object();
  out["query"] = std::string(query);
  // Size-dependent fields are written before `matches` is moved into the result, since a
  // moved-from JSON value no longer has its elements.
  out["count"] = matches.size();
  out["total"] = total;
  out["truncated"] = matches.size() < total;
  out["matches"] = std::move(matches);
  return out;
}

// Works only on nodes of type "command"; groups and products return early and leave the compact
// form as it was.
void preserveCompactQMVSafetyFields(const HybridJSON* full, HybridJSON* compact) {
  if (full == nullptr || compact == nullptr || !full->is_object()) return;
  auto type = full->find("node_type");
  if (type == full->end() || !type->is_string() || type->get<std::string>() != "command") return;
  // Trimming lets " ulvo-qmv.product.x " qualify; a path elsewhere, such as "auth.login", is left
  // alone.
  std::string path = strutil::Trim(t3PathOf(*full));
  if (!path.starts_with(std::string(kQMVHybridRootName) + ".") || path.size() <= 8) return;
  if (!compact->is_object()) return;
  for (const char* key : {"mutating", "requires_yes", "sensitive", "idempotent"}) {
    // A field present in the full node is copied even when false, and an absent one is not
    // invented, so readers can tell "no" from "not stated".
    auto it = full->find(key);
    if (it != full->end()) (*compact)[key] = *it;
  }
}

std::expected<HybridJSON, errors::Error> qmvHybridPathPayload(
    Command* root, const ir::Catalog& effectiveCatalog, const std::shared_ptr<executor::Runner>& runner,
    std::string_view scopeHash, std::string_view environment, std::string_view path, bool recursive) {
  // Has to come first, because the static lookups below read the commands it adds to the tree.
  // Repeated calls for the same catalog add nothing.
  ensureULVOQMVHybridRoot(root, effectiveCatalog, runner, scopeHash, environment);

  if (path == kQMVHybridRootName) {
    HybridJSON staticPayload;
    bool found = root != nullptr && staticSchemaPathPayload(root, path, recursive, staticPayload);
    auto dynamicPayload = PathPayload(effectiveCatalog, recursive, path);
    if (!dynamicPayload) return std::unexpected(dynamicPayload.error());
    // With no static half the catalog node is returned unchanged, so its node type does not become
    // "hybrid".
    if (!found) return std::move(*dynamicPayload);
    return mergeHybridSchemaPayload(*dynamicPayload, staticPayload, recursive);
  }

  // The prefix has no trailing dot so that `publishflow` itself qualifies along with its commands.
  // A static miss falls through to the catalog lookup.
  if (path.starts_with("ulvo-qmv.publishflow") && root != nullptr) {
    HybridJSON staticPayload;
    if (staticSchemaPathPayload(root, path, recursive, staticPayload)) return staticPayload;
  }
  return PathPayload(effectiveCatalog, recursive, path);
}

}  // namespace sellbox::app
