/*
 * Derives the command names, aliases and dotted paths under which catalog products and tools
 * appear, and reports two visible tools that end up on the same path. Nearly all names pass
 * through normalizeCommandToken, which returns a finished surface token unchanged, so names that
 * were already normalised can safely go through again. surfaceProductCopy rewrites a whole product
 * this way, and validateSurfaceCatalog builds its paths from such copies while quoting the raw
 * catalog names in its message.
 */
#include "cli/shared/surface_names.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "compat/command_path.hpp"
#include "ir/command.hpp"
#include "ir/names.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::cli {

namespace {

// Already a surface token: lower-case letters and digits in runs joined by
// single hyphens. Such a token normalises to itself, and most that pass
// here (paths normalised again, names the catalog already spells so) are.
bool isSurfaceToken(std::string_view text) {
  // With the ends checked here, the loop only has to catch doubled hyphens: in "a--b" the second
  // one follows another and fails.
  if (text.empty() || text.front() == '-' || text.back() == '-') return false;
  char previous = '\0';
  for (char c : text) {
    // Plain ASCII ranges, so capitals, underscores, dots, blanks and non-ASCII bytes all send the
    // text down the slower route.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!plain && (c != '-' || previous == '-')) return false;
    previous = c;
  }
  return true;
}

}  // namespace

std::string normalizeCommandToken(std::string_view text) {
  if (isSurfaceToken(text)) return std::string(text);
  const std::string trimmed = strutil::Trim(text);
  if (trimmed.empty()) return {};
  std::string kebab = ir::KebabCase(trimmed);
  // Falling back to the lower-cased text means that input which is not blank never yields an empty
  // token.
  return kebab.empty() ? strutil::Lower(trimmed) : kebab;
}

std::string normalizeCommandPath(std::string_view path) {
  if (strutil::TrimView(path).empty()) return {};
  // A path of surface tokens is its own normal form.
  bool normal = true;
  // Checks one segment per round and stops at the first that is no surface token or after the
  // last. For "shop.get-info" it tests "shop", then "get-info". Outer blanks and empty segments
  // fail the test and leave the work to the split below.
  for (std::size_t start = 0; normal;) {
    const std::size_t dot = path.find('.', start);
    normal = isSurfaceToken(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (normal) return std::string(path);
  std::vector<std::string> segments = strutil::Split(strutil::TrimView(path), ".");
  for (auto& segment : segments) segment = normalizeCommandToken(segment);
  return strutil::Join(segments, ".");
}

// Uses the token rules of compat instead of normalizeCommandToken, and leaves out segments whose
// token is empty rather than joining them as gaps.
std::string normalizeCommandPathLiteral(std::string_view text) {
  std::vector<std::string> kept;
  for (const auto& segment : strutil::Split(strutil::TrimView(text), ".")) {
    std::string token = compat::normalizeCommandPathToken(segment);
    if (!token.empty()) kept.push_back(std::move(token));
  }
  return strutil::Join(kept, ".");
}

std::string rootCommandSegment(std::string_view path) {
  const std::string_view trimmed = strutil::TrimView(path);
  if (trimmed.empty()) return {};
  // Without a dot, find gives npos and substr returns the whole text. The segment keeps its case,
  // as nothing is normalised here.
  return std::string(trimmed.substr(0, trimmed.find('.')));
}

void addUniqueString(std::vector<std::string>* list, std::string_view text) {
  std::string trimmed = strutil::Trim(text);
  // Repeats are found by exact comparison, so spellings that differ in case are both kept.
  if (trimmed.empty() || std::find(list->begin(), list->end(), trimmed) != list->end()) return;
  list->push_back(std::move(trimmed));
}

// Adds the given spelling and then its normalised form, leaving out whatever equals the primary
// name. "shopName" beside the primary "store" adds "shopName" and "shop-name"; beside "shop-name"
// it adds only "shopName". The primary is expected to be normalised already.
void appendSurfaceAlias(std::vector<std::string>* list, std::string_view value, std::string_view primary) {
  const std::string trimmed = strutil::Trim(value);
  if (trimmed.empty() || trimmed == primary) return;
  addUniqueString(list, trimmed);
  const std::string token = normalizeCommandToken(trimmed);
  if (!token.empty() && token != trimmed && token != primary) addUniqueString(list, token);
}

std::string surfaceProductCommand(const ir::Product& product) {
  return normalizeCommandToken(strutil::TrimView(product.Command).empty() ? product.ID : product.Command);
}

std::vector<std::string> surfaceProductAliases(const ir::Product& product) {
  const std::string primary = surfaceProductCommand(product);
  std::vector<std::string> aliases;
  // The raw command, or the ID standing in for it, stays usable as an alias when normalising
  // changed it.
  const std::string own = strutil::Trim(product.Command).empty() ? strutil::Trim(product.ID) : strutil::Trim(product.Command);
  appendSurfaceAlias(&aliases, own, primary);
  for (const auto& alias : product.Aliases) appendSurfaceAlias(&aliases, alias, primary);
  return aliases;
}

std::vector<std::string> surfaceGroupAliases(std::string_view group) {
  std::vector<std::string> aliases;
  // The normalised form is the primary here, so the result holds at most the raw spelling.
  appendSurfaceAlias(&aliases, group, normalizeCommandToken(group));
  return aliases;
}

std::string surfaceToolName(const ir::Tool& tool) {
  return normalizeCommandToken(strutil::TrimView(tool.CLIName).empty() ? tool.RPCName : tool.CLIName);
}

std::vector<std::string> surfaceToolAliases(const ir::Tool& tool) {
  const std::string primary = surfaceToolName(tool);
  std::vector<std::string> aliases;
  // A blank CLIName adds nothing. The primary then comes from RPCName, whose raw spelling is not
  // offered as an alias unless tool.Aliases lists it, unlike the ID of a product.
  appendSurfaceAlias(&aliases, tool.CLIName, primary);
  for (const auto& alias : tool.Aliases) appendSurfaceAlias(&aliases, alias, primary);
  return aliases;
}

// Tries the exact group key first, then any key that normalises to the same token. Blank
// descriptions are passed over in both steps, so an empty exact entry does not hide a filled one
// under another spelling.
std::string productGroupDescription(std::string_view group, const ir::Product& product) {
  const std::string trimmed = strutil::Trim(group);
  if (trimmed.empty()) return {};
  if (auto it = product.GroupDefs.find(trimmed); it != product.GroupDefs.end() && !strutil::TrimView(it->second).empty()) {
    return strutil::Trim(it->second);
  }
  const std::string token = normalizeCommandToken(trimmed);
  for (const auto& [key, value] : product.GroupDefs) {
    if (normalizeCommandToken(key) == token && !strutil::TrimView(value).empty()) return value;
  }
  return {};
}

ir::Product surfaceProductCopy(const ir::Product& product) {
  // All reads below go to the original and all writes to the copy, because the raw group keys and
  // names are still needed after the copy has been changed.
  ir::Product copy = product;
  copy.Command = surfaceProductCommand(product);
  copy.Aliases = surfaceProductAliases(product);
  copy.Group = normalizeCommandToken(product.Group);
  copy.GroupDefs.clear();
  for (const auto& [key, value] : product.GroupDefs) {
    const std::string token = normalizeCommandToken(key);
    if (token.empty()) continue;
    auto it = copy.GroupDefs.find(token);
    // Several raw keys can fold into one token. The first description that is not blank wins, and
    // a blank one only holds the place until then.
    if (it == copy.GroupDefs.end() || strutil::TrimView(it->second).empty()) copy.GroupDefs[token] = value;
  }
  // The tools came along with the product; only their names change.
  for (std::size_t i = 0; i < product.Tools.size(); ++i) {
    const ir::Tool& tool = product.Tools[i];
    ir::Tool& surfaced = copy.Tools[i];
    surfaced.CLIName = surfaceToolName(tool);
    surfaced.Aliases = surfaceToolAliases(tool);
    surfaced.Group = normalizeCommandToken(tool.Group);
    // Gives every group used by a tool an entry in GroupDefs, with an empty description if the
    // product has none for it.
    if (!surfaced.Group.empty()) {
      auto it = copy.GroupDefs.find(surfaced.Group);
      if (it == copy.GroupDefs.end() || strutil::TrimView(it->second).empty()) {
        copy.GroupDefs[surfaced.Group] = productGroupDescription(tool.Group, product);
      }
    }
  }
  return copy;
}

// A product none of whose tools gets a command, as its command reads it: its
// tools reduced to what places them (names, aliases, group, hidden). Their
// schemas and the rest are most of a catalog's bytes.
ir::Product productOutline(const ir::Product& product, const std::set<std::string, std::less<>>* groups) {
  // Fields are copied one by one to avoid copying the tools, so a field added to ir::Product stays
  // at its default here until it is listed too.
  ir::Product outline;
  outline.ID = product.ID;
  outline.DomainName = product.DomainName;
  outline.Toolkit = product.Toolkit;
  outline.ToolkitService = product.ToolkitService;
  outline.ServiceName = product.ServiceName;
  outline.CallType = product.CallType;
  outline.DisplayName = product.DisplayName;
  outline.Description = product.Description;
  outline.ServerKey = product.ServerKey;
  outline.Endpoint = product.Endpoint;
  outline.Command = product.Command;
  outline.Aliases = product.Aliases;
  outline.Prefixes = product.Prefixes;
  outline.Parent = product.Parent;
  outline.Group = product.Group;
  outline.Hidden = product.Hidden;
  outline.Skip = product.Skip;
  outline.GroupDefs = product.GroupDefs;
  outline.Compatibility = product.Compatibility;
  if (!groups) outline.Tools.reserve(product.Tools.size());
  for (const ir::Tool& tool : product.Tools) {
    // A null set keeps all tools. Otherwise the set must hold normalised tokens, and ungrouped
    // tools pass only if it contains the empty string. After filtering, positions no longer match
    // those in product.Tools.
    if (groups && !groups->contains(normalizeCommandToken(tool.Group))) continue;
    ir::Tool& placed = outline.Tools.emplace_back();
    placed.RPCName = tool.RPCName;
    placed.CLIName = tool.CLIName;
    placed.Group = tool.Group;
    placed.Aliases = tool.Aliases;
    placed.Hidden = tool.Hidden;
  }
  return outline;
}

SurfaceProductNames surfaceProductNames(const ir::Product& product) {
  return SurfaceProductNames{surfaceProductCommand(product), surfaceProductAliases(product)};
}

std::string surfaceCommandPath(const ir::Product& product, const ir::Tool& tool) {
  return surfaceCommandPath(surfaceProductCommand(product), tool);
}

// Takes the product command as already normalised and puts it in unchanged, so a caller with many
// tools can compute it once. An empty group or name is left out together with its dot.
std::string surfaceCommandPath(std::string_view productCommand, const ir::Tool& tool) {
  std::string path(productCommand);
  if (const std::string group = normalizeCommandToken(tool.Group); !group.empty()) path += "." + group;
  if (const std::string name = surfaceToolName(tool); !name.empty()) path += "." + name;
  return path;
}

std::string surfaceCommandString(const ir::Product& product, const ir::Tool& tool) {
  return ir::CommandStringFromPath(surfaceCommandPath(product, tool));
}

std::string routeDomainForProduct(const ir::Product& product) {
  // Trimmed but not normalised: the route domain keeps the catalog's own spelling.
  return strutil::TrimView(product.DomainName).empty() ? strutil::Trim(product.ID) : strutil::Trim(product.DomainName);
}

// Shows the raw path beside the normalised one, since two conflicting tools share the latter. With
// command "shop" and RPC name "getInfo" it reads "shop.getInfo" normalized as "shop.get-info".
std::string describeToolSurface(const ir::Product& product, const ir::Tool& tool) {
  std::string raw = strutil::TrimView(product.Command).empty() ? strutil::Trim(product.ID) : strutil::Trim(product.Command);
  if (const std::string group = strutil::Trim(tool.Group); !group.empty()) raw += "." + group;
  const std::string name = strutil::TrimView(tool.CLIName).empty() ? strutil::Trim(tool.RPCName) : strutil::Trim(tool.CLIName);
  if (!name.empty()) raw += "." + name;
  return fmt::format("tool {} (normalized as {})", strutil::Quote(raw), strutil::Quote(surfaceCommandPath(product, tool)));
}

// Only the path is quoted here; first and second go in as given, already quoted by
// describeToolSurface.
errors::Error newSurfaceConflictError(std::string_view path, std::string_view first, std::string_view second) {
  return errors::NewDiscovery(
      fmt::format("dynamic command surface conflict on {}: {} conflicts with {}", strutil::Quote(path), first, second),
      {errors::WithReason("catalog_surface_conflict"),
       errors::WithHint("Fix the open platform command tree so every normalized canonical path is unique.")});
}

errors::Error validateSurfaceCatalog(const ir::Catalog& catalog) {
  // Shared by all products, so a clash between tools of different products is found as well.
  std::map<std::string, std::string> seen;  // path -> description of its first tool
  for (const auto& product : catalog.Products) {
    if (product.Skip) continue;
    const ir::Product surfaced = surfaceProductCopy(product);
    for (std::size_t i = 0; i < surfaced.Tools.size(); ++i) {
      const ir::Tool& tool = surfaced.Tools[i];
      // Hidden tools claim no path. The Hidden mark of a product is not looked at, so its visible
      // tools still take part.
      if (tool.Hidden) continue;
      const std::string path = surfaceCommandPath(surfaced, tool);
      // The raw spelling, so the message tells the two catalog tools apart.
      const std::string description = describeToolSurface(product, product.Tools[i]);
      // emplace leaves an existing entry alone, so on a clash it->second still describes the
      // earlier tool. Tools "shopName" and "shop-name" in one group meet here, and checking stops
      // at that first pair.
      auto [it, inserted] = seen.emplace(path, description);
      if (!inserted) return newSurfaceConflictError(path, it->second, description);
    }
  }
  // A default Error stands for a catalog without conflicts.
  return {};
}

}  // namespace sellbox::cli
